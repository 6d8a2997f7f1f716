"""Incremental writes on targets: appends, merges in place that replace the rows sharing a unique
key, keyed deletes, and the text and float columns that merges compare by their bytes and signs."""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Collection, Mapping, Sequence
from typing import Any

from wend.connections import connect
from wend.extraction.helper_names import drop_helpers
from wend.tasks.target_ddl import _MYSQL_TYPES, column_names, quoted, rollback, run, sql_relation, table_columns

logger = logging.getLogger(__name__)

# Equality that holds between two NULLs too.
_SAME_VALUE = {"postgres": "{a} IS NOT DISTINCT FROM {b}", "duckdb": "{a} IS NOT DISTINCT FROM {b}",
               "sqlite": "{a} IS {b}", "mysql": "({a} <=> {b} AND BINARY {a} <=> BINARY {b})",
               "mariadb": "({a} <=> {b} AND BINARY {a} <=> BINARY {b})"}
# The same for a text column, by its bytes whatever the column's collation ('b' and 'B ' are not
# 'B'). MySQL's text compares under its collation: by its bytes too (a FLOAT's text has six
# digits, so every column by value as well). SQLite's BINARY leaves values other than text alone.
_SAME_TEXT = {"postgres": '{a} COLLATE "C" IS NOT DISTINCT FROM {b} COLLATE "C"',
              "duckdb": "encode(CAST({a} AS VARCHAR)) IS NOT DISTINCT FROM encode(CAST({b} AS VARCHAR))",
              "sqlite": "{a} IS {b} COLLATE BINARY", "mysql": _SAME_VALUE["mysql"], "mariadb": _SAME_VALUE["mariadb"]}
# The same for a float column, by its sign too: -0.0 equals 0.0.
_SAME_FLOAT = {"postgres": "CAST({a} AS TEXT) IS NOT DISTINCT FROM CAST({b} AS TEXT)",
               "duckdb": "({a} IS NOT DISTINCT FROM {b} AND signbit({a}) IS NOT DISTINCT FROM signbit({b}))"}
# A row of `t` whose unique key a row of `h` shares; a text key by its bytes.
_SAME_KEY = "t.{k} = h.{k}"
_SAME_TEXT_KEY = {"postgres": 't.{k} COLLATE "C" = h.{k} COLLATE "C"',
                  "duckdb": "encode(CAST(t.{k} AS VARCHAR)) = encode(CAST(h.{k} AS VARCHAR))",
                  "sqlite": "t.{k} = h.{k} COLLATE BINARY",
                  "mysql": "t.{k} = h.{k} AND BINARY t.{k} = BINARY h.{k}",
                  "mariadb": "t.{k} = h.{k} AND BINARY t.{k} = BINARY h.{k}"}
# The types of text columns as information_schema tells them; MySQL's have a character set, and
# any SQLite column may hold text.
_TEXT_TYPES = {"postgres": ("text", "character varying", "character"), "duckdb": ("VARCHAR",)}
_FLOAT_COLUMN_TYPES = {"postgres": ("double precision", "real"), "duckdb": ("DOUBLE", "FLOAT")}
_DELETE_KEYED = {
    "postgres": "DELETE FROM {relation} AS t USING {rows} AS h WHERE {on}",
    "duckdb": "DELETE FROM {relation} AS t USING {rows} AS h WHERE {on}",
    "sqlite": "DELETE FROM {relation} AS t WHERE EXISTS (SELECT 1 FROM {rows} AS h WHERE {on})",
    "mysql": "DELETE t FROM {relation} AS t JOIN {rows} AS h ON {on}",
    "mariadb": "DELETE t FROM {relation} AS t JOIN {rows} AS h ON {on}",
}


def _keyed(adapter_type: str, unique_key: Sequence[str], text_keys: Collection[str]) -> str:
    """The condition that a row `t` shares its `unique_key` with a row `h`."""
    return " AND ".join((_SAME_TEXT_KEY.get(adapter_type, _SAME_KEY) if key in text_keys else _SAME_KEY).format(k=key)
                        for key in unique_key)


