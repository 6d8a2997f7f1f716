"""Stands in for the product's statements on targets and sources, kept to what the run needs:
what kind of relation a name holds, rebuilding a table or view without losing the old one to a
failing query, emptying a table, and the typed columns of a source relation.

Names reach here already checked as plain identifiers and are written unquoted, so each engine
folds their case as it does for the model's SQL; existence checks follow the same rules.
Values go in as bound parameters.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from typing import Any

from sqlglot import exp

from kiln.adapters import connect
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT

logger = logging.getLogger(__name__)

_QMARK_TYPES = ("duckdb", "sqlite")
_MYSQL_TYPES = ("mysql", "mariadb")
_SCHEMA_TYPES = ("postgres", "duckdb")
NEW_SUFFIX = "__wend_new"

# PyMySQL's field type codes, by name, as DuckDB types.
_MYSQL_FIELD_TYPES = {
    "TINY": "TINYINT", "SHORT": "SMALLINT", "INT24": "INTEGER", "LONG": "INTEGER", "LONGLONG": "BIGINT",
    "DECIMAL": "DECIMAL(38, 10)", "NEWDECIMAL": "DECIMAL(38, 10)", "FLOAT": "FLOAT", "DOUBLE": "DOUBLE",
    "DATE": "DATE", "NEWDATE": "DATE", "DATETIME": "TIMESTAMP", "TIMESTAMP": "TIMESTAMP", "TIME": "TIME",
    "YEAR": "INTEGER", "BIT": "BOOLEAN", "JSON": "JSON",
}


def _dialect(adapter_type: str) -> str:
    return ADAPTER_TO_SQLGLOT_DIALECT.get(adapter_type, "duckdb")


def stored_name(adapter_type: str, name: str) -> str:
    """The name that an unquoted `name` takes on the engine: PostgreSQL folds it to lower case."""
    return name.lower() if adapter_type == "postgres" else name


def relation_name(schema: str, name: str) -> str:
    return f"{schema}.{name}" if schema else name


def _is_duckdb(conn: Any) -> bool:
    return type(conn).__module__.split(".")[0] in ("duckdb", "_duckdb")


def run(conn: Any, sql: str, params: Sequence[Any] = ()) -> list[tuple]:
    if _is_duckdb(conn):
        # A DuckDB cursor is a connection of its own, outside this connection's transaction.
        result = conn.execute(sql, list(params)) if params else conn.execute(sql)
        return [tuple(row) for row in result.fetchall()] if result.description else []
    cursor = conn.cursor()
    try:
        cursor.execute(sql, list(params)) if params else cursor.execute(sql)
        return [tuple(row) for row in cursor.fetchall()] if cursor.description else []
    finally:
        cursor.close()


def rollback(conn: Any) -> None:
    try:
        conn.rollback()
    except Exception:  # DuckDB keeps no transaction open after a failed statement
        pass


def relation_kind(conn: Any, adapter_type: str, schema: str, name: str) -> str | None:
    """"VIEW", "TABLE", or none when nothing of that name exists.

    The name is matched as the engine matches an unquoted name: PostgreSQL folds it to lower
    case, DuckDB and SQLite ignore case, MySQL and MariaDB as their lower_case_table_names says.
    """
    if adapter_type == "sqlite":
        rows = run(
            conn,
            f"SELECT type FROM {schema or 'main'}.sqlite_master"
            " WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE",
            [name],
        )
    else:
        mark = "?" if adapter_type in _QMARK_TYPES else "%s"
        tables = f"information_schema.tables, (SELECT {mark} AS wend_schema, {mark} AS wend_name) wend_probe"
        exact = "table_schema = wend_schema AND table_name = wend_name"
        caseless = "lower(table_schema) = lower(wend_schema) AND lower(table_name) = lower(wend_name)"
        if adapter_type == "postgres":
            schema, name, where = stored_name(adapter_type, schema), stored_name(adapter_type, name), exact
        elif adapter_type == "duckdb":
            where = caseless
        elif adapter_type in _MYSQL_TYPES:
            where = f"({exact}) OR (@@lower_case_table_names <> 0 AND {caseless})"
        else:
            where = exact
        rows = run(conn, f"SELECT table_type FROM {tables} WHERE {where}", [schema, name])
    if not rows:
        return None
    return "VIEW" if "VIEW" in str(rows[0][0]).upper() else "TABLE"


def _drop(conn: Any, adapter_type: str, schema: str, name: str) -> None:
    kind = relation_kind(conn, adapter_type, schema, name)
    if kind:
        run(conn, f"DROP {kind} {relation_name(schema, name)}")


def _ensure_schema(conn: Any, adapter_type: str, schema: str) -> None:
    if schema and adapter_type in _SCHEMA_TYPES:
        run(conn, f"CREATE SCHEMA IF NOT EXISTS {schema}")


OLD_SUFFIX = "__wend_old"


def rebuild(conn: Any, adapter_type: str, schema: str, name: str, sql: str, kind: str) -> None:
    """Replace `schema.name` by the rows of `sql` as a TABLE or a VIEW.

    The old relation or the new one is under the name at every moment, and a failing query
    leaves the old one as it was: the statements run in one transaction where the engine has
    transactional DDL, and MySQL and MariaDB build under a new name and swap both names in one
    RENAME TABLE. Nothing is dropped with CASCADE: a dependent view makes the swap fail.
    """
    from kiln.adapters.connections import begin

    relation = relation_name(schema, name)
    try:
        if adapter_type in _MYSQL_TYPES:
            _swap_in(conn, adapter_type, schema, name, sql, kind)
        else:
            if adapter_type != "postgres":  # psycopg opens the transaction itself
                begin(adapter_type, conn)
            _ensure_schema(conn, adapter_type, schema)
            if kind == "VIEW":
                _drop(conn, adapter_type, schema, name)
                run(conn, f"CREATE VIEW {relation} AS {sql}")
            else:
                new = name + NEW_SUFFIX
                _drop(conn, adapter_type, schema, new)
                run(conn, f"CREATE TABLE {relation_name(schema, new)} AS {sql}")
                _drop(conn, adapter_type, schema, name)
                run(conn, f"ALTER TABLE {relation_name(schema, new)} RENAME TO {name}")
        conn.commit()
    except Exception:
        rollback(conn)
        if adapter_type in _MYSQL_TYPES:
            try:  # DDL commits at once there: the new relation stays behind
                _drop(conn, adapter_type, schema, name + NEW_SUFFIX)
                conn.commit()
            except Exception as exc:
                logger.debug("Could not drop %s%s: %s", relation, NEW_SUFFIX, exc)
        raise


def _swap_in(conn: Any, adapter_type: str, schema: str, name: str, sql: str, kind: str) -> None:
    """Build under a new name, then swap it in with one RENAME TABLE and drop the old one."""
    relation = relation_name(schema, name)
    new, old = relation_name(schema, name + NEW_SUFFIX), relation_name(schema, name + OLD_SUFFIX)
    for leftover in (NEW_SUFFIX, OLD_SUFFIX):  # of a rebuild that was killed
        _drop(conn, adapter_type, schema, name + leftover)
    run(conn, f"CREATE {'VIEW' if kind == 'VIEW' else 'TABLE'} {new} AS {sql}")
    if relation_kind(conn, adapter_type, schema, name):
        run(conn, f"RENAME TABLE {relation} TO {old}, {new} TO {relation}")
        _drop(conn, adapter_type, schema, name + OLD_SUFFIX)
    else:
        run(conn, f"RENAME TABLE {new} TO {relation}")


def column_names(conn: Any, select: str) -> list[str]:
    """The names of the columns of a query's result, read without fetching a row."""
    probe = f"SELECT * FROM ({select}) wend_columns WHERE 1 = 0"
    if _is_duckdb(conn):
        return [column[0] for column in conn.execute(probe).description]
    cursor = conn.cursor()
    try:
        cursor.execute(probe)
        return [column[0] for column in cursor.description]
    finally:
        cursor.close()


