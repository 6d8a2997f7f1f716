"""The query and stream options of a movement between two databases (PostgreSQL, MySQL/MariaDB,
SQLite), with each value arriving exactly.

The target table is created by our DDL (carriage.target_types); the values Sling would change go as
text that the target reads back into the same value: the source casts of carriage.casts, then
what the target needs on top. Bytes go as hex, which PostgreSQL reads with a "\\x" in front and
MySQL and SQLite turn back into bytes after the load; an instant goes as its UTC wall time, with
"+00" for the targets that keep zones. Values the target cannot store are refused on the source
before anything moves (target_limits).
"""

from __future__ import annotations

import contextlib
import logging
import uuid
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from sqlglot import exp

from wend.connection_failures import ServerSilent
from wend.extraction.carriage import casts, target_limits, target_types
from wend.extraction.carriage.forms import Carry
from wend.extraction.column_names import check_column_names
from wend.extraction.masking import mask_secrets, secrets_of

logger = logging.getLogger(__name__)

_MYSQL = ("mysql", "mariadb")
# Sling's column types where Sling, not the target, must read a carried text: SQLite's REAL
# column keeps the text "Infinity" as text.
_SLING_TYPES = {"sqlite": {exp.DataType.Type.FLOAT: "float", exp.DataType.Type.DOUBLE: "float"}}
_ENDLESS = ("infinity", "-infinity")


@dataclass
class DbStream:
    """What a movement between databases gives Sling, and what it refuses first."""

    sql: str | None  # the query with casts; none when the query runs as it is
    options: dict[str, Any]  # stream options: "target_options", "columns"
    refusals: list[target_limits.Refusal] = field(default_factory=list)


def _dialect(engine: str) -> str:
    return "mysql" if engine in _MYSQL else engine


def _concat(dialect: str, *parts: str) -> str:
    return f"CONCAT({', '.join(parts)})" if dialect == "mysql" else " || ".join(parts)


def _literal(text: str, dialect: str) -> str:
    return exp.Literal.string(text).sql(dialect=dialect)


def typed_stream(
    columns: Sequence[tuple[str, str]], target_type: str, source_type: str, select: str,
) -> DbStream:
    """The stream of `select`, whose result has `columns` ((name, DuckDB type text) pairs) on
    the source, into a table of the target."""
    refusals = target_limits.refusals(columns, source_type, target_type)
    # A column of a type with no faithful form here travels as the source's text, in a text
    # column, so that the others keep our DDL.
    untyped = {name for name, type_text in columns if target_types.kind_of(type_text) is None}
    if untyped and source_type in target_types.SOURCE_DIALECTS and len(untyped) < len(columns):
        columns = [(name, "VARCHAR" if name in untyped else type_text) for name, type_text in columns]
    else:
        untyped = set()
    typing = target_types.stream_typing(columns, target_type, source_type)
    if typing is None:
        return DbStream(None, {}, refusals)
    options: dict[str, Any] = {"target_options": dict(typing.target_options)}
    if typing.table_ddl is None or source_type not in target_types.SOURCE_DIALECTS:
        # Without our DDL Sling types the columns from the values: nothing goes as text.
        return DbStream(typing.source_sql(select, source_type, columns), options, refusals)
    dialect, target_dialect = _dialect(source_type), _dialect(target_type)
    marker = f"wend-hex-{uuid.uuid4().hex}:"
    items, post_sql, sling_columns = [], [], {}
    changed = False
    for name, type_text in columns:
        quoted = exp.to_identifier(name, quoted=True).sql(dialect=dialect)
        column = f"wend_typed.{quoted}"
        carried = casts.source_cast(source_type, type_text, target_type)
        cast = typing.casts.get(name)
        if name in untyped:
            value = f"CAST({column} AS {'CHAR' if dialect == 'mysql' else 'TEXT'})"
        elif carried is not None:
            value = _finished(carried, column, dialect, target_dialect, marker)
            if carried.carry is Carry.HEX and target_dialect != "postgres":
                post_sql.append(unhex_statement(target_dialect, name, marker))
            sling_type = _SLING_TYPES.get(target_dialect, {}).get(_kind(type_text))
            if sling_type:
                sling_columns[name] = sling_type
        elif cast is not None:
            text = "CHAR" if dialect == "mysql" else "TEXT"
            to = exp.DataType.build("INT" if cast is target_types.Cast.INTEGER else text)
            named = exp.column(exp.to_identifier(name, quoted=True), table="wend_typed")
            value = exp.Cast(this=named, to=to).sql(dialect=dialect)
        else:
            items.append(column)
            continue
        changed = True
        items.append(f"{value} AS {quoted}")
    if post_sql:
        options["target_options"]["post_sql"] = "; ".join(post_sql)
    if sling_columns:
        options["columns"] = sling_columns
    if not changed:
        return DbStream(None, options, refusals)
    body = select.strip().rstrip(";").rstrip()
    return DbStream(f"SELECT {', '.join(items)} FROM (\n{body}\n) AS wend_typed", options, refusals)