def _delete_keyed(adapter_type: str, relation: str, rows: str, unique_key: Sequence[str],
                  text_keys: Collection[str] = ()) -> str:
    """The statement deleting the rows of `relation` whose `unique_key` (quoted names) a row of
    `rows` shares; a NULL key matches nothing. `text_keys`: those of the keys that hold text."""
    return _DELETE_KEYED[adapter_type].format(relation=relation, rows=rows,
                                              on=_keyed(adapter_type, unique_key, text_keys))


def _merged(adapter_type: str, relation: str, rows: str, unique_key: Sequence[str],
            text_keys: Collection[str]) -> str:
    """The rows `relation` holds once the rows of the table `rows` replace those whose key they
    share (`_delete_keyed`) and are appended."""
    from wend.extraction import zero_signs

    left = (f"(SELECT * FROM {relation} AS t WHERE NOT EXISTS"
            f" (SELECT 1 FROM {rows} AS h WHERE {_keyed(adapter_type, unique_key, text_keys)}))")
    return zero_signs.appended(left, f"SELECT * FROM {rows}")


def changed_in_place(conn: Any, adapter_type: str, relation: str, after: str) -> Any:
    """Around a change in place of `relation` (an append, a merge) after which it holds the rows
    of `after`: on a DuckDB file, made the way that keeps the sign of every zero of the old rows
    and the new ones, or refused before anything is written (zero_signs). No transaction may be
    open: the way is tried on a stored table first."""
    if adapter_type != "duckdb":
        return contextlib.nullcontext()
    from wend.extraction import zero_signs

    return zero_signs.kept(conn, after, zero_signs.described(conn, after), relation)


def row_count(target_config: Mapping[str, Any], schema: str, name: str) -> int:
    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        return int(run(conn, f"SELECT COUNT(*) FROM {sql_relation(adapter_type, schema, name)}")[0][0])
    finally:
        rollback(conn)
        conn.close()


def append_helper(target_config: Mapping[str, Any], schema: str, name: str, helper: str,
                  unique_key: Sequence[str] = ()) -> int:
    """Move every row of the helper table into `schema.name`, by column name, in one transaction,
    then drop the helper; the rows moved. With `unique_key`, the rows of the table whose key a
    moved row shares go first."""
    from wend.connections import begin

    adapter_type = str(target_config.get("type"))
    conn = connect(adapter_type, target_config)
    try:
        source = quoted(adapter_type, schema, helper)
        columns = column_names(conn, f"SELECT * FROM {source}")
        listed = ", ".join(quoted(adapter_type, "", column) for column in columns)
        by_fold = {column.casefold(): column for column in columns}
        keys = [quoted(adapter_type, "", by_fold.get(key.casefold(), key)) for key in unique_key]
        texts = text_columns(conn, adapter_type, schema, name) if keys else set()
        text_keys = {quoted(adapter_type, "", by_fold.get(key.casefold(), key))
                     for key in unique_key if key.casefold() in texts}
        relation = sql_relation(adapter_type, schema, name)
        after = (_merged(adapter_type, relation, source, keys, text_keys) if keys
                 else f"SELECT * FROM {relation} UNION ALL BY NAME SELECT * FROM {source}")
        try:
            with changed_in_place(conn, adapter_type, relation, after):
                begin(adapter_type, conn)
                moved = int(run(conn, f"SELECT COUNT(*) FROM {source}")[0][0])
                if keys:
                    run(conn, _delete_keyed(adapter_type, relation, source, keys, text_keys))
                run(conn, f"INSERT INTO {relation} ({listed}) SELECT {listed} FROM {source}")
                conn.commit()
        except BaseException:
            rollback(conn)
            raise
        drop_helpers(conn, adapter_type, schema, [helper])
        return moved
    finally:
        conn.close()


def text_columns(conn: Any, adapter_type: str, schema: str, name: str) -> set[str]:
    """The names, case folded, of a table's columns that hold text, which merges compare by
    their bytes."""
    columns = table_columns(conn, adapter_type, schema, name)
    if adapter_type == "sqlite":
        return {str(row[0]).casefold() for row in columns}
    if adapter_type in _MYSQL_TYPES:
        return {str(row[0]).casefold() for row in columns if row[2]}
    return {str(row[0]).casefold() for row in columns if str(row[1]) in _TEXT_TYPES.get(adapter_type, ())}


