"""MariaDB and MySQL full refreshes, loaded beside the table and swapped in.

MariaDB cannot drop and re-create a table inside a transaction, and Sling's full refresh drops
the table before its last insert: the load goes into `<table>__wend_new`, which one RENAME TABLE
puts in the old table's place.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Mapping
from typing import Any

from sqlglot import exp

MYSQL_TARGETS = ("mysql", "mariadb")
STAGING_SUFFIX = "__wend_new"
_OLD_SUFFIX = "__wend_old"


def mysql_parts(table: str) -> tuple[str, str]:
    parsed = exp.to_table(table, dialect="mysql")
    return parsed.db, parsed.name


def staging_name(table: str) -> str:
    schema, name = mysql_parts(table)
    return f"{schema}.{name}{STAGING_SUFFIX}" if schema else name + STAGING_SUFFIX


def quoted_mysql(schema: str, name: str) -> str:
    parts = [schema, name] if schema else [name]
    return ".".join(exp.to_identifier(part, quoted=True).sql(dialect="mysql") for part in parts)


@contextlib.contextmanager
def mysql_cursor(target_config: Mapping[str, Any]) -> Iterator[Any]:
    """A cursor on the target, committed after the block."""
    from kiln.adapters import connect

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
    """Drop the staged table of `table`, left by a load that did not end."""
    schema, name = mysql_parts(table)
    with mysql_cursor(target_config) as cursor:
        cursor.execute(f"DROP TABLE IF EXISTS {quoted_mysql(schema, name + STAGING_SUFFIX)}")


def swap_in(target_config: Mapping[str, Any], table: str) -> None:
    """Put the loaded table in the place of the old one with one atomic RENAME, then drop the old.

    Sling loads nothing for a result without rows: then the old table stays, as it does without
    a staged load.
    """
    schema, name = mysql_parts(table)
    new, old, current = (quoted_mysql(schema, n) for n in (name + STAGING_SUFFIX, name + _OLD_SUFFIX, name))
    with mysql_cursor(target_config) as cursor:

        def exists(table_name: str) -> bool:
            cursor.execute(
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = COALESCE(%s, DATABASE())"
                " AND table_name = %s",
                (schema or None, table_name),
            )
            return cursor.fetchone()[0] > 0

        if not exists(name + STAGING_SUFFIX):
            return
        if exists(name):
            cursor.execute(f"DROP TABLE IF EXISTS {old}")
            cursor.execute(f"RENAME TABLE {current} TO {old}, {new} TO {current}")
            cursor.execute(f"DROP TABLE {old}")
        else:
            cursor.execute(f"RENAME TABLE {new} TO {current}")
