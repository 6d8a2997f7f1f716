"""The crucible path: every input is extracted into DuckDB (whole inputs into the shared stash,
once per run; inputs narrowed by pushed-down predicates into the model's own crucible), the
model's SQL runs in the crucible and Sling writes the result to the target."""

from __future__ import annotations

import logging
import re
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import sqlglot
from sqlglot import exp

from kiln.node_types import NodeType
from wend import interrupts
from wend.extraction import duckfile
from wend.extraction.carriage.columns import UncarriedType, carried_query
from wend.extraction.carriage.forms import LeftOut
from wend.extraction.ferry import Ferry
from wend.federation.crucible import Crucible
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT, OptimizedExtraction, optimize_extractions
from wend.federation.proven import PROVEN, ByteOrder, SourceColumn
from wend.federation.source_catalogue import read_columns
from wend.federation.stash import Stash
from wend.tasks import target_ddl
from wend.tasks.paths import incremental as increments
from wend.tasks.paths.place import (
    RESULT_TABLE, Input, Place, RunContext, cache_name, count_rows, duck, quote_id, sql_text, write_result,
)

if TYPE_CHECKING:
    from wend.tasks.paths.runner import WendModelRunner

logger = logging.getLogger(__name__)


def _shareable(context: RunContext, item: Input) -> bool:
    """Whole copies are shared through the stash only when their place is fixed for the run."""
    return item.kind != NodeType.Source or bool(context.feeds.get(item.source_name))


def build(runner: WendModelRunner, manifest: Any, inputs: list[Input], place: Place) -> str:
    context = runner.context
    stash = context.get_stash()
    ferry = Ferry()

    def cache_of(item: Input) -> str:
        return cache_name(context, item)

    sql = runner.render(manifest, lambda item: duck(cache_of(item)), "duckdb")
    sources = {cache_of(i): i for i in inputs if i.kind == NodeType.Source}
    extractions = optimize_extractions(sql, {name: name for name in sources})
    incremental = increments.plan_increment(runner, inputs, place)

    shared: list[str] = []
    left_out: dict[str, LeftOut] = {}  # of the tables extracted into the crucible
    if incremental and incremental.watermark is not None:
        # The increment first: with no new rows nothing else needs to move.
        inputs = [incremental.input] + [i for i in inputs if i is not incremental.input]
    with Crucible() as crucible:
        for item in inputs:
            cache = cache_of(item)
            source_config = context.output(item.location)
            dialect = ADAPTER_TO_SQLGLOT_DIALECT.get(str(source_config.get("type")), "duckdb")
            query = f"SELECT * FROM {item.sql(str(source_config.get('type')))}"
            extraction = extractions.get(cache)
            narrowed = bool(extraction and (extraction.predicates or extraction.limit is not None))
            columns: dict[str, SourceColumn] = {}
            if extraction is not None:
                # Names quoted for DuckDB's SQL, which the query is translated from.
                columns = _catalogue(context, extraction, source_config, item, dialect)
                query = extraction.build_query(duck(item.schema) if item.schema else "", duck(item.identifier),
                                               dialect, columns)
            if incremental and incremental.input is item and incremental.watermark is not None:
                if incremental.text_key:
                    incremental.order = increments.key_order(incremental.key, dialect, columns or _columns_of(
                        context, source_config, item))
                query = incremental.narrow(query, source_config, dialect)
                increment = extract(
                    ferry, crucible, source_config, query, cache, item, left_out, keep_empty=False,
                )
                if incremental.order is not ByteOrder.NONE:
                    increments.check_arrived_keys(runner, crucible, incremental, cache)
                if increment and (incremental.coarse(source_config) or incremental.text_key):
                    increment = incremental.keep_past(crucible.conn, cache)
                context.rows_extracted += increment
                if increment and incremental.unique_key:
                    increment = increments.without_known_ties(runner, crucible, incremental, cache)
                if not increment and cache not in left_out:
                    # Nothing to write, but the model's columns must still fit the kept ones.
                    if increments.columns_unchanged(runner, crucible, inputs, sql, incremental, place):
                        return f"incremental {place.relation} (+0 rows)"
                    # The empty inputs could not tell: the model runs on the real ones.
                continue
            if not narrowed and _shareable(context, item):
                shared.append(cache)
                if cache not in context.extracted:
                    stash.drop_table(cache)
                    context.rows_extracted += extract(
                        ferry, stash, source_config, query, cache, item, context.left_out,
                    )
                    context.extracted.add(cache)
            else:
                context.rows_extracted += extract(ferry, crucible, source_config, query, cache, item, left_out)

        con = crucible.conn
        if shared:  # the stash's file is attached here, so its own connection lets go of it
            stash.close_and_release()
            con.execute(f"ATTACH '{sql_text(stash.kept_path())}' AS wend_stash (READ_ONLY)")
        # Each input as the model reads it: a column left out raises its refusal when read.
        home = con.execute("SELECT current_database()").fetchone()[0]
        held = {cache: (f"wend_stash.main.{duck(cache)}", context.left_out.get(cache)) for cache in shared}
        for cache, columns in left_out.items():
            held.setdefault(cache, (f"{quote_id(home, 'duckdb')}.main.{duck(cache)}", columns))
        _define_inputs(con, held)
        _refuse_reading_left_out(con, sql, held)
        try:
            rows = crucible.create_result_table(sql, RESULT_TABLE)
        except Exception as exc:
            interrupts.reraise_stop(exc)
            _refuse_left_out(exc, con, sql, held)
            # DuckDB names the cached copies the SQL ran on: the message names the inputs.
            raise RuntimeError(_as_written(str(exc), {cache_of(i): _written(i) for i in inputs})) from exc
        if incremental and incremental.unique_key and incremental.watermark is None:
            increments.arrived_at_newest(runner, con, incremental)
        for cache in held:
            con.execute(f"DROP VIEW temp.{duck(cache)}")
        if shared:
            con.execute("DETACH wend_stash")
        columns = [(row[0], row[1]) for row in con.execute(f"DESCRIBE {RESULT_TABLE}").fetchall()]

        if incremental:
            increments.check_key_columns(runner.node, [name for name, _ in columns])
            crucible.close_and_release()
            increments.check_result_keys(runner, crucible, incremental, columns)
            return increments.write_incremental(runner, crucible, incremental, place, rows, columns)
        with duckfile.holding(crucible.db_path, con):
            write_result(crucible, place, rows, columns)
    return f"table {place.relation} ({rows} rows)"


