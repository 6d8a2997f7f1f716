"""The views that keep a PostgreSQL table from being dropped, read from the catalogue, so that
the error of a failed drop names them."""

from __future__ import annotations

import logging
from typing import Any

logger = logging.getLogger(__name__)

# PostgreSQL's own words for a drop refused over dependent objects, and its error code.
DEPENDENTS_TEXT = "because other objects depend on it"
DEPENDENTS_SQLSTATE = "2BP01"
# The views whose rules read the relation, by their schema-qualified names.
_PG_DEPENDENT_VIEWS = (
    "SELECT DISTINCT vn.nspname, v.relname FROM pg_catalog.pg_depend d"
    " JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid"
    " JOIN pg_catalog.pg_class v ON v.oid = r.ev_class"
    " JOIN pg_catalog.pg_class t ON t.oid = d.refobjid"
    " JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace"
    " JOIN pg_catalog.pg_namespace vn ON vn.oid = v.relnamespace"
    " WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass AND v.oid <> t.oid"
    " AND tn.nspname = COALESCE(NULLIF(%s, ''), current_schema()) AND t.relname = %s"
    " ORDER BY 1, 2"
)


def dependent_views(conn: Any, schema: str, name: str) -> list[str]:
    """The views over the table `schema.name` (as stored), on a PostgreSQL connection."""
    cursor = conn.cursor()
    try:
        cursor.execute(_PG_DEPENDENT_VIEWS, [schema, name])
        return [f"{row[0]}.{row[1]}" for row in cursor.fetchall()]
    finally:
        cursor.close()


def refused_drop(text: str) -> bool:
    return DEPENDENTS_TEXT in text


def naming_views(text: str, views: list[str]) -> str:
    """The first line of a refused drop's error with the views named in place of "other objects"."""
    first = text.strip().splitlines()[0] if text.strip() else text
    if not views or DEPENDENTS_TEXT not in first:
        return first
    named = f"view {views[0]} depends" if len(views) == 1 else f"views {', '.join(views)} depend"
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