def drop_view(target_config: Mapping[str, Any], schema: str, name: str) -> None:
    """Drop a view of that name, so that Sling can write a table there; a table stays."""
    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        if relation_kind(conn, adapter_type, schema, name) == "VIEW":
            run(conn, f"DROP VIEW {relation_name(schema, name)}")
            conn.commit()
    finally:
        conn.close()


def table_exists(target_config: Mapping[str, Any], schema: str, name: str) -> bool:
    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        return relation_kind(conn, adapter_type, schema, name) == "TABLE"
    finally:
        conn.close()


def _typed_column(column: str, duckdb_type: str, dialect: str) -> str:
    try:
        data_type = exp.DataType.build(duckdb_type, dialect="duckdb")
    except Exception:
        data_type = exp.DataType.build("VARCHAR")
    if data_type.is_type(*exp.DataType.TEXT_TYPES):
        data_type = exp.DataType.build("TEXT" if dialect == "mysql" else "VARCHAR")
    return f"{exp.to_identifier(column, quoted=True).sql(dialect=dialect)} {data_type.sql(dialect=dialect)}"


def empty_table(conn: Any, adapter_type: str, schema: str, name: str, columns: Sequence[tuple[str, str]]) -> None:
    """Leave `schema.name` as a table with no rows: emptied when it exists, else created."""
    relation = relation_name(schema, name)
    kind = relation_kind(conn, adapter_type, schema, name)
    if kind == "TABLE":
        run(conn, f"DELETE FROM {relation}")
    else:
        if kind == "VIEW":
            run(conn, f"DROP VIEW {relation}")
        _ensure_schema(conn, adapter_type, schema)
        dialect = _dialect(adapter_type)
        listed = ", ".join(_typed_column(column, column_type, dialect) for column, column_type in columns)
        run(conn, f"CREATE TABLE {relation} ({listed})")
    conn.commit()


