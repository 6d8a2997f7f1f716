"""MySQL and MariaDB as a source: what each column type arrives as and travels in.

`query_columns` gives the DuckDB type of a result column by its field type (into DuckDB),
`column_types` the same for a database target; both are closed: a field type they do not list
is refused before anything moves. `CASTS` the text form Sling is handed a value in
where its own reading would change it; `TARGET_CASTS` what a target needs on top; `CONDITIONS`
how a value a target cannot store is found on this source.
"""

from __future__ import annotations

import logging
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import (
    MYSQL_MAX_SCALE, Carry, Column, Limit, SourceCast, UncarriedType, decimal_column, empty_description, fetch,
    uncarried_message,
)

logger = logging.getLogger(__name__)

T = exp.DataType.Type

# --- into DuckDB: field type codes ------------------------------------------------------------

# MySQL/MariaDB field type codes as DuckDB types, signed and unsigned.
DUCKDB_TYPES = {
    1: ("TINYINT", "UTINYINT"), 2: ("SMALLINT", "USMALLINT"), 9: ("INTEGER", "UINTEGER"),
    3: ("INTEGER", "UINTEGER"), 8: ("BIGINT", "UBIGINT"), 4: ("FLOAT", "FLOAT"),
    5: ("DOUBLE", "DOUBLE"), 10: ("DATE", "DATE"), 14: ("DATE", "DATE"), 12: ("TIMESTAMP", "TIMESTAMP"),
    7: ("TIMESTAMP", "TIMESTAMP"), 13: ("INTEGER", "INTEGER"), 245: ("JSON", "JSON"),
}
_DECIMALS = (0, 246)
_TIME = 11
_BIT_WIDTH = 64
# The field type codes of MariaDB's JSON as it reports them: a LONGTEXT (and MySQL's own JSON).
_FIELD_NAMES = {252: "BLOB", 251: "LONG_BLOB", 245: "JSON"}
_UNSIGNED_FLAG = 32
_BIT = 16
_TINY = 1
# String field types, which hold bytes under the binary character set; with TIME, ENUM, SET and
# NULL (a column of no values) they arrive as text.
_STRINGS = (15, 249, 250, 251, 252, 253, 254)
_TEXTS = (*_STRINGS, 6, 11, 247, 248)
# GEOMETRY and its kinds: MariaDB's own bytes (SRID and WKB).
_GEOMETRY = 255
BINARY_CHARSET = 63

# --- between databases: field type names ------------------------------------------------------

# PyMySQL's field type codes, by name, as DuckDB types; decimals and integers are read closer.
FIELD_TYPES = {
    "TINY": "TINYINT", "SHORT": "SMALLINT", "INT24": "INTEGER", "LONG": "INTEGER", "LONGLONG": "BIGINT",
    "FLOAT": "FLOAT", "DOUBLE": "DOUBLE", "DATE": "DATE", "NEWDATE": "DATE", "DATETIME": "TIMESTAMP",
    "TIMESTAMP": "TIMESTAMP", "TIME": "TIME", "YEAR": "INTEGER", "JSON": "JSON",
    "VARCHAR": "VARCHAR", "VAR_STRING": "VARCHAR", "STRING": "VARCHAR", "BLOB": "VARCHAR",
    "TINY_BLOB": "VARCHAR", "MEDIUM_BLOB": "VARCHAR", "LONG_BLOB": "VARCHAR", "ENUM": "VARCHAR", "SET": "VARCHAR",
    "NULL": "VARCHAR", "GEOMETRY": "BLOB",
}
UNSIGNED = {"TINY": "UTINYINT", "SHORT": "USMALLINT", "INT24": "UINTEGER", "LONG": "UINTEGER", "LONGLONG": "UBIGINT"}
# The field types that hold bytes under the binary character set.
STRINGS = ("STRING", "VAR_STRING", "VARCHAR", "BLOB", "TINY_BLOB", "MEDIUM_BLOB", "LONG_BLOB")
_LONGTEXT_LENGTH = 4294967295

# --- travel -----------------------------------------------------------------------------------

# The casts by sqlglot type of the column's DuckDB type text; a bit field as "BIT(n)".
CASTS: dict[T, SourceCast] = {
    T.BIT: SourceCast("CAST({c} + 0 AS CHAR)", Carry.TEXT),
    # a FLOAT as its exact value widened to a double: the driver's text keeps 6 digits
    T.FLOAT: SourceCast("CAST(CAST({c} AS DOUBLE) AS CHAR)", Carry.TEXT),
    T.VARBINARY: SourceCast("HEX({c})", Carry.HEX),
}
# Into MySQL, dates and timestamps go as their text (see postgres.TARGET_CASTS).
TARGET_CASTS: dict[str, dict[T, SourceCast]] = {
    "mysql": {
        T.DATE: SourceCast("CAST({c} AS CHAR)", Carry.TEXT),
        **dict.fromkeys((T.TIMESTAMP, T.TIMESTAMPNTZ), SourceCast("CAST({c} AS CHAR)", Carry.TEXT)),
    },
}
# The condition a value a target cannot store meets here; {c} is the quoted column.
CONDITIONS: dict[Limit, str] = {
    Limit.WIDE_FRACTION: f"{{c}} <> ROUND({{c}}, {MYSQL_MAX_SCALE})",
    Limit.NUL: "INSTR({c}, CHAR(0 USING utf8mb4)) > 0",
    Limit.NOT_BOOLEAN: "{c} NOT IN (0, 1)",
    # under a permissive sql_mode a DATE or DATETIME holds '0000-00-00' or '2020-00-15'
    Limit.ZERO_DATE: "MONTH({c}) = 0 OR DAYOFMONTH({c}) = 0",
    Limit.TIME_RANGE: "{c} < '00:00:00' OR {c} > '24:00:00'",
    Limit.PAST_INT64: "CAST({c} AS UNSIGNED) > 9223372036854775807",
    Limit.WIDE_WHOLE: "ABS({c}) >= 1e35",
}


