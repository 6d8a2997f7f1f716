"""Putting a model's new table or view in the place of its old relation on PostgreSQL and SQLite,
where views over the old relation are in the way: PostgreSQL refuses to drop a relation that a
view reads; SQLite lets it go and would leave the view broken, so the same is refused here.

Within the caller's transaction, so readers see the old relation or the new one:

- a table whose views stay: the new rows replace the old ones inside the old table when the
  columns (names and types) are the same, and the views over it keep answering;
- otherwise the views over the old relation that are the project's view models are dropped
  (the outermost first), the new relation takes the name, and those views are created again
  from their models' SQL (the innermost first). A view of anyone else is never dropped: the
  rebuild is refused, and the error names it. On SQLite a view over a table that is not there
  (retracted) is no one's obstacle: it reads the new table, the project's created again. A
  SQLite view whose SQL cannot be read is asked itself: one that compiled before the table was
  replaced and no longer does stops the rebuild (the project's is created again).
"""

from __future__ import annotations

import dataclasses
import logging
from collections.abc import Callable, Mapping
from typing import Any

from wend.connections import begin, connect
from wend.extraction import dependents
from wend.tasks.target_ddl import (
    current_schema, quoted, relation_kind, relation_name, rename_table, rollback, run, stored_name, table_columns,
)

logger = logging.getLogger(__name__)

# Engines where a view over a table stands in the way of replacing it.
KEEPING_TYPES = ("postgres", "sqlite")


@dataclasses.dataclass(frozen=True)
class ViewModel:
    """A view model of the project on the target: its schema and name as the target stores them,
    and its SQL for the target, rendered when needed."""

    schema: str
    name: str
    sql: Callable[[], str]


# View models by (schema, name) as the target stores them, lower case.
ViewModels = Mapping[tuple[str, str], ViewModel]


def view_key(schema: str, name: str) -> tuple[str, str]:
    return schema.lower(), name.lower()


def replace(conn: Any, adapter_type: str, schema: str, name: str, views: ViewModels, *,
            helper: str | None = None, view_sql: str | None = None) -> None:
    """Put the table `helper` (of the same schema), or a view of `view_sql`, in the place of
    `schema.name`; nothing is committed."""
    schema = stored_name(adapter_type, schema) or current_schema(conn, adapter_type)
    name = stored_name(adapter_type, name)
    shown, relation = relation_name(schema, name), quoted(adapter_type, schema, name)
    kind = relation_kind(conn, adapter_type, schema, name)
    # SQLite keeps views over a table that is gone: they come back with the new one.
    over = dependents.views_over(conn, adapter_type, schema, name) if kind or adapter_type == "sqlite" else []
    if helper:
        helper = stored_name(adapter_type, helper)
        loaded = quoted(adapter_type, schema, helper)
    if helper and kind == "TABLE" and over and _same_columns(conn, adapter_type, schema, name, helper):
        columns = table_columns(conn, adapter_type, schema, name)
        listed = ", ".join(quoted(adapter_type, "", column[0]) for column in columns)
        run(conn, f"DELETE FROM {relation}")
        run(conn, f"INSERT INTO {relation} ({listed}) SELECT {listed} FROM {loaded}")
        run(conn, f"DROP TABLE {loaded}")
        return
    if any(not key[0] for key in views):  # placed in the connection's own schema
        here = current_schema(conn, adapter_type).lower()
        views = {(key[0] or here, key[1]): dataclasses.replace(model, schema=model.schema or here)
                 for key, model in views.items()}
    ours = [views[view_key(view.schema, view.name)] for view in over
            if view.kind == "VIEW" and view_key(view.schema, view.name) in views]
    checked = adapter_type == "sqlite" and kind and helper  # a view replaced by a view stops nothing
    if checked:
        _refuse_other_views(kind, shown, over, ours)
    unread = dependents.unread_sqlite_views(conn, schema) if checked else []
    compiling = [view for view in unread if _compiles(conn, view)]
    for model in reversed(ours):
        _drop(conn, adapter_type, "VIEW", model.schema, model.name)
    if kind:
        _drop(conn, adapter_type, kind, schema, name)
    if helper:
        rename_table(conn, adapter_type, schema, helper, name)
    else:
        run(conn, f"CREATE VIEW {relation} AS {view_sql}")
    for model in ours:
        _create_again(conn, adapter_type, model, shown)
    broken = [view for view in compiling if not _compiles(conn, view)]
    if broken:
        _refuse_broken_views(conn, kind, shown, broken, views)


