"""Statements on targets and sources, shared by the run, the seeds and retract: what kind of
relation a name holds, rebuilding a table or view without losing the old one to a failing query,
emptying a table, and the typed columns of a source relation or a target table. Seed tables
(seed_tables) and incremental writes (target_merges) stand on these.

Names of what wend creates reach here as written (checked before the run, see names): each
engine stores them as it stores an unquoted name (PostgreSQL folds them to lower case), and
statements quote that stored form; existence checks follow the same rules. Values go in as
bound parameters.
"""

from __future__ import annotations

import contextlib
import logging
import os
from collections.abc import Mapping, Sequence
from typing import Any

from sqlglot import exp

from wend.connection_failures import ServerSilent
from wend.connections import connect
from wend.extraction import dependents
from wend.extraction.carriage import target_types
from wend.extraction.carriage.columns import source_column_types
from wend.extraction.helper_names import NEW_SUFFIX, OLD_SUFFIX, drop_helpers, helper_name, is_helper
from wend.extraction import names
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT

logger = logging.getLogger(__name__)

_QMARK_TYPES = ("duckdb", "sqlite")
_MYSQL_TYPES = ("mysql", "mariadb")
_SCHEMA_TYPES = ("postgres", "duckdb")
DUCKDB_MAX_PRECISION = 38
# Target dialects whose column types come from the faithful typing of Sling loads.
_KIND_OF_DIALECT = {"postgres": "postgres", "mysql": "mysql", "sqlite": "sqlite"}

def _dialect(adapter_type: str) -> str:
    return ADAPTER_TO_SQLGLOT_DIALECT.get(adapter_type, "duckdb")


stored_name = names.stored_name


def relation_name(schema: str, name: str) -> str:
    """`schema.name` as messages show it."""
    return f"{schema}.{name}" if schema else name


def sql_relation(adapter_type: str, schema: str, name: str) -> str:
    """`schema.name` of a relation wend creates, as statements of the engine write it."""
    return names.sql_relation(adapter_type, stored_name(adapter_type, schema), stored_name(adapter_type, name))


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


def relation_kind(conn: Any, adapter_type: str, schema: str, name: str, *, as_held: bool = False) -> str | None:
    """"VIEW", "TABLE", or none when nothing of that name exists.

    The name is matched as the engine matches an unquoted name: PostgreSQL folds it to lower
    case, DuckDB and SQLite ignore case, MySQL and MariaDB as their lower_case_table_names says.
    `as_held`: the name is a source's, as the database holds it, and PostgreSQL does not fold it.
    """
    if adapter_type == "sqlite":
        rows = run(
            conn,
            f"SELECT type FROM {quoted(adapter_type, '', schema or 'main')}.sqlite_master"
            " WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE",
            [name],
        )
    else:
        mark = "?" if adapter_type in _QMARK_TYPES else "%s"
        tables = f"information_schema.tables, (SELECT {mark} AS wend_schema, {mark} AS wend_name) wend_probe"
        exact = "table_schema = wend_schema AND table_name = wend_name"
        caseless = "lower(table_schema) = lower(wend_schema) AND lower(table_name) = lower(wend_name)"
        if adapter_type == "postgres":
            if not as_held:
                schema, name = stored_name(adapter_type, schema), stored_name(adapter_type, name)
            where = exact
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
        run(conn, f"DROP {kind} {sql_relation(adapter_type, schema, name)}")


def rename_table(conn: Any, adapter_type: str, schema: str, old: str, new: str) -> None:
    """Give the table `schema.old` the name `new` (both as stored).

    SQLite's rename reads every view and trigger of the schema and fails over any that reads a
    table that is gone, whatever it reads; its legacy rename reads none of them (none reads a
    helper by its name); in_place refuses the views over the table being replaced itself.
    """
    statement = f"ALTER TABLE {quoted(adapter_type, schema, old)} RENAME TO {quoted(adapter_type, '', new)}"
    if adapter_type != "sqlite":
        run(conn, statement)
        return
    legacy = run(conn, "PRAGMA legacy_alter_table")[0][0]
    run(conn, "PRAGMA legacy_alter_table = ON")
    try:
        run(conn, statement)
    finally:
        run(conn, f"PRAGMA legacy_alter_table = {'ON' if legacy else 'OFF'}")