def float_columns(conn: Any, adapter_type: str, schema: str, name: str) -> set[str]:
    """The names, case folded, of a table's float columns, whose zeros merges compare by their
    sign too, where the engine keeps it."""
    kinds = _FLOAT_COLUMN_TYPES.get(adapter_type, ())
    return {str(row[0]).casefold() for row in table_columns(conn, adapter_type, schema, name) if str(row[1]) in kinds}


def append_past(conn: Any, adapter_type: str, relation: str, sql: str, key: str, names: Sequence[str]) -> int:
    """Append to `relation` the rows of `sql` whose `key` is past the table's newest one (all
    rows while it is empty); the rows written. `key` and `names`, the columns, are quoted."""
    listed = ", ".join(names)
    rows = (f"SELECT {listed} FROM ({sql}) wend_new WHERE {key} > (SELECT MAX({key}) FROM {relation})"
            f" OR NOT EXISTS (SELECT 1 FROM {relation})")
    with changed_in_place(conn, adapter_type, relation, f"SELECT * FROM {relation} UNION ALL BY NAME {rows}"):
        cursor = conn.cursor()
        try:
            cursor.execute(f"INSERT INTO {relation} ({listed}) {rows}")
            count = cursor.fetchone()[0] if adapter_type == "duckdb" else cursor.rowcount
            conn.commit()
        finally:
            cursor.close()
    return max(count, 0)


def _same(adapter_type: str, column: str, texts: Collection[str], floats: Collection[str]) -> str:
    """The equality that tells a row held as it is, for one column."""
    if column in texts:
        return _SAME_TEXT[adapter_type]
    if column in floats and adapter_type in _SAME_FLOAT:
        return _SAME_FLOAT[adapter_type]
    return _SAME_VALUE[adapter_type]


def merge_in_place(conn: Any, adapter_type: str, relation: str, sql: str, key: str, unique_key: Sequence[str],
                   texts: Collection[str] = (), floats: Collection[str] = ()) -> int:
    """Merge into `relation` the rows of `sql` whose `key` reaches the table's newest one (all
    rows while the table is empty), replacing the rows whose `unique_key` they share; rows the
    table holds as they are already are left alone. One transaction; the rows written.

    `key`, `unique_key`, `texts` (the table's columns that hold text, compared by their bytes)
    and `floats` (its float columns, whose zeros are compared by their sign too) are quoted names
    of the engine.
    """
    from wend.connections import begin

    temporary = "TEMPORARY" if adapter_type in _MYSQL_TYPES else "TEMP"
    drop = "DROP TEMPORARY TABLE" if adapter_type in _MYSQL_TYPES else "DROP TABLE"  # commits nothing on MariaDB
    names = column_names(conn, sql)
    listed = ", ".join(quoted(adapter_type, "", name) for name in names)
    try:
        begin(adapter_type, conn)
        run(conn, f"CREATE {temporary} TABLE wend_merge AS SELECT {listed} FROM ({sql}) wend_rows"
                  f" WHERE {key} >= (SELECT MAX({key}) FROM {relation}) OR NOT EXISTS (SELECT 1 FROM {relation})")
        held = " AND ".join(_same(adapter_type, quoted(adapter_type, "", n), texts, floats)
                            .format(a=quoted(adapter_type, "", n), b=f"wend_merge.{quoted(adapter_type, '', n)}")
                            for n in names)
        run(conn, f"DELETE FROM wend_merge WHERE EXISTS (SELECT 1 FROM {relation} WHERE {held})")
        written = int(run(conn, "SELECT COUNT(*) FROM wend_merge")[0][0])
        if adapter_type == "duckdb":  # the zeros' way is tried outside the transaction
            conn.commit()
        with changed_in_place(conn, adapter_type, relation, _merged(adapter_type, relation, "wend_merge",
                                                                    unique_key, texts)):
            if adapter_type == "duckdb":
                begin(adapter_type, conn)
            run(conn, _delete_keyed(adapter_type, relation, "wend_merge", unique_key, texts))
            run(conn, f"INSERT INTO {relation} ({listed}) SELECT {listed} FROM wend_merge")
            run(conn, f"{drop} wend_merge")
            conn.commit()
    except BaseException:
        rollback(conn)
        with contextlib.suppress(Exception):
            run(conn, f"{drop} IF EXISTS wend_merge")
        raise
    return written