def _create_again(conn: Any, adapter_type: str, model: ViewModel, shown: str) -> None:
    view = quoted(adapter_type, model.schema, model.name)
    try:
        run(conn, f"CREATE VIEW {view} AS {model.sql()}")
        if adapter_type == "sqlite":  # which reads a view's columns only when it is read
            run(conn, f"SELECT * FROM {view} LIMIT 0")
    except Exception as exc:
        first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise RuntimeError(f"view {relation_name(model.schema, model.name)} cannot be built"
                           f" again over the new {shown}: {first}") from exc


def _compiles(conn: Any, view: dependents.Dependent) -> bool:
    """Whether SQLite compiles a query of the view (EXPLAIN: no row of it is read)."""
    try:
        run(conn, f"EXPLAIN SELECT * FROM {quoted('sqlite', view.schema, view.name)}")
    except Exception as exc:
        logger.debug("View %s does not compile: %s", view, exc)
        return False
    return True


def _refuse_broken_views(conn: Any, kind: str, shown: str, broken: list[dependents.Dependent],
                         views: ViewModels) -> None:
    """The views whose SQL could not be read that the new table broke: the project's are
    created again, anyone else's stop the rebuild."""
    others = [view for view in broken if view_key(view.schema, view.name) not in views]
    if others:
        text = f"cannot drop {kind.lower()} {shown} {dependents.DEPENDENTS_TEXT}"
        raise RuntimeError(dependents.naming_views(text, others))
    for view in broken:
        model = views[view_key(view.schema, view.name)]
        _drop(conn, "sqlite", "VIEW", model.schema, model.name)
        _create_again(conn, "sqlite", model, shown)


def _refuse_other_views(kind: str, shown: str, over: list[dependents.Dependent], ours: list[ViewModel]) -> None:
    """SQLite's legacy rename lets a table go from under any view: the views over it, or over
    the project's views on it, that are not the project's stop it here, as PostgreSQL's drop
    does."""
    rebuilt = {view_key(model.schema, model.name) for model in ours}
    others = [view for view in over if view_key(view.schema, view.name) not in rebuilt]
    if others:
        text = f"cannot drop {kind.lower()} {shown} {dependents.DEPENDENTS_TEXT}"
        raise RuntimeError(dependents.naming_views(text, others))


def _same_columns(conn: Any, adapter_type: str, schema: str, name: str, helper: str) -> bool:
    old = table_columns(conn, adapter_type, schema, name)
    return bool(old) and old == table_columns(conn, adapter_type, schema, helper)


def _drop(conn: Any, adapter_type: str, kind: str, schema: str, name: str) -> None:
    """Drop without CASCADE; a refusal over views names them, read within the transaction, where
    the project's views in the way are gone already: what is left is someone else's."""
    relation = quoted(adapter_type, schema, name)
    if adapter_type != "postgres":
        run(conn, f"DROP {kind} {relation}")
        return
    run(conn, "SAVEPOINT wend_drop")
    try:
        run(conn, f"DROP {kind} {relation}")
    except Exception as exc:
        if getattr(exc, "sqlstate", None) != dependents.DEPENDENTS_SQLSTATE:
            raise
        run(conn, "ROLLBACK TO SAVEPOINT wend_drop")
        try:
            views = dependents.dependent_views(conn, schema, name)
        except Exception as read_exc:
            logger.debug("Could not read the views over %s: %s", relation_name(schema, name), read_exc)
            raise exc from None
        raise RuntimeError(dependents.naming_views(str(exc), views)) from exc
    run(conn, "RELEASE SAVEPOINT wend_drop")


def swap_in(target_config: Mapping[str, Any], schema: str, name: str, helper: str, views: ViewModels) -> None:
    """Put the loaded table `helper` in the place of `schema.name` (names as stored), in one
    transaction of its own."""
    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        try:
            if adapter_type != "postgres":  # psycopg opens the transaction itself
                begin(adapter_type, conn)
            replace(conn, adapter_type, schema, name, views, helper=helper)
            conn.commit()
        except BaseException:
            rollback(conn)
            raise
    finally:
        conn.close()
