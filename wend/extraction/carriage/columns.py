"""The columns of a source query, with the DuckDB types their values arrive as.

Read through the source's own driver before Sling runs the query: PostgreSQL and MySQL/MariaDB
by the result's description, SQLite by the declared types and, since a SQLite column holds any
value, by the storage classes of the values themselves. Each engine's rules are in its module.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Mapping, Sequence
from typing import Any

from sqlglot import exp

from wend.extraction.carriage import duckdb, mysql, postgres, sqlite
from wend.extraction.carriage.forms import MAX_DECIMAL_DIGITS, Column, UncarriedType, UnfitValues, duckdb_type_of

logger = logging.getLogger(__name__)

__all__ = [
    "MAX_DECIMAL_DIGITS", "Column", "UncarriedType", "UnfitValues", "carried_query", "duckdb_type_of", "has_driver",
    "query_columns", "source_column_types",
]

_MYSQL_SOURCES = ("mysql", "mariadb")
_DIALECTS = {"postgres": "postgres", "mysql": "mysql", "mariadb": "mysql", "sqlite": "sqlite", "duckdb": "duckdb"}


def carried_query(source_type: str, names: Sequence[str], query: str) -> str:
    """`query` with only the named columns: those of types the carriage table carries."""
    dialect = _DIALECTS.get(source_type, "postgres")
    listed = ", ".join(exp.to_identifier(name, quoted=True).sql(dialect=dialect) for name in names)
    body = query.strip().rstrip(";").rstrip()
    return f"SELECT {listed} FROM (\n{body}\n) AS wend_carried"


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
    from wend.connections import connect_source

    conn = connect_source(adapter_type, source_config)
    try:
        return describe(conn, query)
    finally:
        with contextlib.suppress(Exception):
            conn.rollback()
        conn.close()


_DESCRIBERS = {
    "postgres": postgres.query_columns,
    "mysql": mysql.query_columns,
    "mariadb": mysql.query_columns,
    "sqlite": sqlite.query_columns,
}


def source_column_types(
    source_config: Mapping[str, Any], relation: str = "", query: str = "",
) -> list[tuple[str, str]]:
    """The columns of a source relation, or of a query's result, with their DuckDB types.

    A column whose type the source does not tell has the empty text as its type.
    """
    from wend.connections import connect_source

    adapter_type = str(source_config.get("type"))
    select = query or f"SELECT * FROM {relation}"
    conn = connect_source(adapter_type, source_config)
    try:
        if adapter_type == "duckdb":
            return duckdb.column_types(conn, select)
        if adapter_type == "sqlite":
            return sqlite.column_types(conn, select)
        if adapter_type == "postgres":
            return postgres.column_types(conn, select, str(source_config.get("schema") or ""))
        if adapter_type in _MYSQL_SOURCES:
            return mysql.column_types(conn, select)
        cursor = conn.cursor()
        try:
            cursor.execute(f"SELECT * FROM ({select}) wend_columns WHERE 1 = 0")
            return [(col[0], "") for col in cursor.description or []]
        finally:
            cursor.close()
    finally:
        try:
            conn.rollback()
        except Exception:  # DuckDB keeps no transaction open
            pass
        conn.close()