def query_columns(conn: Any, query: str) -> list[Column]:
    """The columns of a query's result with the DuckDB types they arrive as, by field type."""
    description, fields = empty_description(conn, query)
    columns, refused = [], {}
    for index, col in enumerate(description):
        field = fields[index] if fields and index < len(fields) else None
        unsigned = bool(field is not None and field.flags & _UNSIGNED_FLAG)
        if col[1] in _DECIMALS:
            scale = int(col[5] or 0)
            precision = int(col[3] or 0) - (1 if scale else 0) - (0 if unsigned else 1)
            columns.append(decimal_column(col[0], precision, scale))
        elif col[1] == _TINY and int(col[3] or 0) == 1 and not unsigned:
            columns.append(Column(col[0], "BOOLEAN"))  # tinyint(1), MySQL's boolean
        elif col[1] == _BIT:  # BIT(1) as a boolean, a wider one as its number (BIT(64) unsigned)
            width = int(col[3] or 1)
            kind = "BOOLEAN" if width == 1 else "BIGINT" if width < _BIT_WIDTH else "UBIGINT"
            columns.append(Column(col[0], kind, source_type=f"BIT({width})"))
        elif col[1] == _TIME:  # a time past 24:00:00 or negative is refused where DuckDB's TIME is
            columns.append(Column(col[0], "TIME"))
        elif field is not None and _may_be_json(_FIELD_NAMES.get(col[1], ""), field.flags, field.length, field) \
                and _all_json(conn, query, col[0]):
            columns.append(Column(col[0], "JSON"))  # its text as written
        elif col[1] == _GEOMETRY or (col[1] in _STRINGS and getattr(field, "charsetnr", None) == BINARY_CHARSET):
            columns.append(Column(col[0], "BLOB"))
        elif col[1] in _TEXTS:
            columns.append(Column(col[0], "VARCHAR"))
        elif col[1] in DUCKDB_TYPES:
            signed, bare = DUCKDB_TYPES[col[1]]
            columns.append(Column(col[0], bare if unsigned else signed))
        else:
            refused[col[0]] = uncarried_message(col[0], f"field type {col[1]}")
    if refused:
        raise UncarriedType(refused, [column.name for column in columns], [col[0] for col in description])
    return columns


def column_types(conn: Any, select: str) -> list[tuple[str, str]]:
    """The (name, DuckDB type text) columns of a query's result, for a database target."""
    from pymysql.constants import FIELD_TYPE, FLAG

    description, fields = empty_description(conn, select)
    fields = list(fields or [])
    names = {getattr(FIELD_TYPE, attr): attr for attr in dir(FIELD_TYPE) if attr.isupper()}
    columns, refused = [], {}
    for index, col in enumerate(description):
        kind = names.get(col[1], "")
        field_ = fields[index] if index < len(fields) else None
        flags = getattr(field_, "flags", 0)
        length = getattr(field_, "length", col[3]) or 0
        unsigned = bool(flags & FLAG.UNSIGNED)
        if kind in ("DECIMAL", "NEWDECIMAL"):
            scale = col[5] or 0
            precision = length - (1 if scale else 0) - (0 if unsigned else 1)
            duckdb_type = f"DECIMAL({max(precision, 1)},{scale})"
        elif kind == "TINY" and length == 1 and not unsigned:
            duckdb_type = "BOOLEAN"  # tinyint(1), MySQL's boolean
        elif unsigned and kind in UNSIGNED:
            duckdb_type = UNSIGNED[kind]
        elif kind == "DATETIME" or kind == "TIMESTAMP":
            duckdb_type = "TIMESTAMP"
        elif kind == "BIT":
            duckdb_type = f"BIT({max(length, 1)})"
        elif kind in STRINGS and getattr(field_, "charsetnr", 0) == BINARY_CHARSET:
            duckdb_type = "BLOB"  # BINARY, VARBINARY and the BLOBs
        elif _may_be_json(kind, flags, length, field_):
            duckdb_type = "JSON" if _all_json(conn, select, col[0]) else "VARCHAR"
        elif kind in FIELD_TYPES:
            duckdb_type = FIELD_TYPES[kind]
        else:
            refused[col[0]] = uncarried_message(col[0], kind or f"field type {col[1]}")
            continue
        columns.append((col[0], duckdb_type))
    if refused:
        raise UncarriedType(refused, [name for name, _ in columns], [col[0] for col in description])
    return columns


def _may_be_json(kind: str, flags: int, length: int, field_: Any) -> bool:
    """MariaDB's JSON is a LONGTEXT with a binary collation; the protocol tells no more."""
    from pymysql.constants import FLAG

    return (
        kind in ("BLOB", "LONG_BLOB", "JSON") and length == _LONGTEXT_LENGTH
        and bool(flags & FLAG.BINARY) and getattr(field_, "charsetnr", BINARY_CHARSET) != BINARY_CHARSET
    )


def _all_json(conn: Any, select: str, name: str) -> bool:
    column = exp.to_identifier(name, quoted=True).sql(dialect="mysql")
    rows = fetch(conn, f"SELECT 1 FROM ({select}) wend_json WHERE {column} IS NOT NULL AND NOT JSON_VALID({column}) LIMIT 1")
    return not rows
