"""Incremental models on the crucible path: the plan (which source, its watermark in the stash,
whether the target still holds the kept rows), the checks that keep a build from writing rows
it would take again, and the writes that append or merge the new rows on the target and in the
stash. Also the key rules that the pushdown path's append in place shares."""

from __future__ import annotations

import datetime
import decimal
import logging
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from kiln.node_types import NodeType
from wend import interrupts
from wend.config.ledger import target_location
from wend.extraction.crest import TIMESTAMP_TYPES, format_watermark
from wend.extraction.ferry import Ferry
from wend.extraction.helper_names import NEW_SUFFIX, drop_target_helpers, helper_name
from wend.extraction import names as naming
from wend.extraction import zero_signs
from wend.federation.proven import ByteOrder, SourceColumn, byte_order
from wend.federation.text_keys import except_all_by_bytes, past_watermark, rows_except_by_bytes
from wend.tasks import target_ddl, target_merges
from wend.tasks.paths.place import (
    ARRIVED_TABLE, IDENTIFIER, RESULT_TABLE, Input, Place, cache_name, count_rows, duck, quote_id, sql_text,
    write_result,
)

if TYPE_CHECKING:
    from wend.federation.crucible import Crucible
    from wend.federation.stash import Stash
    from wend.tasks.paths.runner import WendModelRunner

logger = logging.getLogger(__name__)

_FLOAT_TYPES = ("FLOAT", "DOUBLE", "REAL", "FLOAT4", "FLOAT8")
UNTRAVELLED_ADVICE = "nothing was written: choose another incremental_key or mend the value, then use --full-refresh"
# A moment as SQLite writes it out, to the second.
_SECONDS = "'%Y-%m-%d %H:%M:%S'"
_VARCHAR = "varchar"  # a text key kept as DuckDB's VARCHAR; other text types keep "text"


def incremental_key(node: Any) -> str:
    key = node.config.get("incremental_key")
    if not key or not IDENTIFIER.match(str(key)):
        raise RuntimeError("an incremental model needs config incremental_key, a column name")
    return str(key)


def unique_key(node: Any) -> list[str]:
    configured = node.config.get("unique_key")
    keys = [configured] if isinstance(configured, str) else list(configured or [])
    for key in keys:
        if not isinstance(key, str) or not IDENTIFIER.match(key):
            raise RuntimeError("config unique_key of an incremental model must name columns")
    return keys


def check_key_columns(node: Any, names: list[str]) -> None:
    """Fail before anything is written when incremental_key or unique_key names no column of the
    model's result."""
    held = {str(name).casefold() for name in names}
    for config, keys in (("incremental_key", [incremental_key(node)]), ("unique_key", unique_key(node))):
        for key in keys:
            if key.casefold() not in held:
                raise RuntimeError(
                    f"config {config} '{key}' of model {node.name} is not a column of its result"
                    f" (columns: {', '.join(map(str, names))})"
                )


@dataclass
class Incremental:
    input: Input
    key: str
    watermark: Any
    column_type: str
    unique_key: list[str]
    table: str  # the stash table that keeps the model's result on its output
    location: str  # where the output's tables live
    order: ByteOrder | None = None  # how the source orders a text key by its bytes

    @property
    def text_key(self) -> bool:
        """Whether the key is kept as VARCHAR, which the watermark orders by its bytes."""
        return self.column_type == _VARCHAR and isinstance(self.watermark, str)

    @property
    def operator(self) -> str:
        """Past the watermark; with unique_key the rows at it are read again and merged."""
        return ">=" if self.unique_key else ">"

    def coarse(self, source_config: Mapping[str, Any]) -> bool:
        """Whether the source compares the key by whole seconds: SQLite keeps moments as text
        in more than one form, which compare alike only once written out the same way."""
        return str(source_config.get("type")) == "sqlite" and self.moment

    @property
    def moment(self) -> bool:
        return self.column_type in TIMESTAMP_TYPES or self.column_type == "moment"

    def narrow(self, query: str, source_config: Mapping[str, Any], dialect: str) -> str:
        """Keep only the rows past the watermark, written as a literal of the source's dialect;
        a text key in the order of its bytes, or not on the source at all."""
        if self.watermark is None:
            return query
        adapter_type = str(source_config.get("type"))
        literal = format_watermark(self.watermark, adapter_type, self._literal_type)
        column = quote_id(self.key, adapter_type)
        if self.coarse(source_config):
            return (f"SELECT * FROM ({query}) wend_increment"
                    f" WHERE strftime({_SECONDS}, {column}) >= strftime({_SECONDS}, {literal})")
        if self.text_key:
            condition = past_watermark(column, self.operator, self.watermark, adapter_type, dialect,
                                       self.order or ByteOrder.NONE)
            return query if condition is None else f"SELECT * FROM ({query}) wend_increment WHERE {condition}"
        return f"SELECT * FROM ({query}) wend_increment WHERE {column} {self.operator} {literal}"

    def keep_past(self, conn: Any, table: str) -> int:
        """Drop the rows of an increment that are not past the watermark, compared in DuckDB
        (text by its bytes); the rows left. A text watermark over a key the source keeps in
        another type leaves the rows to the model's result."""
        column = _in_order(quote_id(self.key, "duckdb"), self.text_key)
        if self.text_key and not _holds_text(conn, table, self.key):
            return count_rows(conn, table)
        literal = format_watermark(self.watermark, "duckdb", self._literal_type)
        zero_signs.narrow(conn, duck(table), f"{column} IS NULL OR NOT ({column} {self.operator} {literal})")
        return count_rows(conn, duck(table))

    @property
    def _literal_type(self) -> str:
        return "text" if self.column_type == "moment" else self.column_type


