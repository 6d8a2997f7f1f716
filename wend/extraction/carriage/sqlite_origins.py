"""Which column of which table each result column of a SQLite query is.

A result column that is a table's column as it is (through subqueries and WITH) takes what the
whole table's column stores; any other (an expression, a UNION, a column of another schema)
has no origin, and the query's own values decide it. SQLite itself tells each result column's
declared type: an origin whose declared type differs is not taken.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import sqlglot
from sqlglot import exp
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.scope import Scope, build_scope

logger = logging.getLogger(__name__)

# The schema whose tables are traced; a table of another (temp, an attached file) is not.
MAIN = "main"


@dataclass(frozen=True)
class Origin:
    """A column of a table (or view) of the main schema, by the names the database holds."""

    table: str
    column: str


def origins(conn: Any, query: str, count: int) -> list[Origin | None]:
    """The origin of each of the query's `count` result columns, in order; none where it has none."""
    try:
        return _traced(conn, query, count)
    except Exception as exc:  # a statement the parser reads otherwise than SQLite: no origins
        logger.debug("No origins of the query's columns (%s)", type(exc).__name__)
        return [None] * count


def _traced(conn: Any, query: str, count: int) -> list[Origin | None]:
    tree = sqlglot.parse_one(query, read="sqlite")
    named = {cte.alias_or_name.lower() for cte in tree.find_all(exp.CTE)}
    real: dict[str, str] = {}
    schema: dict[str, dict[str, str]] = {}
    for table in tree.find_all(exp.Table):
        if table.args.get("catalog") or table.db.lower() not in ("", MAIN):
            return [None] * count
        table.set("db", None)
        if table.name.lower() in named or table.name.lower() in real:
            continue
        columns = _columns(conn, table.name)
        if not columns:
            return [None] * count  # not a table or view of the file: a function, a temp table
        real[table.name.lower()] = table.name
        schema[table.name] = {name: kind or "TEXT" for name, kind in columns}
    tree = qualify(tree, dialect="sqlite", schema=schema, validate_qualify_columns=False,
                   quote_identifiers=False, identify=False)
    root = build_scope(tree)
    if root is None or not isinstance(root.expression, exp.Select):
        return [None] * count
    projections = root.expression.expressions
    if len(projections) != count:
        return [None] * count
    found = []
    for projection in projections:
        traced = _trace(root, projection)
        found.append(Origin(real[traced[0]], traced[1]) if traced and traced[0] in real else None)
    return found


def _columns(conn: Any, table: str) -> Sequence[tuple[str, str]]:
    cursor = conn.cursor()
    try:
        cursor.execute("SELECT name, type FROM pragma_table_info(?, ?)", (table, MAIN))
        return [(str(name), str(kind or "")) for name, kind in cursor.fetchall()]
    finally:
        cursor.close()


def _trace(scope: Scope, projection: exp.Expression) -> tuple[str, str] | None:
    """(table, column) in lower case of a projection that is a column as it is, through the
    scope's subqueries and WITH tables."""
    column = projection.unalias() if isinstance(projection, exp.Alias) else projection
    if not isinstance(column, exp.Column) or not column.table:
        return None
    source = scope.sources.get(column.table)
    if isinstance(source, exp.Table):
        return source.name.lower(), column.name.lower()
    if not isinstance(source, Scope) or not isinstance(source.expression, exp.Select):
        return None
    inner = [p for p in source.expression.expressions if p.alias_or_name.lower() == column.name.lower()]
    return _trace(source, inner[0]) if len(inner) == 1 else None