def _ensure_schema(conn: Any, adapter_type: str, schema: str) -> None:
    if schema and adapter_type in _SCHEMA_TYPES:
        run(conn, f"CREATE SCHEMA IF NOT EXISTS {quoted(adapter_type, '', stored_name(adapter_type, schema))}")


def rebuild(conn: Any, adapter_type: str, schema: str, name: str, sql: str, kind: str,
            views: Mapping[tuple[str, str], Any] | None = None, *,
            columns: Sequence[tuple[str, str]] | None = None) -> None:
    """Replace `schema.name` by the rows of `sql` as a TABLE or a VIEW, or by an empty table of
    `columns` ((name, DuckDB type) pairs) when they are given.

    The old relation or the new one is under the name at every moment, and a failing or
    interrupted query leaves the old one as it was: the statements run in one transaction where
    the engine has transactional DDL, and MySQL and MariaDB build under a new name and swap both
    names in one RENAME TABLE. Nothing is dropped with CASCADE: on PostgreSQL and SQLite the
    views over the old relation that are among `views` (the project's view models, see
    in_place) are built again with it, and any other view makes the swap fail.
    """
    with _zeros_kept(conn, adapter_type, schema, name, sql, kind, columns):
        _rebuild(conn, adapter_type, schema, name, sql, kind, views, columns)


def _zeros_kept(conn: Any, adapter_type: str, schema: str, name: str, sql: str, kind: str,
                columns: Sequence[tuple[str, str]] | None) -> Any:
    """On a DuckDB file, a table whose rows hold -0.0 is written the way that keeps the sign of
    every zero, or refused before anything is written (zero_signs)."""
    if adapter_type != "duckdb" or kind != "TABLE" or columns is not None:
        return contextlib.nullcontext()
    from wend.extraction import zero_signs

    described = [(row[0], row[1]) for row in run(conn, f"DESCRIBE SELECT * FROM ({sql}) wend_result")]
    return zero_signs.kept(conn, sql, described, sql_relation(adapter_type, schema, name))


def _rebuild(conn: Any, adapter_type: str, schema: str, name: str, sql: str, kind: str,
             views: Mapping[tuple[str, str], Any] | None, columns: Sequence[tuple[str, str]] | None) -> None:
    from wend.connections import begin
    from wend.tasks import in_place

    relation = sql_relation(adapter_type, schema, name)
    new = helper_name(stored_name(adapter_type, name), NEW_SUFFIX)
    try:
        if adapter_type in _MYSQL_TYPES:
            _swap_in(conn, adapter_type, schema, name, sql, kind, columns)
        else:
            if adapter_type != "postgres":  # psycopg opens the transaction itself
                begin(adapter_type, conn)
            _ensure_schema(conn, adapter_type, schema)
            if kind == "TABLE":
                _drop(conn, adapter_type, schema, new)
                run(conn, _new_table(adapter_type, sql_relation(adapter_type, schema, new), sql, columns))
            if adapter_type in in_place.KEEPING_TYPES:
                in_place.replace(conn, adapter_type, schema, name, views or {},
                                 **({"helper": new} if kind == "TABLE" else {"view_sql": sql}))
            elif kind == "VIEW":
                _drop(conn, adapter_type, schema, name)
                run(conn, f"CREATE VIEW {relation} AS {sql}")
            else:
                _drop(conn, adapter_type, schema, name)
                run(conn, f"ALTER TABLE {sql_relation(adapter_type, schema, new)} RENAME TO"
                          f" {quoted(adapter_type, '', stored_name(adapter_type, name))}")
        conn.commit()
    except Exception as exc:
        rollback(conn)
        if adapter_type in _MYSQL_TYPES:
            try:  # DDL commits at once there: the new relation stays behind
                drop_helpers(conn, adapter_type, stored_name(adapter_type, schema), [new])
            except Exception as drop_exc:
                logger.debug("Could not drop %s: %s", relation_name(schema, new), drop_exc)
        _raise_naming_views(exc, conn, adapter_type, schema, name)
        raise
    except BaseException:
        # An interrupt (SIGINT, SIGTERM) may have cut a statement off: the connection cannot be
        # trusted to answer, so MySQL's helpers are dropped on a connection of their own.
        if adapter_type in _MYSQL_TYPES:
            _drop_mysql_helpers(conn, adapter_type, schema, name)
        else:
            rollback(conn)
        raise