def plan_increment(runner: WendModelRunner, inputs: list[Input], place: Place) -> Incremental | None:
    node, context = runner.node, runner.context
    config = node.config
    if config.materialized != "incremental":
        return None
    key = incremental_key(node)
    wanted = config.get("incremental_source")
    candidates = [i for i in inputs if i.kind == NodeType.Source
                  and (not wanted or f"{i.source_name}.{i.name}" == wanted)]
    if len(candidates) != 1:
        raise RuntimeError("an incremental model needs config incremental_source naming one of its sources")
    stash = context.get_stash()
    table, kept = stash.kept_result(node.name, runner.resolution().target, target_location(place.config))
    watermark, column_type = None, "text"
    if (
        not context.full_refresh
        and kept
        and target_ddl.table_exists(place.config, place.schema, place.name)
        and _in_step(runner, stash, table, place)
    ):
        watermark, column_type = _watermark(stash, table, key)
        if not comparable(watermark):
            raise RuntimeError(
                f"the incremental key {key} of model {node.name} keeps {watermark} as its newest value,"
                f" which no source compares exactly; {UNTRAVELLED_ADVICE}"
            )
    stash.close_and_release()
    return Incremental(candidates[0], key, watermark, column_type, unique_key(node), table,
                       target_location(place.config))


def _in_step(runner: WendModelRunner, stash: Stash, table: str, place: Place) -> bool:
    """Whether the target holds the rows that the cache kept of its last build; a target that
    was restored, or another one under the same name, is built whole again."""
    kept = int(stash.execute_fetchone(f"SELECT COUNT(*) FROM {duck(table)}")[0])
    held = target_merges.row_count(place.config, place.schema, place.name)
    if held != kept:
        logger.warning("WEND [%s]: %s holds %s rows where its last build left %s; it is built whole again",
                       runner.node.name, place.relation, held, kept)
    return held == kept


def check_arrived_keys(runner: WendModelRunner, crucible: Crucible, plan: Incremental, table: str) -> None:
    """Fail when rows past the watermark arrived without their key: the source selected them
    by a value (such as NaN) that the copy lost, so every build would take them again."""
    con = crucible.conn
    if target_ddl.relation_kind(con, "duckdb", "main", table) is None:
        return
    column = quote_id(plan.key, "duckdb")
    lost = count_rows(con, f"{duck(table)} WHERE {column} IS NULL")
    if lost:
        raise RuntimeError(
            f"the incremental key {plan.key} of model {runner.node.name}: {lost} source row(s) past its watermark"
            f" arrived without their key value (a value such as NaN that cannot travel), so every build would"
            f" take them again; {UNTRAVELLED_ADVICE}"
        )


