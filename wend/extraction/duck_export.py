"""The rows of a DuckDB result as text that a database target reads back exactly.

DuckDB writes every value as JSON text, in the form the target's own parser turns into the same
value: JSON keeps CR LF, NULL apart from '', and the sign of -0.0; the target table is created
by our DDL, so the target, not Sling, reads each text by its column's type. Binary values go as
hex: PostgreSQL reads bytea's hex form itself, MariaDB and SQLite turn a marked hex text back
into bytes after the load. A value the target cannot hold is refused before anything moves,
with one line naming the column and its type (target_limits).
"""

from __future__ import annotations

import uuid
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from sqlglot import exp

from wend.extraction import db_stream
from wend.extraction.carriage import duckdb, target_limits, target_types
from wend.extraction.mysql_staging import MYSQL_TARGETS

# Sling's column types where Sling, not the target, must read the text; all else is "text".
_SLING_TYPES = {"sqlite": {"FLOAT": "float", "DOUBLE": "float"}}
# DuckDB writes a decimal below 1 without its leading zero (".5"), which not every reader takes.
_LEADING_ZERO = r"regexp_replace(CAST({c} AS VARCHAR), '^(-?)\.', '\10.')"
# The instants of a zoned timestamp in UTC without offset, for MySQL's datetime.
_UTC_CLOCK = "CAST(timezone('UTC', {c}) AS VARCHAR)"
_TEXT = "CAST({c} AS VARCHAR)"


@dataclass
class Export:
    """What DuckDB writes out for one movement, and the stream options that load it."""

    select: str  # the SELECT list over the result, aliased "wend_result"
    options: dict[str, Any]
    refusals: list[target_limits.Refusal] = field(default_factory=list)


def _quote(name: str) -> str:
    return exp.to_identifier(name, quoted=True).sql(dialect="duckdb")


def _literal(text: str) -> str:
    return exp.Literal.string(text).sql(dialect="duckdb")


def _base(duckdb_type: str) -> str:
    return duckdb_type.partition("(")[0].strip().upper()


def _dialect(target_type: str) -> str:
    return "mysql" if target_type in MYSQL_TARGETS else target_type


def export(columns: Sequence[tuple[str, str]], target_type: str, write_name: Any) -> Export:
    """The export of a result with `columns` ((name, DuckDB type) pairs) into a target.

    `write_name` gives the name a column takes on the target. A column whose type has no
    faithful form here travels as its text, in a text column.
    """
    dialect = _dialect(target_type)
    marker = f"wend-hex-{uuid.uuid4().hex}:"
    items, post_sql = [], []
    sling_columns: dict[str, str] = {}
    typed = []
    for name, duckdb_type in columns:
        base, column, target_name = _base(duckdb_type), _quote(name), write_name(name)
        known = target_types.kind_of(duckdb_type) is not None
        if not known:
            duckdb.check_as_text(name, duckdb_type, target_limits.ENGINE_NAMES.get(target_type, target_type))
        typed.append((target_name, duckdb_type if known else "VARCHAR"))
        items.append(f"{_text(base, dialect, column, marker)} AS {_quote(target_name)}")
        sling_columns[target_name] = _SLING_TYPES.get(dialect, {}).get(base, "text")
        if base == "BLOB" and dialect != "postgres":
            post_sql.append(db_stream.unhex_statement(dialect, target_name, marker))
    options: dict[str, Any] = {"columns": sling_columns}
    typing = target_types.stream_typing(typed, target_type)
    target_options = dict(typing.target_options) if typing is not None else {}
    if target_type == "sqlite":  # Sling's bulk load into SQLite writes NULL as ''
        target_options["use_bulk"] = False
    target_options["column_casing"] = "source"  # Sling would write "UPPER" as upper
    if post_sql:
        target_options["post_sql"] = "; ".join(post_sql)
    if target_options:
        options["target_options"] = target_options
    return Export(", ".join(items), options, target_limits.refusals(columns, "duckdb", target_type))


def _text(base: str, dialect: str, column: str, marker: str) -> str:
    """The text of one value as the target reads it back into the same value."""
    if base == "BOOLEAN" and dialect != "postgres":
        return f"CAST(CAST({column} AS TINYINT) AS VARCHAR)"
    if base == "FLOAT":  # the float's exact value, which every reader rounds back to it
        return f"CAST(CAST({column} AS DOUBLE) AS VARCHAR)"
    if base == "DECIMAL":
        return _LEADING_ZERO.format(c=column)
    if base == "TIMESTAMP WITH TIME ZONE" and dialect == "mysql":
        return _UTC_CLOCK.format(c=column)
    if base == "BLOB":
        if dialect == "postgres":  # bytea's hex form
            return f"'\\x' || lower(hex({column}))"
        return f"{_literal(marker)} || hex({column})"
    return _TEXT.format(c=column)