def _raise_naming_views(exc: Exception, conn: Any, adapter_type: str, schema: str, name: str) -> None:
    """A drop that PostgreSQL refused over views on the table: the error names the views."""
    if adapter_type == "postgres" and getattr(exc, "sqlstate", None) == dependents.DEPENDENTS_SQLSTATE:
        text = dependents.explained(conn, stored_name(adapter_type, schema), stored_name(adapter_type, name), str(exc))
        raise RuntimeError(text) from exc


def _drop_mysql_helpers(conn: Any, adapter_type: str, schema: str, name: str) -> None:
    """End the connection's statement and drop the rebuild's helpers, which DDL, committed at
    once, leaves behind; the old table is in place or already swapped for the new one."""
    import pymysql

    try:
        helper = pymysql.connect(
            host=conn.host, port=conn.port, user=_text(conn.user), password=conn.password,
            database=_text(conn.db) or None, charset="utf8mb4", connect_timeout=10,
        )
    except Exception as exc:
        logger.debug("Could not drop the helpers of %s: %s", relation_name(schema, name), exc)
        return
    try:
        # The client may have closed its side already; the server's statement runs on until killed.
        with contextlib.suppress(Exception):
            run(helper, f"KILL {int(conn.thread_id())}")
        drop_helpers(helper, adapter_type, schema, [helper_name(name, suffix) for suffix in (NEW_SUFFIX, OLD_SUFFIX)])
    except Exception as exc:
        logger.debug("Could not drop the helpers of %s: %s", relation_name(schema, name), exc)
    finally:
        helper.close()


def _text(value: Any) -> str:
    return value.decode("utf-8") if isinstance(value, bytes) else str(value or "")


def _swap_in(conn: Any, adapter_type: str, schema: str, name: str, sql: str, kind: str,
             columns: Sequence[tuple[str, str]] | None = None) -> None:
    """Build under a new name, then swap it in with one RENAME TABLE and drop the old one."""
    relation = sql_relation(adapter_type, schema, name)
    new_name, old_name = helper_name(name, NEW_SUFFIX), helper_name(name, OLD_SUFFIX)
    new, old = sql_relation(adapter_type, schema, new_name), sql_relation(adapter_type, schema, old_name)
    for leftover in (new_name, old_name):  # of a rebuild that was killed
        _drop(conn, adapter_type, schema, leftover)
    run(conn, f"CREATE VIEW {new} AS {sql}" if kind == "VIEW" else _new_table(adapter_type, new, sql, columns))
    if relation_kind(conn, adapter_type, schema, name):
        run(conn, f"RENAME TABLE {relation} TO {old}, {new} TO {relation}")
        _drop(conn, adapter_type, schema, old_name)
    else:
        run(conn, f"RENAME TABLE {new} TO {relation}")


_LISTED_TABLES = "SELECT table_name FROM information_schema.tables WHERE table_schema = {mark} AND table_type = 'BASE TABLE'"
_SQLITE_TABLES = "SELECT name FROM {schema}.sqlite_master WHERE type = 'table'"
_LISTING_TYPES = ("sqlite", "duckdb", "postgres", *_MYSQL_TYPES)
_swept: set[tuple] = set()