def check_result_keys(runner: WendModelRunner, crucible: Crucible, plan: Incremental, columns) -> None:
    """Fail when the result holds a NaN or infinite key, which would become a watermark that
    no source compares exactly."""
    kinds = {str(name).casefold(): str(kind).upper() for name, kind in columns}
    if kinds.get(plan.key.casefold()) not in _FLOAT_TYPES:
        return
    column = quote_id(plan.key, "duckdb")
    odd = count_rows(crucible.conn, f"{RESULT_TABLE} WHERE NOT isfinite({column})")
    crucible.close_and_release()
    if odd:
        raise RuntimeError(
            f"the incremental key {plan.key} of model {runner.node.name} holds {odd} NaN or infinite value(s),"
            f" which no source compares exactly as a watermark; {UNTRAVELLED_ADVICE}"
        )


def write_incremental(runner: WendModelRunner, crucible: Crucible, plan: Incremental, place: Place, rows: int,
                      columns) -> str:
    first = plan.watermark is None
    names = [column for column, _ in columns]
    if not first:
        _check_increment(runner, crucible, plan, place, names)
        rows = _fresh_rows(runner, crucible, plan, names)
    if first:
        write_result(crucible, place, rows, columns)
    elif rows:
        _append_result(crucible, place, plan.unique_key)
    # The stash follows the target only once the target has the rows.
    stash = runner.context.get_stash()
    stash.conn.execute(f"ATTACH '{sql_text(crucible.db_path)}' AS wend_crucible (READ_ONLY)")
    try:
        stash.save_model_result(runner.node.name, f"SELECT * FROM wend_crucible.main.{RESULT_TABLE}",
                                append=not first, output=runner.resolution().target, location=plan.location,
                                merge_keys=plan.unique_key)
        if plan.unique_key:
            _keep_ties(runner, stash, plan)
    finally:
        stash.conn.execute("DETACH wend_crucible")
        stash.close_and_release()
    return f"incremental {place.relation} (+{rows} rows)"


def without_known_ties(runner: WendModelRunner, crucible: Crucible, plan: Incremental, cache: str) -> int:
    """Drop from the increment the rows at the watermark that the last build read as they are
    now: with nothing else new, nothing else moves. The increment as it arrived is kept for
    the next build's ties. The rows left."""
    con = crucible.conn
    con.execute(f"CREATE TABLE {ARRIVED_TABLE} AS SELECT * FROM {duck(cache)}")
    stash = runner.context.get_stash()
    ties = stash.ties_table_name(runner.node.name, runner.resolution().target)
    known = ties in stash.list_tables()
    stash.close_and_release()
    if known:
        con.execute(f"ATTACH '{sql_text(stash.kept_path())}' AS wend_stash (READ_ONLY)")
        try:
            known_ties = f"wend_stash.main.{duck(ties)}"
            unknown = rows_except_by_bytes(con, duck(cache), known_ties)
            with zero_signs.kept(con, unknown, zero_signs.described(con, unknown), "wend_unknown"):
                except_all_by_bytes(con, duck(cache), known_ties, "wend_unknown")
            con.execute(f"DROP TABLE {duck(cache)}")
            con.execute(f"ALTER TABLE wend_unknown RENAME TO {duck(cache)}")
        except Exception as exc:  # the source's columns changed: every row goes on
            interrupts.reraise_stop(exc)
            logger.debug("WEND [%s]: the rows at the watermark are read again: %s", runner.node.name, exc)
        finally:
            con.execute("DETACH wend_stash")
    return count_rows(con, duck(cache))


def _fresh_rows(runner: WendModelRunner, crucible: Crucible, plan: Incremental, names: list[str]) -> int:
    """Keep in the result only the rows to write, compared with the kept rows in DuckDB's
    types: with unique_key the rows not kept as they are, else the rows past the newest
    key. The rows left."""
    runner.context.get_stash().close_and_release()
    con = crucible.conn
    con.execute(f"ATTACH '{sql_text(runner.context.get_stash().kept_path())}' AS wend_stash (READ_ONLY)")
    kept = f"wend_stash.main.{duck(plan.table)}"
    try:
        if plan.unique_key:
            fresh = rows_except_by_bytes(con, RESULT_TABLE, kept, names)
            columns = [(row[0], row[1]) for row in con.execute(f"DESCRIBE {RESULT_TABLE}").fetchall()]
            with zero_signs.kept(con, fresh, columns, "wend_fresh"):
                except_all_by_bytes(con, RESULT_TABLE, kept, "wend_fresh", names)
            con.execute(f"DROP TABLE {RESULT_TABLE}")
            con.execute(f"ALTER TABLE wend_fresh RENAME TO {RESULT_TABLE}")
        else:
            column = _in_order(quote_id(plan.key, "duckdb"), plan.text_key)
            zero_signs.narrow(con, RESULT_TABLE, f"{column} IS NULL OR NOT ({column} > (SELECT MAX({column}) FROM {kept}))")
        return count_rows(con, RESULT_TABLE)
    finally:
        con.execute("DETACH wend_stash")
        crucible.close_and_release()