def _written(item: Input) -> str:
    """An input as the model's SQL names it."""
    if item.kind == NodeType.Source:
        return f"source('{item.source_name}', '{item.name}')"
    return f"ref('{item.name}')"


def _as_written(text: str, names: Mapping[str, str]) -> str:
    """An error's text with the cached tables' names given as the model's SQL wrote them."""
    for cache in sorted(names, key=len, reverse=True):
        text = re.sub(rf"(?<![\w$]){re.escape(cache)}(?![\w$])", lambda _, shown=names[cache]: shown, text)
    return text


def _catalogue(context: RunContext, extraction: OptimizedExtraction, source_config: Mapping[str, Any],
               item: Input, dialect: str) -> dict[str, SourceColumn]:
    """The source table's columns as its catalogue reports them, read only when the extraction has
    conditions that an engine with proven shapes may take, and once per run."""
    if not extraction.predicates or dialect not in PROVEN:
        return {}
    return _columns_of(context, source_config, item)


def _columns_of(context: RunContext, source_config: Mapping[str, Any], item: Input) -> dict[str, SourceColumn]:
    """The source table's columns as its catalogue reports them, read once per run."""
    key = (item.location, item.schema, item.identifier)
    if key not in context.catalogues:
        context.catalogues[key] = read_columns(source_config, item.schema, item.identifier)
    return context.catalogues[key]


def extract(ferry: Ferry, holder: Stash | Crucible, source_config: Mapping[str, Any], query: str,
            table: str, item: Input, left_out: dict[str, LeftOut], keep_empty: bool = True) -> int:
    """Extract `query` into `table` of the holder's DuckDB file; the rows it holds afterwards.

    Columns whose types or values cannot arrive are left out of the table; `left_out` keeps
    them by table. Sling writes no table for an empty result: then the table is made empty
    with the source's columns, unless `keep_empty` is false.
    """
    left_out.pop(table, None)
    with duckfile.holding(holder.db_path, holder.conn):
        columns = ferry.extract_to_duckdb(source_config, holder.db_path, query, duck(table), True).get("left_out")
    if columns is not None:
        left_out[table] = columns
    if target_ddl.relation_kind(holder.conn, "duckdb", "main", table) == "TABLE":
        return count_rows(holder.conn, duck(table))
    if keep_empty:
        relation = item.sql(str(source_config.get("type")))
        try:
            columns = target_ddl.source_columns(source_config, relation=relation)
        except UncarriedType as exc:
            left_out[table] = LeftOut(exc.refused, tuple((name, "") for name in exc.columns))
            select = carried_query(str(source_config.get("type")), exc.carried, f"SELECT * FROM {relation}")
            columns = target_ddl.source_columns(source_config, query=select)
        target_ddl.empty_table(holder.conn, "duckdb", "main", table, columns)
    return 0


