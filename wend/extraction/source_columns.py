"""The columns of a source query, with the DuckDB types their values arrive as.

Read through the source's own driver before Sling runs the query: PostgreSQL and MySQL/MariaDB
by the result's description, SQLite by the declared types and, since a SQLite column holds any
value, by the storage classes of the values themselves.
"""

from __future__ import annotations

import contextlib
import logging
import uuid
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from sqlglot import exp

from wend.extraction.source_casts import Carry

logger = logging.getLogger(__name__)

MAX_DECIMAL_DIGITS = 38
# PostgreSQL type oids, as DuckDB types; numeric (1700) is decided by its typmod or its values.
_POSTGRES_TYPES = {
    16: "BOOLEAN", 20: "BIGINT", 21: "SMALLINT", 23: "INTEGER", 26: "BIGINT", 700: "FLOAT",
    701: "DOUBLE", 1082: "DATE", 1114: "TIMESTAMP", 1184: "TIMESTAMPTZ", 1083: "TIME",
    1266: "TIMETZ", 114: "JSON", 3802: "JSON", 2950: "UUID", 17: "BLOB",
}
_POSTGRES_NUMERIC = 1700
# MySQL/MariaDB field type codes as DuckDB types, signed and unsigned.
_MYSQL_TYPES = {
    1: ("TINYINT", "UTINYINT"), 2: ("SMALLINT", "USMALLINT"), 9: ("INTEGER", "UINTEGER"),
    3: ("INTEGER", "UINTEGER"), 8: ("BIGINT", "UBIGINT"), 4: ("FLOAT", "FLOAT"),
    5: ("DOUBLE", "DOUBLE"), 10: ("DATE", "DATE"), 14: ("DATE", "DATE"), 12: ("TIMESTAMP", "TIMESTAMP"),
    7: ("TIMESTAMP", "TIMESTAMP"), 13: ("INTEGER", "INTEGER"), 245: ("JSON", "JSON"),
}
_MYSQL_DECIMALS = (0, 246)
_MYSQL_UNSIGNED = 32
_MYSQL_BIT = 16
# String field types, which hold bytes under the binary character set.
_MYSQL_STRINGS = (15, 249, 250, 251, 252, 253, 254)
_MYSQL_BINARY_CHARSET = 63
# SQLite declared types by affinity word, first match wins; "" and NUMERIC are decided by values.
_SQLITE_TYPES = (
    ("INT", "BIGINT"), ("CHAR", "VARCHAR"), ("CLOB", "VARCHAR"), ("TEXT", "VARCHAR"),
    ("REAL", "DOUBLE"), ("FLOA", "DOUBLE"), ("DOUB", "DOUBLE"), ("BOOL", "BOOLEAN"),
    ("DATETIME", "TIMESTAMP"), ("TIMESTAMP", "TIMESTAMP"), ("DATE", "DATE"),
)
_SQLITE_NUMERIC = ("NUM", "DEC")
# Declared moments whose values SQLite keeps as text in any form: text in another form stays text.
_SQLITE_MOMENTS = ("DATE", "TIMESTAMP")
# The widest integer a DOUBLE holds exactly.
_EXACT_IN_DOUBLE = 2**53


class UnfitValues(RuntimeError):
    """A source column holds values that no one DuckDB type holds together."""


@dataclass(frozen=True)
class Column:
    """A column of a transfer: its name and DuckDB type.

    Without a type, the column's values decide it; a `numeric` column is a decimal whose
    precision the values decide, with at least `scale` digits after the point.
    """

    name: str
    duckdb_type: str | None = None
    numeric: bool = False
    scale: int = 0
    embedded_json: bool = False  # Sling writes the values as JSON, not as text holding JSON
    source_type: str = ""  # the type text for the source's casts, when not `duckdb_type`
    carry: Carry | None = None  # the text form the source query gives the values in
    or_text: bool = False  # text that is not in the type's ISO form keeps the column as text

    @property
    def cast_type(self) -> str:
        """The column's type text as `source_casts.cast_query` takes it."""
        return self.source_type or self.duckdb_type or ("DECIMAL" if self.numeric else "")


def has_driver(source_config: Mapping[str, Any]) -> bool:
    """Whether the column types of the source's queries can be read through its driver."""
    return str(source_config.get("type")) in _DESCRIBERS


def query_columns(source_config: Mapping[str, Any], query: str) -> list[Column] | None:
    """The columns of a query's result with DuckDB types, read through the source's driver.

    None when there is no driver for the source: then the values decide every type.
    """
    adapter_type = str(source_config.get("type"))
    describe = _DESCRIBERS.get(adapter_type)
    if describe is None:
        return None
    from kiln.adapters import connect_source

    conn = connect_source(adapter_type, source_config)
    try:
        return describe(conn, query)
    finally:
        with contextlib.suppress(Exception):
            conn.rollback()
        conn.close()