def arrived_at_newest(runner: WendModelRunner, con: Any, plan: Incremental) -> None:
    """On a whole build: the source rows at the result's newest key, the next build's ties."""
    column = quote_id(plan.key, "duckdb")
    try:
        con.execute(f"CREATE TABLE {ARRIVED_TABLE} AS SELECT * FROM {duck(cache_name(runner.context, plan.input))}"
                    f" WHERE {column} = (SELECT MAX({column}) FROM {RESULT_TABLE})")
    except Exception as exc:  # without them the next build reads those rows again
        interrupts.reraise_stop(exc)
        logger.debug("WEND [%s]: no ties kept: %s", runner.node.name, exc)


def _keep_ties(runner: WendModelRunner, stash: Stash, plan: Incremental) -> None:
    """Keep the source rows at the new watermark, as they arrived, for the next build."""
    column = quote_id(plan.key, "duckdb")
    output = runner.resolution().target
    try:
        stash.save_ties(runner.node.name, output, f"SELECT * FROM wend_crucible.main.{ARRIVED_TABLE}"
                                                  f" WHERE {column} = (SELECT MAX({column}) FROM {duck(plan.table)})")
    except Exception as exc:  # without them the next build reads those rows again
        interrupts.reraise_stop(exc)
        logger.debug("WEND [%s]: no ties kept: %s", runner.node.name, exc)
        stash.drop_table(stash.ties_table_name(runner.node.name, output))


def _append_result(crucible: Crucible, place: Place, unique_key: Sequence[str] = ()) -> None:
    """Append the result's rows to the target table as they are, replacing the rows whose
    `unique_key` they share. Off DuckDB they are loaded into a helper table beside it first,
    then moved in one transaction, text keys matched by their bytes (on DuckDB too, whatever
    collation the table's column keeps)."""
    query = f"SELECT * FROM {RESULT_TABLE}"
    if place.adapter_type == "duckdb" and not unique_key:
        Ferry().load_from_duckdb(crucible.db_path, place.config, query, place.object, mode="append")
        return
    schema = target_ddl.stored_name(place.adapter_type, place.schema)
    helper = helper_name(target_ddl.stored_name(place.adapter_type, place.name), NEW_SUFFIX)
    try:
        Ferry().load_from_duckdb(crucible.db_path, place.config, query, naming.sling_object(schema, helper))
        target_merges.append_helper(place.config, schema, target_ddl.stored_name(place.adapter_type, place.name),
                                    helper, unique_key)
    except BaseException:
        drop_target_helpers(place.config, place.object, (NEW_SUFFIX,))
        raise


def columns_unchanged(runner: WendModelRunner, crucible: Crucible, inputs: list[Input], sql: str,
                      plan: Incremental, place: Place) -> bool:
    """With no new rows: fail when the model's columns differ from the kept ones. The model's
    SQL is read over empty tables with the inputs' columns; false when those cannot tell
    (the SQL fails on them), leaving only the increment's empty table in the crucible."""
    context = runner.context
    con = crucible.conn
    increment = cache_name(context, plan.input)
    made = []
    try:
        for item in inputs:
            cache = cache_name(context, item)
            if target_ddl.relation_kind(con, "duckdb", "main", cache) is None:
                config = context.output(item.location)
                columns = target_ddl.source_columns(config, relation=item.sql(str(config.get("type"))))
                target_ddl.empty_table(con, "duckdb", "main", cache, columns)
                made.append(cache)
        names = target_ddl.column_names(con, sql)
    except Exception as exc:
        logger.debug("WEND [%s]: the model's columns over empty inputs: %s", runner.node.name, exc)
        for cache in made:
            if cache != increment:
                con.execute(f"DROP TABLE {duck(cache)}")
        if increment not in made:
            config = context.output(plan.input.location)
            target_ddl.empty_table(con, "duckdb", "main", increment, target_ddl.source_columns(
                config, relation=plan.input.sql(str(config.get("type")))))
        return False
    _check_columns(runner, plan, place, names)
    return True


