"""Names of the helper tables that wend and Sling write on the way to a table, and their removal.

Every helper name is the table's name with one of `HELPER_SUFFIXES` added; a name too long for
the engines (`NAME_LIMIT` bytes, PostgreSQL's limit; MariaDB's is 64) is shortened first and
made unique with a hash of the whole name. A table whose name ends with one of these suffixes is
taken for a helper that a run left behind: it is removed on the next run on its output.
"""

from __future__ import annotations

import contextlib
import hashlib
import logging
import re
from collections.abc import Iterable, Mapping
from typing import Any

from sqlglot import exp

from wend.patterns import lazy

logger = logging.getLogger(__name__)

NAME_LIMIT = 63
NEW_SUFFIX = "__wend_new"
OLD_SUFFIX = "__wend_old"
SEED_SUFFIX = "__wend_seed"
# Sling's own table on the way to the loaded one (its "table_tmp").
SLING_TMP_SUFFIX = "__wend_tmp"
# Sling's own "_tmp" tables of staging tables, as earlier versions let Sling name them.
_EARLIER_SUFFIXES = (NEW_SUFFIX + "_tmp", SEED_SUFFIX + "_tmp")
HELPER_SUFFIXES = (NEW_SUFFIX, OLD_SUFFIX, SEED_SUFFIX, SLING_TMP_SUFFIX, *_EARLIER_SUFFIXES)
# Seconds a helper's drop waits for the lock of a statement that is still being ended.
LOCK_WAIT = 10
# Seconds a drop's read may take: the lock wait and a margin, whatever the profile's read_timeout.
_DROP_READ = LOCK_WAIT + 5
# A statement of Sling's on a table's definition as its error text quotes it, with the words
# before it ("Error executing [tx: false] drop table if exists "s"."t__wend_tmp"").
_QUOTED_DDL = lazy(
    r"(?:Error executing(?: \[tx: \w+\])?:?\s+)?(?:drop|create|alter|truncate)\s+table\s+(?:if\s+(?:not\s+)?exists\s+)?"
    r"(?P<name>(?:\"[^\"]*\"|`[^`]*`|[^\s:(.\"`]+)(?:\.(?:\"[^\"]*\"|`[^`]*`|[^\s:(.\"`]+))*)",
    re.IGNORECASE,
)
_LOCK_WAIT_STATEMENTS = {
    "postgres": f"SET lock_timeout = '{LOCK_WAIT}s'",
    "mysql": f"SET SESSION lock_wait_timeout = {LOCK_WAIT}",
    "mariadb": f"SET SESSION lock_wait_timeout = {LOCK_WAIT}",
}
_DIALECTS = {"postgres": "postgres", "mysql": "mysql", "mariadb": "mysql", "sqlite": "sqlite", "duckdb": "duckdb"}


def helper_name(name: str, suffix: str) -> str:
    """`name` + `suffix`, shortened with a hash of `name` where it would pass `NAME_LIMIT` bytes."""
    if len((name + suffix).encode("utf-8")) <= NAME_LIMIT:
        return name + suffix
    digest = hashlib.md5(name.encode("utf-8")).hexdigest()[:8]
    room = NAME_LIMIT - len(suffix) - len(digest) - 1
    head = name.encode("utf-8")[:room].decode("utf-8", errors="ignore")
    return f"{head}_{digest}{suffix}"


def is_helper(name: str) -> bool:
    """Whether a table name is one of the helper names above."""
    return name.lower().endswith(HELPER_SUFFIXES)


def as_table(text: str, table: str, adapter_type: str = "") -> str:
    """`text` (an error's) with the helper names of `table`, or of the table that `table` is a
    helper of, given as that table's name: a message names the table the user knows."""
    _, name = table_parts(table, adapter_type)
    owner = name
    for suffix in HELPER_SUFFIXES:
        head = name[: -len(suffix)]
        if name.endswith(suffix) and head and helper_name(head, suffix) == name:
            owner = head
            break
    helpers = {helper_name(owner, suffix) for suffix in HELPER_SUFFIXES}
    helpers |= {helper_name(helper_name(owner, first), SLING_TMP_SUFFIX) for first in (NEW_SUFFIX, SEED_SUFFIX)}

    def on_helper(match: re.Match) -> str:
        # A helper's own statement named as the table's would be a statement that never ran.
        if any(re.search(rf"(?<![\w$]){re.escape(helper)}(?![\w$])", match.group("name")) for helper in helpers):
            return f"could not write table {match.group('name')}"
        return match.group(0)

    text = _QUOTED_DDL.sub(on_helper, text)
    for helper in sorted(helpers, key=len, reverse=True):
        text = re.sub(rf"(?<![\w$]){re.escape(helper)}(?![\w$])", lambda _: owner, text)
    return text


def table_parts(table: str, adapter_type: str = "") -> tuple[str, str]:
    """The schema (empty for none) and the name of `schema.name` or `name`."""
    from wend.extraction.names import object_parts

    return object_parts(table, _DIALECTS.get(adapter_type))


def sibling(table: str, suffix: str, adapter_type: str = "") -> str:
    """The helper of `schema.name` with that suffix, in the same schema."""
    schema, name = table_parts(table, adapter_type)
    derived = helper_name(name, suffix)
    return f"{schema}.{derived}" if schema else derived


def quoted(adapter_type: str, schema: str, name: str) -> str:
    dialect = _DIALECTS.get(adapter_type)
    parts = [schema, name] if schema else [name]
    return ".".join(exp.to_identifier(part, quoted=True).sql(dialect=dialect) for part in parts)


def drop_helpers(conn: Any, adapter_type: str, schema: str, names: Iterable[str]) -> None:
    """Drop the helper tables of these names that exist, waiting a bounded time for locks."""
    cursor = conn.cursor() if adapter_type in _LOCK_WAIT_STATEMENTS else None
    try:
        if cursor is not None:
            cursor.execute(_LOCK_WAIT_STATEMENTS[adapter_type])
        names = list(names)
        for name in names:
            if not is_helper(name):
                raise RuntimeError(f"'{name}' is not a helper table's name")
        if cursor is not None and names:  # one statement for all
            cursor.execute(f"DROP TABLE IF EXISTS {', '.join(quoted(adapter_type, schema, name) for name in names)}")
        else:
            for name in names:
                conn.execute(f"DROP TABLE IF EXISTS {quoted(adapter_type, schema, name)}")
        conn.commit()
    finally:
        if cursor is not None:
            cursor.close()


def drop_target_helpers(target_config: Mapping[str, Any], table: str, suffixes: Iterable[str]) -> None:
    """Drop the helpers of `table` with these suffixes on a target, on a connection of their own;
    failures are logged, as the next run on the target removes what stays."""
    from wend.connections import connect

    adapter_type = str(target_config.get("type"))
    schema, name = table_parts(table, adapter_type)
    with contextlib.suppress(Exception):
        conn = connect(adapter_type, for_drops(target_config))
        try:
            drop_helpers(conn, adapter_type, schema, [helper_name(name, suffix) for suffix in suffixes])
        except Exception as exc:
            logger.debug("Could not drop the helper tables of %s: %s", table, exc)
        finally:
            conn.close()


def for_drops(config: Mapping[str, Any]) -> Mapping[str, Any]:
    """The output's config for a connection that drops helpers: a read may wait out `LOCK_WAIT`."""
    read = config.get("read_timeout")
    try:
        short = read not in (None, "") and float(read) < _DROP_READ
    except (TypeError, ValueError):
        short = False
    return {**config, "read_timeout": _DROP_READ} if short else config
