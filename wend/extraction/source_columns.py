"""The columns of a source query, with the DuckDB types their values arrive as.

Read through the source's own driver before Sling runs the query: PostgreSQL and MySQL/MariaDB
by the result's description, SQLite by its declared types and the values themselves
(sqlite_columns).
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from wend.extraction import sqlite_columns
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
UnfitValues = sqlite_columns.UnfitValues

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
    return [
        Column(column.name, numeric=True) if column.numeric else Column(column.name, column.duckdb_type)
        for column in sqlite_columns.describe(conn, query)
    ]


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
