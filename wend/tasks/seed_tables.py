"""Seed tables: loaded under a staging name, put in place of the seed's table only once the load
succeeded, and the helper tables a load may leave behind."""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Mapping, Sequence
from typing import Any

from wend.extraction.helper_names import NAME_LIMIT, OLD_SUFFIX, SEED_SUFFIX, SLING_TMP_SUFFIX, helper_name
from wend.tasks.target_ddl import (
    _MYSQL_TYPES, _raise_naming_views, quoted, relation_kind, relation_name, rollback, run, table_columns,
)
from wend.tasks.target_merges import changed_in_place

logger = logging.getLogger(__name__)

SEED_STAGING_SUFFIX = SEED_SUFFIX


def seed_helper_tables(adapter_type: str, name: str) -> list[str]:
    """Every table a seed load may leave behind: its staging table, Sling's, the old table."""
    staging = helper_name(name, SEED_STAGING_SUFFIX)
    earlier = [staging + "_tmp"] if len(staging) + 4 <= NAME_LIMIT else []  # as Sling named it before
    return [staging, helper_name(staging, SLING_TMP_SUFFIX), *earlier, helper_name(name, OLD_SUFFIX)]


def drop_tables(conn: Any, adapter_type: str, schema: str, names: Sequence[str]) -> None:
    """Drop the tables of these names that exist; nothing is dropped with CASCADE."""
    for name in names:
        run(conn, f"DROP TABLE IF EXISTS {quoted(adapter_type, schema, name)}")
    conn.commit()


def swap_seed_table(conn: Any, adapter_type: str, schema: str, name: str, staging: str, *, empty: bool,
                    views: Mapping[tuple[str, str], Any] | None = None) -> None:
    """Put the loaded staging table in the place of the seed's table, all or nothing.

    Columns as before: the old table keeps its place and gets the staging table's rows, so the
    views over it stay. Columns changed: the old table is dropped, without CASCADE, and the staging
    table renamed; on PostgreSQL and SQLite the views over the old table that are among `views`
    (the project's view models, see in_place) are built again with it, and any other view makes
    that fail. `empty`: the staging table only carries the header's columns, their types unknown,
    so the names alone are compared and no row is taken over.
    """
    from wend.connections import begin
    from wend.tasks import in_place

    target, stage = quoted(adapter_type, schema, name), quoted(adapter_type, schema, staging)
    kind = relation_kind(conn, adapter_type, schema, name)
    if kind == "VIEW":
        raise RuntimeError(f"{relation_name(schema, name)} is a view; a seed writes a table")
    old, new = (table_columns(conn, adapter_type, schema, table) for table in (name, staging))
    same = [c[0] for c in old] == [c[0] for c in new] if empty else old == new
    # Rows moved into the old table: a change in place of a DuckDB file's table.
    moved = kind and same and not empty
    with changed_in_place(conn, adapter_type, target, f"SELECT * FROM {stage}") if moved else contextlib.nullcontext():
        try:
            begin(adapter_type, conn)
            if kind and same:
                run(conn, f"DELETE FROM {target}")
                if not empty:
                    columns = ", ".join(quoted(adapter_type, "", column[0]) for column in new)
                    run(conn, f"INSERT INTO {target} ({columns}) SELECT {columns} FROM {stage}")
                if adapter_type not in _MYSQL_TYPES:  # DDL ends a MariaDB transaction: dropped after it
                    run(conn, f"DROP TABLE {stage}")
            else:
                if empty:
                    run(conn, f"DELETE FROM {stage}")
                if adapter_type in _MYSQL_TYPES:
                    conn.commit()
                    if kind:
                        aside = quoted(adapter_type, schema, helper_name(name, OLD_SUFFIX))
                        run(conn, f"RENAME TABLE {target} TO {aside}, {stage} TO {target}")
                        run(conn, f"DROP TABLE {aside}")
                    else:
                        run(conn, f"RENAME TABLE {stage} TO {target}")
                elif adapter_type == "sqlite" or (kind and adapter_type in in_place.KEEPING_TYPES):
                    in_place.replace(conn, adapter_type, schema, name, views or {}, helper=staging)
                else:
                    if kind:
                        run(conn, f"DROP TABLE {target}")
                    run(conn, f"ALTER TABLE {stage} RENAME TO {quoted(adapter_type, '', name)}")
            conn.commit()
        except Exception as exc:
            rollback(conn)
            _raise_naming_views(exc, conn, adapter_type, schema, name)
            raise
    if adapter_type in _MYSQL_TYPES and kind and same:
        drop_tables(conn, adapter_type, schema, [staging])