def _check_columns(runner: WendModelRunner, plan: Incremental, place: Place, names: list[str]) -> None:
    stash = runner.context.get_stash()
    try:
        kept = [row[0] for row in stash.execute(f"DESCRIBE {duck(plan.table)}").fetchall()]
    finally:
        stash.close_and_release()
    change = column_change(place.relation, kept, names, fold=True)
    if change:
        raise RuntimeError(change)


def _check_increment(runner: WendModelRunner, crucible: Crucible, plan: Incremental, place: Place,
                     names: list[str]) -> None:
    """Fail before anything is written when the kept result cannot take the new rows."""
    _check_columns(runner, plan, place, names)
    stash = runner.context.get_stash()
    stash.conn.execute(f"ATTACH '{sql_text(crucible.db_path)}' AS wend_crucible (READ_ONLY)")
    try:
        stash.conn.begin()
        stash.conn.execute(f"INSERT INTO {duck(plan.table)} BY NAME SELECT * FROM wend_crucible.main.{RESULT_TABLE}")
    except Exception as exc:
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise RuntimeError(
            f"the new rows of incremental {place.relation} do not fit its earlier ones ({reason});"
            " nothing was written: rebuild it with --full-refresh"
        ) from exc
    finally:
        target_ddl.rollback(stash.conn)
        stash.conn.execute("DETACH wend_crucible")
        stash.close_and_release()


def _watermark(stash: Stash, table: str, key: str) -> tuple[Any, str]:
    """The newest `key` value kept in the stash, and the column type it is written as."""
    column = quote_id(key, "duckdb")
    table = duck(table)
    kind = stash.execute_fetchone(f"SELECT typeof(MAX({column})) FROM {table}")
    text = bool(kind) and str(kind[0]) == "VARCHAR"
    column = _in_order(column, text)
    if kind and "TIME ZONE" in str(kind[0]).upper():
        # A moment in time: written as UTC text with its offset, which the source parses.
        row = stash.execute_fetchone(
            f"SELECT strftime(timezone('UTC', MAX({column})), '%Y-%m-%d %H:%M:%S.%f') || '+00:00' FROM {table}"
        )
        return (row[0] if row else None), "moment"
    row = stash.execute_fetchone(f"SELECT MAX({column}) FROM {table}")
    value = row[0] if row else None
    return value, _VARCHAR if text and isinstance(value, str) else _column_type(value)


def key_order(key: str, dialect: str, columns: Mapping[str, SourceColumn]) -> ByteOrder:
    """How the source orders the text key's column by its bytes, by the source's catalogue."""
    found = [column for name, column in columns.items() if name.casefold() == key.casefold()]
    return byte_order(dialect, found[0] if len(found) == 1 else None)


def _in_order(column: str, text: bool) -> str:
    """A DuckDB column as the watermark orders it: text by its bytes, also when the column keeps
    the collation of a DuckDB source."""
    return f'{column} COLLATE "binary"' if text else column


def _holds_text(conn: Any, table: str, key: str) -> bool:
    row = conn.execute("SELECT data_type FROM information_schema.columns WHERE table_name = ?"
                       " AND lower(column_name) = lower(?)", [table, key]).fetchone()
    return bool(row) and str(row[0]) == "VARCHAR"  # as a collation leaves it


def _column_type(value: Any) -> str:
    if isinstance(value, datetime.datetime):
        return "timestamp"
    if isinstance(value, datetime.date):
        return "date"
    if isinstance(value, bool):
        return "text"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, (float, decimal.Decimal)):
        return "decimal"
    return "text"


def comparable(value: Any) -> bool:
    """False for a NaN or infinite number, which no source orders as DuckDB does."""
    if isinstance(value, decimal.Decimal):
        return value.is_finite()
    if isinstance(value, float):
        return math.isfinite(value)
    return True


def column_change(relation: str, old: list[str], new: list[str], fold: bool) -> str | None:
    """The message for an incremental model whose columns changed; none when only their order did."""
    def key(name: str) -> str:
        return name.casefold() if fold else name

    added = [name for name in new if key(name) not in {key(o) for o in old}]
    gone = [name for name in old if key(name) not in {key(n) for n in new}]
    if not added and not gone:
        return None
    change = "; ".join(part for part in (
        f"new: {', '.join(added)}" if added else "", f"gone: {', '.join(gone)}" if gone else "") if part)
    return (f"the columns of incremental {relation} changed ({change}); nothing was written:"
            " rebuild it with --full-refresh")