def sweep_helpers(target_config: Mapping[str, Any], schema: str) -> None:
    """Drop the helper tables that killed runs left in a schema of the target, once per process
    and schema: the tables whose names end with a helper suffix (helper_names.is_helper)."""
    adapter_type = str(target_config.get("type"))
    key = (adapter_type, *(str(target_config.get(k)) for k in ("host", "port", "path", "database", "dbname")), schema)
    if key in _swept or adapter_type not in _LISTING_TYPES:
        return
    path = str(target_config.get("path") or target_config.get("database") or "")
    if adapter_type in ("duckdb", "sqlite") and path != ":memory:" and not os.path.exists(path):
        return  # a file not made yet holds no helper, and looking must not make it
    _swept.add(key)
    try:
        conn = connect(adapter_type, target_config)
    except ServerSilent:
        raise  # the model's own connection would wait for the server once more
    except Exception as exc:  # the model's own connection tells why
        logger.debug("Could not look for helper tables: %s", exc)
        return
    try:
        schema = schema or current_schema(conn, adapter_type)
        if adapter_type == "sqlite":
            names = run(conn, _SQLITE_TABLES.format(schema=quoted(adapter_type, "", schema or "main")))
        else:
            mark = "?" if adapter_type in _QMARK_TYPES else "%s"
            names = run(conn, _LISTED_TABLES.format(mark=mark), [stored_name(adapter_type, schema)])
        leftovers = [row[0] for row in names if is_helper(str(row[0]))]
        if leftovers:
            logger.info("Dropping helper tables left by a run that did not end: %s", ", ".join(leftovers))
            drop_helpers(conn, adapter_type, stored_name(adapter_type, schema), leftovers)
    except Exception as exc:
        logger.debug("Could not drop helper tables: %s", exc)
        rollback(conn)
    finally:
        conn.close()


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
            run(conn, f"DROP VIEW {sql_relation(adapter_type, schema, name)}")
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
    name = exp.to_identifier(column, quoted=True).sql(dialect=dialect)
    kind = target_types.kind_of(duckdb_type) if dialect in _KIND_OF_DIALECT else None
    if kind is not None:  # the same type a load through Sling would give the column
        return f"{name} {getattr(kind, _KIND_OF_DIALECT[dialect])}"
    try:
        data_type = exp.DataType.build(duckdb_type, dialect="duckdb")
    except Exception:
        data_type = exp.DataType.build("VARCHAR")
    if data_type.is_type(*exp.DataType.TEXT_TYPES):
        if dialect == "mysql":
            return f"{name} {target_types.MYSQL_TEXT}"
        data_type = exp.DataType.build("VARCHAR")
    elif data_type.is_type(exp.DataType.Type.DECIMAL):
        data_type = _duckdb_decimal(data_type)
    return f"{name} {data_type.sql(dialect=dialect)}"


def _duckdb_decimal(data_type: exp.DataType) -> exp.DataType:
    """A decimal wider than DuckDB's 38 digits, narrowed to them, its scale kept where it fits."""
    sizes = [int(e.name) for e in data_type.expressions if e.name.isdigit()]
    if not sizes or sizes[0] <= DUCKDB_MAX_PRECISION:
        return data_type
    scale = min(sizes[1] if len(sizes) > 1 else 0, DUCKDB_MAX_PRECISION)
    return exp.DataType.build(f"DECIMAL({DUCKDB_MAX_PRECISION}, {scale})")


def _new_table(adapter_type: str, relation: str, sql: str, columns: Sequence[tuple[str, str]] | None) -> str:
    """The statement that makes `relation` a table of the rows of `sql`, or an empty one of `columns`."""
    if columns is None:
        return f"CREATE TABLE {relation} AS {sql}"
    dialect = _dialect(adapter_type)
    listed = ", ".join(_typed_column(column, column_type, dialect) for column, column_type in columns)
    return f"CREATE TABLE {relation} ({listed})"


def empty_table(conn: Any, adapter_type: str, schema: str, name: str, columns: Sequence[tuple[str, str]]) -> None:
    """Leave `schema.name` as a table with no rows: emptied when it exists, else created."""
    relation = sql_relation(adapter_type, schema, name)
    kind = relation_kind(conn, adapter_type, schema, name)
    if kind == "TABLE":
        run(conn, f"DELETE FROM {relation}")
    else:
        if kind == "VIEW":
            run(conn, f"DROP VIEW {relation}")
        _ensure_schema(conn, adapter_type, schema)
        run(conn, _new_table(adapter_type, relation, "", columns))
    conn.commit()