def _as_read(table: str, columns: LeftOut | None, omitted: frozenset[str] = frozenset()) -> str:
    """The query a model reads an extracted table through: each column left out stands in its
    place as a one-row subquery raising its refusal, which DuckDB evaluates (once, whatever the
    rows) when the model reads that column's values, and drops from the plan otherwise. It keeps
    the type the column would have had (text where none would hold it), so that the model is
    bound as over the real column. The columns in `omitted` are not there at all."""
    if columns is None:
        return f"SELECT * FROM {table}"
    listed = []
    for name, kind in columns.columns:
        if name in omitted:
            continue
        if name in columns.refused:
            refusal = exp.Literal.string(columns.refused[name]).sql(dialect="duckdb")
            listed.append(f"CAST((SELECT error({refusal})) AS {kind or 'VARCHAR'}) AS {quote_id(name, 'duckdb')}")
        else:
            listed.append(quote_id(name, "duckdb"))
    return f"SELECT {', '.join(listed)} FROM {table}"


def _define_inputs(con: Any, held: Mapping[str, tuple[str, LeftOut | None]],
                   omitted: frozenset[tuple[str, str]] = frozenset()) -> None:
    """The views the model reads its inputs through, without the (input, column) pairs `omitted`."""
    for cache, (table, columns) in held.items():
        names = frozenset(name for owner, name in omitted if owner == cache)
        con.execute(f"CREATE OR REPLACE TEMP VIEW {duck(cache)} AS {_as_read(table, columns, names)}")


def _result_columns(con: Any, sql: str) -> list[tuple] | None:
    """The model's result columns as DuckDB binds it (nothing runs); None when it cannot."""
    try:
        return con.execute(f"DESCRIBE SELECT * FROM (\n{sql}\n)").fetchall()
    except Exception as exc:
        interrupts.reraise_stop(exc)
        return None


def _column_names(sql: str) -> set[str] | None:
    """The lower-case names the SQL uses as columns, those it only leaves out of a star
    (`* EXCLUDE (...)`) aside; None when it does not parse."""
    try:
        parsed = sqlglot.parse_one(sql, read="duckdb")
    except Exception:
        return None
    return {column.name.lower() for column in parsed.find_all(exp.Column)
            if not (column.arg_key == "except_" and isinstance(column.parent, exp.Star))}


def _refuse_reading_left_out(con: Any, sql: str, held: Mapping[str, tuple[str, LeftOut | None]]) -> None:
    """Before the model runs, raise the refusal of a left-out column that it reads other than by
    its values (which raise it when read): by name (its type, in `typeof`, or a plan with no
    row) or through a star into its result, whatever rows arrive. The model reads a column
    when, without it, it binds no more (where it names it other than in `EXCLUDE`) or binds
    to other result columns."""
    refusals = {(cache, name): message for cache, (_, columns) in held.items() if columns
                for name, message in columns.refused.items()}
    if not refusals:
        return
    seen = _result_columns(con, sql)
    if seen is None:  # it fails over the stand-ins too, and the run says why
        return
    names = _column_names(sql)

    def reads(omitted: frozenset[tuple[str, str]]) -> bool:
        _define_inputs(con, held, omitted)
        try:
            bound = _result_columns(con, sql)
        finally:
            _define_inputs(con, held)
        if bound is not None:
            return bound != seen
        return names is None or any(name.lower() in names for _, name in omitted)

    if not reads(frozenset(refusals)):
        return
    read = next((pair for pair in refusals if reads(frozenset({pair}))), next(iter(refusals)))
    raise RuntimeError(refusals[read])


def _refuse_left_out(exc: Exception, con: Any, sql: str, held: Mapping[str, tuple[str, LeftOut | None]]) -> None:
    """Raise the refusal of a column left out of an extracted table that the model's SQL reads,
    in place of DuckDB's error: the refusal DuckDB raised, or, where the model failed to bind
    over the column's stand-in (its type unknown), the column that the SQL cannot do without."""
    text = str(exc)
    refusals = {name: message for _, columns in held.values() if columns for name, message in columns.refused.items()}
    for message in refusals.values():
        if message in text:
            raise RuntimeError(message) from None
    if not refusals:
        return
    try:
        for cache, (table, columns) in held.items():
            if columns:
                con.execute(f"CREATE OR REPLACE TEMP VIEW {duck(cache)} AS SELECT * FROM {table}")
        con.execute(f"EXPLAIN {sql}")
    except Exception as without:  # DuckDB names a column it cannot find as "name"
        interrupts.reraise_stop(without)
        for name, message in refusals.items():
            if f'"{name}"' in str(without):
                raise RuntimeError(message) from None
