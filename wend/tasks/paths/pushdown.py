"""The pushdown path: the model's SQL runs as a table or view on its own target; an incremental
model appends, or merges on its unique key, the rows past its table's newest key in place."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from wend.connections import connect
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT
from wend.federation.source_catalogue import columns_on
from wend.federation.text_keys import in_byte_order
from wend.tasks import target_ddl, target_merges
from wend.tasks.paths.incremental import (
    UNTRAVELLED_ADVICE, check_key_columns, column_change, comparable, incremental_key, key_order, unique_key,
)
from wend.tasks.paths.place import Place, quote_id

if TYPE_CHECKING:
    from wend.tasks.paths.runner import WendModelRunner

logger = logging.getLogger(__name__)


def build(runner: WendModelRunner, manifest: Any, place: Place, materialized: str) -> str:
    adapter_type = place.adapter_type
    sql = runner.render(manifest, lambda item: item.sql(adapter_type), adapter_type)
    kind = "VIEW" if materialized == "view" else "TABLE"
    conn = connect(adapter_type, place.config)
    try:
        if materialized == "incremental":
            names = target_ddl.column_names(conn, sql)
            check_key_columns(runner.node, names)
            appended = append_in_place(runner, conn, place, sql, names)
            if appended is not None:
                return f"incremental {place.relation} (+{appended} rows)"
        target_ddl.rebuild(conn, adapter_type, place.schema, place.name, sql, kind, place.views)
    finally:
        conn.close()
    return f"{kind.lower()} {place.relation}"


def append_in_place(runner: WendModelRunner, conn: Any, place: Place, sql: str, names: list[str]) -> int | None:
    """Append the rows past the table's watermark, `names` being the columns of `sql`; none when
    the table must be built whole."""
    key = incremental_key(runner.node)
    if runner.context.full_refresh or target_ddl.relation_kind(conn, place.adapter_type, place.schema, place.name) != "TABLE":
        target_ddl.rollback(conn)
        return None
    relation = place.sql
    column = _key_in_order(conn, place, key)
    change = column_change(place.relation, target_ddl.column_names(conn, f"SELECT * FROM {relation}"), names,
                           fold=place.adapter_type != "postgres")
    if change:
        target_ddl.rollback(conn)
        raise RuntimeError(change)
    newest = target_ddl.run(conn, f"SELECT MAX({column}) FROM {relation}")
    if newest and not comparable(newest[0][0]):
        target_ddl.rollback(conn)
        raise RuntimeError(
            f"the incremental key {key} of model {runner.node.name} keeps {newest[0][0]} as its newest value,"
            f" past which no row compares; {UNTRAVELLED_ADVICE}"
        )
    by_fold = {name.casefold(): name for name in names}  # a key as its column is written
    keys = [by_fold.get(key.casefold(), key) for key in unique_key(runner.node)]
    if keys:
        # Rows at the newest key are read again: ties that came later are not lost.
        stored = [target_ddl.stored_name(place.adapter_type, part) for part in (place.schema, place.name)]
        texts = target_merges.text_columns(conn, place.adapter_type, *stored)
        floats = target_merges.float_columns(conn, place.adapter_type, *stored)
        return target_merges.merge_in_place(conn, place.adapter_type, relation, sql, column,
                                            [quote_id(name, place.adapter_type) for name in keys],
                                            [quote_id(name, place.adapter_type) for name in names
                                             if name.casefold() in texts],
                                            [quote_id(name, place.adapter_type) for name in names
                                             if name.casefold() in floats])
    return target_merges.append_past(conn, place.adapter_type, relation, sql, column,
                                     [quote_id(name, place.adapter_type) for name in names])


def _key_in_order(conn: Any, place: Place, key: str) -> str:
    """The target table's key as the watermark orders it on the target: text by its bytes."""
    dialect = ADAPTER_TO_SQLGLOT_DIALECT.get(place.adapter_type, "")
    columns = columns_on(conn, place.adapter_type, *(target_ddl.stored_name(place.adapter_type, part)
                                                     for part in (place.schema, place.name)))
    return in_byte_order(quote_id(key, place.adapter_type), dialect, key_order(key, dialect, columns))