def empty_target_table(target_config: Mapping[str, Any], schema: str, name: str, columns,
                       views: Mapping[tuple[str, str], Any] | None = None) -> None:
    """Leave a model's table on a target empty with the model's `columns`: a table of other
    column names is replaced as a rebuild replaces it, the project's `views` over it coming
    along. (Types are not compared: those told for a query are not always the ones a load gave.)"""
    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        kind = relation_kind(conn, adapter_type, schema, name)
        if kind == "TABLE":
            held = table_columns(conn, adapter_type, stored_name(adapter_type, schema) or current_schema(conn, adapter_type),
                                 stored_name(adapter_type, name))
            if _same_names([row[0] for row in held], [column for column, _ in columns], adapter_type):
                kind = None  # emptied in place
        if kind is None:
            empty_table(conn, adapter_type, schema, name, columns)
        else:
            rollback(conn)
            rebuild(conn, adapter_type, schema, name, "", "TABLE", views, columns=columns)
    finally:
        conn.close()


def _same_names(held: Sequence[str], wanted: Sequence[str], adapter_type: str) -> bool:
    """Whether a table's column names are the wanted ones, in order; PostgreSQL alone tells
    names apart by case."""
    if adapter_type != "postgres":
        held, wanted = [str(n).casefold() for n in held], [str(n).casefold() for n in wanted]
    return list(held) == list(wanted)


def source_columns(source_config: Mapping[str, Any], relation: str = "", query: str = "") -> list[tuple[str, str]]:
    """The columns of a source relation, or of a query's result, with their DuckDB types.

    Types the source does not tell come out as VARCHAR.
    """
    return [(name, column_type or "VARCHAR") for name, column_type in source_column_types(source_config, relation, query)]


_CURRENT_SCHEMA = {"postgres": "SELECT current_schema()", "duckdb": "SELECT current_schema()",
                   "mysql": "SELECT DATABASE()", "mariadb": "SELECT DATABASE()"}


def quoted(adapter_type: str, schema: str, name: str) -> str:
    """`schema.name` with both parts quoted as identifiers of the engine."""
    dialect = _dialect(adapter_type)
    parts = [schema, name] if schema else [name]
    return ".".join(exp.to_identifier(part, quoted=True).sql(dialect=dialect) for part in parts)


def current_schema(conn: Any, adapter_type: str) -> str:
    """The schema that an unqualified name means on the connection."""
    query = _CURRENT_SCHEMA.get(adapter_type)
    rows = run(conn, query) if query else []
    return str(rows[0][0]) if rows and rows[0][0] else "main"


def table_columns(conn: Any, adapter_type: str, schema: str, name: str) -> list[tuple]:
    """The columns of a table in their order, each with its name first and its full type after."""
    if adapter_type == "sqlite":
        pragma = f"PRAGMA {quoted(adapter_type, '', schema or 'main')}.table_info({quoted(adapter_type, '', name)})"
        return [(row[1], row[2]) for row in run(conn, pragma)]
    mark = "?" if adapter_type in _QMARK_TYPES else "%s"
    # MySQL's column type leaves out the character set, which tells a latin1 column from ours.
    kind = "column_type, character_set_name" if adapter_type in _MYSQL_TYPES else "data_type"
    # DuckDB matches names whatever their case, as relation_kind does.
    where = (f"lower(table_schema) = lower({mark}) AND lower(table_name) = lower({mark})" if adapter_type == "duckdb"
             else f"table_schema = {mark} AND table_name = {mark}")
    return run(
        conn,
        f"SELECT column_name, {kind}, character_maximum_length, numeric_precision, numeric_scale, "
        f"datetime_precision FROM information_schema.columns WHERE {where} ORDER BY ordinal_position",
        [schema, name],
    )