def empty_target_table(target_config: Mapping[str, Any], schema: str, name: str, columns) -> None:
    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        empty_table(conn, adapter_type, schema, name, columns)
    finally:
        conn.close()


def source_columns(source_config: Mapping[str, Any], relation: str = "", query: str = "") -> list[tuple[str, str]]:
    """The columns of a source relation, or of a query's result, with their DuckDB types.

    Types the source does not tell come out as VARCHAR.
    """
    adapter_type = str(source_config.get("type"))
    select = query or f"SELECT * FROM {relation}"
    conn = connect(adapter_type, source_config)
    try:
        if adapter_type == "duckdb":
            return [(row[0], row[1]) for row in run(conn, f"DESCRIBE SELECT * FROM ({select}) wend_columns")]
        if adapter_type == "sqlite" and relation:
            schema, _, name = relation.rpartition(".")
            rows = run(conn, f"PRAGMA {schema or 'main'}.table_info({name})")
            return [(row[1], _duckdb_type(row[2], "sqlite")) for row in rows]
        cursor = conn.cursor()
        try:
            cursor.execute(f"SELECT * FROM ({select}) wend_columns WHERE 1 = 0")
            description = list(cursor.description or [])
        finally:
            cursor.close()
        if adapter_type == "postgres":
            return [(col.name, _duckdb_type(getattr(col, "type_display", ""), "postgres")) for col in description]
        if adapter_type in _MYSQL_TYPES:
            from pymysql.constants import FIELD_TYPE

            names = {getattr(FIELD_TYPE, attr): attr for attr in dir(FIELD_TYPE) if attr.isupper()}
            return [(col[0], _MYSQL_FIELD_TYPES.get(names.get(col[1], ""), "VARCHAR")) for col in description]
        return [(col[0], "VARCHAR") for col in description]
    finally:
        rollback(conn)
        conn.close()


def _duckdb_type(declared: str, dialect: str) -> str:
    try:
        return exp.DataType.build(declared, dialect=dialect).sql(dialect="duckdb") if declared else "VARCHAR"
    except Exception:
        return "VARCHAR"