def _empty_description(conn: Any, query: str) -> tuple[Any, Any]:
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT * FROM ({query}) wend_columns WHERE 1 = 0")
        return list(cursor.description or []), getattr(getattr(cursor, "_result", None), "fields", None)
    finally:
        cursor.close()


def _postgres_columns(conn: Any, query: str) -> list[Column]:
    description, _ = _empty_description(conn, query)
    columns = []
    for col in description:
        if col.type_code == _POSTGRES_NUMERIC:
            columns.append(_decimal(col.name, col.precision, col.scale))
        else:
            duckdb_type = _POSTGRES_TYPES.get(col.type_code, "VARCHAR")
            columns.append(Column(col.name, duckdb_type, embedded_json=duckdb_type == "JSON"))
    return columns


def _mysql_columns(conn: Any, query: str) -> list[Column]:
    description, fields = _empty_description(conn, query)
    columns = []
    for index, col in enumerate(description):
        field = fields[index] if fields and index < len(fields) else None
        unsigned = bool(field is not None and field.flags & _MYSQL_UNSIGNED)
        if col[1] in _MYSQL_DECIMALS:
            scale = int(col[5] or 0)
            precision = int(col[3] or 0) - (1 if scale else 0) - (0 if unsigned else 1)
            columns.append(_decimal(col[0], precision, scale))
        elif col[1] == _MYSQL_BIT:  # BIT(1) as a boolean, a wider one as its unsigned number
            width = int(col[3] or 1)
            columns.append(Column(col[0], "BOOLEAN" if width == 1 else "UBIGINT", source_type=f"BIT({width})"))
        elif col[1] in _MYSQL_STRINGS and getattr(field, "charsetnr", None) == _MYSQL_BINARY_CHARSET:
            columns.append(Column(col[0], "BLOB"))
        else:
            signed, bare = _MYSQL_TYPES.get(col[1], ("VARCHAR", "VARCHAR"))
            columns.append(Column(col[0], bare if unsigned else signed))
    return columns


def _sqlite_columns(conn: Any, query: str) -> list[Column]:
    view = f"wend_columns_{uuid.uuid4().hex}"
    cursor = conn.cursor()
    try:
        cursor.execute(f"CREATE TEMP VIEW {view} AS {query}")
        cursor.execute(f"PRAGMA temp.table_info({view})")
        rows = cursor.fetchall()
        cursor.execute(f"DROP VIEW temp.{view}")
    finally:
        cursor.close()
    stored = _sqlite_stored(conn, query, [row[1] for row in rows])
    columns = []
    for row in rows:
        name, declared = row[1], str(row[2] or "").upper()
        classes, least, most = stored[name]
        found = next((duck for word, duck in _SQLITE_TYPES if word in declared), None)
        if "blob" in classes:
            if classes != {"blob"}:
                raise UnfitValues(
                    f"column '{name}' holds BLOB values beside other values, which no DuckDB type holds together"
                )
            columns.append(Column(name, "BLOB"))
        elif found == "BIGINT" and "real" in classes:  # integers past 2^63, which SQLite keeps as REAL
            if least is not None and max(-least, most) > _EXACT_IN_DOUBLE:
                raise UnfitValues(
                    f"column '{name}' holds REAL values beside integers past 2^53, which no DuckDB type holds together"
                )
            columns.append(Column(name, "DOUBLE"))
        elif found is None and any(word in declared for word in _SQLITE_NUMERIC):
            columns.append(Column(name, numeric=True))
        else:
            columns.append(Column(name, found, or_text=found in _SQLITE_MOMENTS))
    return columns


def _sqlite_stored(conn: Any, query: str, names: Sequence[str]) -> dict[str, tuple[set[str], Any, Any]]:
    """Each column's storage classes, and its least and greatest integer, read in one pass."""
    if not names:
        return {}
    probes = []
    for name in names:
        column = exp.to_identifier(name, quoted=True).sql(dialect="sqlite")
        integer = f"FILTER (WHERE typeof({column}) = 'integer')"
        probes += [f"group_concat(DISTINCT typeof({column}))", f"min({column}) {integer}", f"max({column}) {integer}"]
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT {', '.join(probes)} FROM ({query}) wend_stored")
        row = cursor.fetchone()
    finally:
        cursor.close()
    return {
        name: (set((row[3 * i] or "").split(",")) - {"", "null"}, row[3 * i + 1], row[3 * i + 2])
        for i, name in enumerate(names)
    }


def _decimal(name: str, precision: Any, scale: Any) -> Column:
    if precision and 0 < int(precision) <= MAX_DECIMAL_DIGITS:
        return Column(name, f"DECIMAL({int(precision)},{int(scale or 0)})")
    return Column(name, numeric=True, scale=int(scale or 0))


_DESCRIBERS = {
    "postgres": _postgres_columns,
    "mysql": _mysql_columns,
    "mariadb": _mysql_columns,
    "sqlite": _sqlite_columns,
}