def _kind(type_text: str) -> Any:
    try:
        return exp.DataType.build(type_text, dialect="duckdb").this
    except Exception:
        return None


def _finished(carried: casts.SourceCast, column: str, dialect: str, target: str, marker: str) -> str:
    """A carried value in the form the target reads: bytes' hex marked, instants with their zone."""
    value = carried.sql.format(c=column)
    if carried.carry is Carry.HEX:
        return _concat(dialect, _literal("\\x" if target == "postgres" else marker, dialect), value)
    if carried.carry is Carry.UTC and target != "mysql":  # MySQL's datetime keeps the UTC wall time
        endless = ", ".join(_literal(word, dialect) for word in _ENDLESS)
        zoned = _concat(dialect, value, _literal("+00", dialect))
        return f"CASE WHEN {value} IN ({endless}) THEN {value} ELSE {zoned} END"
    return value


def unhex_statement(dialect: str, name: str, marker: str) -> str:
    """The statement that turns the marked hex texts of a column back into bytes once loaded;
    rows loaded before hold bytes, never this run's marker."""
    column = exp.to_identifier(name, quoted=True).sql(dialect=dialect)
    literal = exp.Literal.string(marker).sql(dialect=dialect)
    return (
        f"UPDATE {{object_name}} SET {column} = unhex(substr({column}, {len(marker) + 1}))"
        f" WHERE substr({column}, 1, {len(marker)}) = {literal}"
    )


def check_source(source_config: Mapping[str, Any], select: str, refusals: Sequence[target_limits.Refusal]) -> None:
    """Refuse the movement when the rows of `select` hold a value the target cannot store."""
    for refusal in met_on_source(source_config, select, refusals):
        raise RuntimeError(refusal.message)


def met_on_source(
    source_config: Mapping[str, Any], select: str, refusals: Sequence[target_limits.Refusal],
) -> list[target_limits.Refusal]:
    """The refusals that the rows of `select` meet on the source, read in one pass."""
    from wend.connections import connect_source

    if all(refusal.condition is None for refusal in refusals):
        return list(refusals)
    conn = connect_source(str(source_config.get("type")), source_config)
    try:
        cursor = conn.cursor()
        try:
            return target_limits.met(cursor, select, refusals)
        finally:
            cursor.close()
    finally:
        with contextlib.suppress(Exception):
            conn.rollback()
        conn.close()


def movement_stream(
    source_config: Mapping[str, Any], target_config: Mapping[str, Any], relation: str = "", query: str = "",
) -> tuple[str | None, dict[str, Any]]:
    """The source query with casts (none when it needs none) and the stream options ("target_options",
    "columns") that keep the source's values and types on a database target; (None, {}) where Sling
    keeps its own typing.

    The source is described through its own driver, and a column name Sling cannot carry into
    the target is refused; when describing fails, Sling's run reports why. A value the target
    cannot store fails the movement here, before anything moves.
    """
    from wend.extraction.carriage.columns import UnfitValues, source_column_types

    source_type, target_type = str(source_config.get("type")), str(target_config.get("type"))
    if source_type not in target_types.SOURCE_DIALECTS:
        return None, {}
    select = query or f"SELECT * FROM {relation}"
    try:
        columns = source_column_types(source_config, relation=relation, query=query)
    except (UnfitValues, ServerSilent):
        raise  # Sling would wait for a server that did not answer once more
    except Exception as exc:
        logger.debug("Could not read the source's column types: %s", mask_secrets(str(exc), secrets_of(source_config)))
        return None, {}
    check_column_names((name for name, _ in columns), target_type)
    if target_type not in target_types.TYPED_TARGETS:
        return None, {}
    stream = typed_stream(columns, target_type, source_type, select)
    if stream.refusals:
        check_source(source_config, select, stream.refusals)
    return stream.sql, stream.options


def merged_options(ours: Mapping[str, Any], given: Mapping[str, Any]) -> dict[str, Any]:
    """The caller's target options on top of ours; our post_sql, which the values need, runs first."""
    merged = {**ours, **given}
    if ours.get("post_sql") and given.get("post_sql"):
        merged["post_sql"] = f"{ours['post_sql']}; {given['post_sql']}"
    return merged
