"""MariaDB and MySQL full refreshes, loaded beside the table and swapped in.

MariaDB cannot drop and re-create a table inside a transaction, and Sling's full refresh drops
the table before its last insert: the load goes into `<table>__wend_new` (a helper name, see
helper_names), which one RENAME TABLE puts in the old table's place.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Mapping
from typing import Any

from sqlglot import exp

from wend.extraction.helper_names import (
    NEW_SUFFIX, OLD_SUFFIX, SLING_TMP_SUFFIX, drop_helpers, for_drops, helper_name,
)
from wend.extraction.names import object_parts

MYSQL_TARGETS = ("mysql", "mariadb")
STAGING_SUFFIX = NEW_SUFFIX


def mysql_parts(table: str) -> tuple[str, str]:
    return object_parts(table, "mysql")


def staging_name(table: str) -> str:
    schema, name = mysql_parts(table)
    staged = helper_name(name, STAGING_SUFFIX)
    return f"{schema}.{staged}" if schema else staged


def quoted_mysql(schema: str, name: str) -> str:
    parts = [schema, name] if schema else [name]
    return ".".join(exp.to_identifier(part, quoted=True).sql(dialect="mysql") for part in parts)


@contextlib.contextmanager
def mysql_cursor(target_config: Mapping[str, Any]) -> Iterator[Any]:
    """A cursor on the target, committed after the block."""
    from wend.connections import connect

    conn = connect(str(target_config.get("type")), target_config)
    try:
        cursor = conn.cursor()
        try:
            yield cursor
        finally:
            cursor.close()
        conn.commit()
    finally:
        conn.close()


def drop_staging(target_config: Mapping[str, Any], table: str) -> None:
    """Drop the staged table of `table` and Sling's table on the way to it, left by a load that
    did not end."""
    from wend.connections import connect

    schema, name = mysql_parts(table)
    staged = helper_name(name, STAGING_SUFFIX)
    conn = connect(str(target_config.get("type")), for_drops(target_config))
    try:
        drop_helpers(conn, "mysql", schema, [staged, helper_name(staged, SLING_TMP_SUFFIX)])
    finally:
        conn.close()


@contextlib.contextmanager
def _ended_on_failure(target_config: Mapping[str, Any], cursor: Any) -> Iterator[None]:
    """End the cursor's session at the server when the block fails: a RENAME whose read timed
    out waits on at the server for its lock, and would swap the tables in after the failure."""
    session = cursor.connection.thread_id()
    try:
        yield
    except BaseException:
        with contextlib.suppress(Exception), mysql_cursor(for_drops(target_config)) as killer:
            killer.execute(f"KILL CONNECTION {int(session)}")
        raise


def swap_in(target_config: Mapping[str, Any], table: str) -> None:
    """Put the loaded table in the place of the old one with one atomic RENAME, then drop the old.

    Sling loads nothing for a result without rows: then the old table stays, as it does without
    a staged load.
    """
    schema, name = mysql_parts(table)
    staged = helper_name(name, STAGING_SUFFIX)
    new, old, current = (quoted_mysql(schema, n) for n in (staged, helper_name(name, OLD_SUFFIX), name))
    with mysql_cursor(target_config) as cursor, _ended_on_failure(target_config, cursor):

        def exists(table_name: str) -> bool:
            cursor.execute(
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = COALESCE(%s, DATABASE())"
                " AND table_name = %s",
                (schema or None, table_name),
            )
            return cursor.fetchone()[0] > 0

        if not exists(staged):
            return
        if exists(name):
            cursor.execute(f"DROP TABLE IF EXISTS {old}")
            cursor.execute(f"RENAME TABLE {current} TO {old}, {new} TO {current}")
            cursor.execute(f"DROP TABLE {old}")
        else:
            cursor.execute(f"RENAME TABLE {new} TO {current}")
