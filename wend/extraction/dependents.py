"""The views over a relation: read from PostgreSQL's catalogue (and from the views' own SQL on
SQLite), so that a replaced table can take its project's views along and a refused drop names
the views in its way."""

from __future__ import annotations

import logging
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

logger = logging.getLogger(__name__)

# PostgreSQL's own words for a drop refused over dependent objects, and its error code.
DEPENDENTS_TEXT = "because other objects depend on it"
DEPENDENTS_SQLSTATE = "2BP01"
# How deep views over views are followed.
MAX_DEPTH = 64
_KINDS = {"v": "VIEW", "m": "MATERIALIZED VIEW"}
_RELATION = (
    "SELECT t.oid FROM pg_catalog.pg_class t JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace"
    " WHERE tn.nspname = COALESCE(NULLIF(%s, ''), current_schema()) AND t.relname = %s"
)
# The views whose rules read the relation, by their schema-qualified names.
_PG_DEPENDENT_VIEWS = (
    "SELECT DISTINCT vn.nspname, v.relname, v.relkind FROM pg_catalog.pg_depend d"
    " JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid"
    " JOIN pg_catalog.pg_class v ON v.oid = r.ev_class"
    " JOIN pg_catalog.pg_namespace vn ON vn.oid = v.relnamespace"
    " WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND d.refclassid = 'pg_catalog.pg_class'::regclass"
    f" AND d.refobjid = ({_RELATION}) AND v.oid <> d.refobjid"
    " ORDER BY 1, 2"
)
# The views over the relation and over those views, each with the longest chain of views that
# leads to it from the relation: a view comes after every view it reads.
_PG_VIEWS_OVER = (
    "WITH RECURSIVE wend_over(oid, depth) AS ("
    " SELECT r.ev_class, 1 FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid"
    " WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND d.refclassid = 'pg_catalog.pg_class'::regclass"
    f" AND d.refobjid = ({_RELATION}) AND r.ev_class <> d.refobjid"
    " UNION"
    " SELECT r.ev_class, o.depth + 1 FROM wend_over o"
    " JOIN pg_catalog.pg_depend d ON d.refobjid = o.oid AND d.refclassid = 'pg_catalog.pg_class'::regclass"
    " JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid"
    f" WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND r.ev_class <> o.oid AND o.depth < {MAX_DEPTH})"
    " SELECT n.nspname, c.relname, c.relkind, MAX(o.depth) FROM wend_over o"
    " JOIN pg_catalog.pg_class c ON c.oid = o.oid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " GROUP BY 1, 2, 3 ORDER BY 4, 1, 2"
)


@dataclass(frozen=True)
class Dependent:
    """A view (or materialized view) over a relation, named as the database holds it."""

    schema: str
    name: str
    kind: str = "VIEW"

    def __str__(self) -> str:
        return f"{self.schema}.{self.name}"


def _rows(conn: Any, sql: str, params: Sequence[Any] = ()) -> list[tuple]:
    cursor = conn.cursor()
    try:
        cursor.execute(sql, list(params)) if params else cursor.execute(sql)
        return [tuple(row) for row in cursor.fetchall()]
    finally:
        cursor.close()


def dependent_views(conn: Any, schema: str, name: str) -> list[Dependent]:
    """The views that read the table `schema.name` (as stored) directly, on a PostgreSQL connection."""
    return [Dependent(row[0], row[1], _KINDS.get(row[2], "VIEW"))
            for row in _rows(conn, _PG_DEPENDENT_VIEWS, [schema, name])]


def views_over(conn: Any, adapter_type: str, schema: str, name: str) -> list[Dependent]:
    """The views over `schema.name` (as stored), directly or through other views, each after the
    views it reads. PostgreSQL tells from its catalogue; SQLite, which keeps no dependencies,
    from the views' SQL (a view whose SQL cannot be read is left out: see unread_sqlite_views).
    Other engines: none."""
    if adapter_type == "postgres":
        return [Dependent(row[0], row[1], _KINDS.get(row[2], "VIEW"))
                for row in _rows(conn, _PG_VIEWS_OVER, [schema, name])]
    if adapter_type == "sqlite":
        return _sqlite_views_over(conn, schema or "main", name)
    return []


def unread_sqlite_views(conn: Any, schema: str) -> list[Dependent]:
    """The views of a SQLite schema whose SQL sqlglot cannot read, so whose tables are not known."""
    return [Dependent(schema, view) for view in _sqlite_view_reads(conn, schema)[1]]


def _sqlite_view_reads(conn: Any, schema: str) -> tuple[dict[str, set[str]], list[str]]:
    """The tables (lower case) each view of the schema reads, and the views whose SQL cannot be read."""
    from sqlglot import exp, parse_one

    from wend.extraction.helper_names import quoted

    reads: dict[str, set[str]] = {}
    unread: list[str] = []
    listed = f"SELECT name, sql FROM {quoted('sqlite', '', schema)}.sqlite_master WHERE type = 'view'"
    for view, sql in _rows(conn, listed):
        try:
            parsed = parse_one(sql, read="sqlite")
        except Exception as exc:
            logger.debug("Could not read the SQL of view %s: %s", view, exc)
            unread.append(view)
            continue
        query = parsed.expression if isinstance(parsed, exp.Create) else None  # not the view's own name
        if not isinstance(query, (exp.Query, exp.Values)):  # sqlglot's fallback for syntax it does not know
            logger.debug("Could not read the SQL of view %s", view)
            unread.append(view)
            continue
        named = {cte.alias_or_name.lower() for cte in query.find_all(exp.CTE)}
        reads[view] = {
            table.name.lower() for table in query.find_all(exp.Table)
            if table.db.lower() in ("", schema.lower()) and table.name.lower() not in named
        }
    return reads, unread


def _sqlite_views_over(conn: Any, schema: str, name: str) -> list[Dependent]:
    reads = _sqlite_view_reads(conn, schema)[0]
    depth: dict[str, int] = {}
    reached = {name.lower(): 0}
    for step in range(1, MAX_DEPTH + 1):  # the longest chain to each view, breadth first
        reached = {view: step for view, tables in reads.items() if tables & reached.keys()}
        if not reached:
            break
        depth.update(reached)
    return [Dependent(schema, view) for view in sorted(depth, key=lambda view: (depth[view], view))]


def refused_drop(text: str) -> bool:
    return DEPENDENTS_TEXT in text


def naming_views(text: str, views: Sequence[Dependent]) -> str:
    """The first line of a refused drop's error with the views named in place of "other objects"."""
    first = text.strip().splitlines()[0] if text.strip() else text
    if not views or DEPENDENTS_TEXT not in first:
        return first
    kinds = {view.kind for view in views}
    if len(views) == 1:
        named = f"{views[0].kind.lower()} {views[0]} depends"
    elif len(kinds) == 1:
        named = f"{views[0].kind.lower()}s {', '.join(map(str, views))} depend"
    else:
        named = f"{', '.join(f'{view.kind.lower()} {view}' for view in views)} depend"
    return first.replace(DEPENDENTS_TEXT, f"because {named} on it")


def explained(conn: Any, schema: str, name: str, text: str) -> str:
    """The error text of a refused drop of `schema.name`, its dependent views named; the text
    as it is when the catalogue cannot be read."""
    try:
        views = dependent_views(conn, schema, name)
    except Exception as exc:
        logger.debug("Could not read the views over %s: %s", name, exc)
        return text
    finally:
        try:
            conn.rollback()
        except Exception as exc:
            logger.debug("Could not end the catalogue read: %s", exc)
    return naming_views(text, views)
