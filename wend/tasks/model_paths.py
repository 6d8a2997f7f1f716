"""Stands in for the product's execution of models, kept to what wend's run task needs: each
model runs on the path that model resolution gives it.

- pushdown (default or other target): the model's SQL runs as a table or view on its target;
- Sling direct: the model's SQL runs on its one remote input and Sling writes the rows;
- crucible: every input is extracted into DuckDB (whole inputs into the shared stash, once per
  run; inputs narrowed by pushed-down predicates into the model's own crucible), the model's
  SQL runs in the crucible and Sling writes the result to the target. An incremental model
  keeps its result in the stash and extracts only rows past its watermark (with unique_key,
  the rows at it too, merged on the key); new rows are compared with the kept ones in DuckDB's
  types, and a target that no longer holds the kept rows is built whole again.
"""

from __future__ import annotations

import datetime
import decimal
import logging
import math
import re
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from kiln import interrupts
from kiln.adapters import connect
from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.node_types import NodeType
from kiln.parser import render_model
from kiln.task.base import BaseRunner
from wend.config.homing import ExecutionPath, ResolvedModel
from wend.config.ledger import target_location
from wend.extraction.carriage.columns import UncarriedType, carried_query
from wend.extraction.crest import TIMESTAMP_TYPES, format_watermark
from wend.extraction.helper_names import NEW_SUFFIX, drop_target_helpers, helper_name
from wend.extraction.ferry import Ferry
from wend.extraction.masking import mask_secrets, secrets_of
from wend.federation.crucible import Crucible
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT, OptimizedExtraction, optimize_extractions
from wend.federation.proven import PROVEN, SourceColumn
from wend.federation.source_catalogue import read_columns
from wend.federation.stash import Stash
from wend.federation import names as naming
from wend.federation import target_sql
from wend.federation.query_text import embeddable
from wend.tasks.docs import _get_output_config

logger = logging.getLogger(__name__)

RESULT_TABLE = "__result__"
ARRIVED_TABLE = "__arrived__"  # the increment as the source gave it
_FLOAT_TYPES = ("FLOAT", "DOUBLE", "REAL", "FLOAT4", "FLOAT8")
_UNTRAVELLED_ADVICE = "nothing was written: choose another incremental_key or mend the value, then use --full-refresh"
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")  # a column named by a config
# A moment as SQLite writes it out, to the second.
_SECONDS = "'%Y-%m-%d %H:%M:%S'"


@dataclass
class Input:
    """One direct input of a model: where it lives and what it is called there."""

    unique_id: str
    kind: NodeType
    name: str  # model or seed name; table name of a source
    location: str  # output name
    schema: str  # the schema and the table as the database holds them
    identifier: str
    source_name: str = ""

    def sql(self, adapter_type: str) -> str:
        """The input as statements of its engine name it."""
        return naming.sql_relation(adapter_type, self.schema, self.identifier)


@dataclass
class RunContext:
    """What every model runner of one run shares."""

    profiles: Mapping[str, Any] = field(repr=False)
    default_target: str
    resolved: Mapping[str, ResolvedModel]
    feeds: Mapping[str, str]
    project_dir: str
    full_refresh: bool = False
    stash: Stash | None = None
    extracted: set[str] = field(default_factory=set)  # stash tables filled in this run
    rows_extracted: int = 0
    # Columns left out of extracted tables (types no target holds), by table: each one's refusal.
    left_out: dict[str, dict[str, str]] = field(default_factory=dict)

    def output(self, name: str) -> Mapping[str, Any]:
        config = _get_output_config(name, self.profiles)
        if config is None:
            raise RuntimeError(f"Output '{name}' not found in profiles.yml")
        return config

    def get_stash(self) -> Stash:
        if self.stash is None:
            self.stash = Stash(self.project_dir)
            self.stash.ensure_created()
        return self.stash


def output_schema(config: Mapping[str, Any]) -> str:
    """The schema a relation takes on an output: its "schema", else its "database"."""
    if config.get("type") in ("sqlite", "duckdb"):
        return str(config.get("schema") or "main")
    return str(config.get("schema") or config.get("database") or "")


def schema_on(node: Any, location: str, default_target: str, config: Mapping[str, Any]) -> str:
    """The schema a node is placed in on the output `location`, whose config is `config`: the
    node's own schema on the default target, else the output's."""
    if location == default_target and node.schema:
        return node.schema
    return output_schema(config)


def _quote_id(name: str, adapter_type: str) -> str:
    return target_sql.quoted(adapter_type, "", name)


def _stored(config: Mapping[str, Any], name: str) -> str:
    return naming.stored_name(str(config.get("type")), name)


def _duck(name: str) -> str:
    """A table of the crucible or the stash, as DuckDB statements name it."""
    return naming.sql_name("duckdb", name)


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


class WendModelRunner(BaseRunner):
    """Builds one model on the path that model resolution gave it."""

    context: RunContext

    def set_run_context(self, context: RunContext) -> None:
        self.context = context

    # --- inputs and names -------------------------------------------------------------------

    def _resolution(self) -> ResolvedModel:
        return self.context.resolved[self.node.unique_id]

    def _target_of(self, uid: str, manifest: Any) -> str:
        resolved = self.context.resolved.get(uid)
        return resolved.target if resolved else self.context.default_target

    def _inputs(self, manifest: Any) -> list[Input]:
        inputs = []
        for uid in dict.fromkeys(self.node.depends_on.nodes):
            if uid in manifest.sources:
                src = manifest.sources[uid]
                location = self.context.feeds.get(src.source_name) or self._resolution().target
                config = self.context.output(location)
                schema = naming.unwrapped(src.schema) if src.schema else _stored(config, output_schema(config))
                inputs.append(Input(uid, NodeType.Source, src.name, location, schema,
                                    naming.unwrapped(src.identifier or src.name), src.source_name))
            elif uid in manifest.nodes:
                node = manifest.nodes[uid]
                if node.resource_type == NodeType.Seed:
                    location = self.context.default_target
                else:
                    location = self._target_of(uid, manifest)
                config = self.context.output(location)
                inputs.append(Input(uid, node.resource_type, node.name, location,
                                    _stored(config, self._schema_on(node, location)), _stored(config, node.name)))
        return inputs

    def _schema_on(self, node: Any, location: str) -> str:
        return schema_on(node, location, self.context.default_target, self.context.output(location))

    def _render(self, manifest: Any, name_of, adapter_type: str) -> str:
        """The model's SQL with its inputs named by `name_of`, fit to be wrapped in statements of
        the engine of `adapter_type`, which runs it."""
        by_ref = {}
        by_source = {}
        for item in self._inputs(manifest):
            if item.kind == NodeType.Source:
                by_source[(item.source_name, item.name)] = name_of(item)
            else:
                by_ref[item.name] = name_of(item)
        sql = render_model(
            self.node.raw_code,
            ref=lambda name: by_ref[name],
            source=lambda source_name, table: by_source[(source_name, table)],
            where=self.node.original_file_path or self.node.name,
        )
        return embeddable(sql, adapter_type)

    # --- running ----------------------------------------------------------------------------

    def execute(self, model: Any, manifest: Any) -> RunResult:
        started = time.time()
        resolved = self._resolution()
        target = resolved.target
        path = resolved.execution_path
        inputs = self._inputs(manifest)
        foreign = [item for item in inputs if item.location != target]
        materialized = self.node.config.materialized
        if path == ExecutionPath.SLING_DIRECT and (len(inputs) > 1 or materialized == "incremental"):
            # The remote input's database does not hold the model's other inputs; an
            # incremental model keeps its result in the stash.
            path = ExecutionPath.CRUCIBLE
        elif path in (ExecutionPath.DEFAULT_PUSHDOWN, ExecutionPath.NON_DEFAULT_PUSHDOWN) and foreign:
            # A seed on the default target read by a model built elsewhere.
            path = ExecutionPath.SLING_DIRECT if len(inputs) == 1 and materialized != "incremental" else ExecutionPath.CRUCIBLE
        extracted_before = self.context.rows_extracted
        try:
            target_config = self.context.output(target)
            place = _Place(target_config, self._schema_on(self.node, target), self.node.name)
            target_sql.sweep_helpers(target_config, place.schema)
            if materialized == "view" and path in (ExecutionPath.CRUCIBLE, ExecutionPath.SLING_DIRECT):
                raise RuntimeError(
                    f"a view cannot read inputs on other outputs ({', '.join(sorted({i.location for i in foreign}))});"
                    " materialize it as a table"
                )
            if path == ExecutionPath.CRUCIBLE:
                message = self._crucible(manifest, inputs, place)
            elif path == ExecutionPath.SLING_DIRECT:
                message = self._direct(manifest, foreign[0], place)
            else:
                message = self._pushdown(manifest, place, materialized)
        except Exception as exc:
            interrupts.reraise_stop(exc)  # DuckDB reports a signal as its own error
            text = mask_secrets(str(exc), secrets_of(*self._configs(inputs, target)))
            logger.error("WEND [%s]: %s", self.node.name, text)
            return self._result(RunStatus.Error, started, text, failures=1)
        if path == ExecutionPath.CRUCIBLE:
            message += f", {self.context.rows_extracted - extracted_before} source rows extracted"
        return self._result(RunStatus.Success, started, f"{path.value}: {message}")

    def _configs(self, inputs: list[Input], target: str) -> list[Mapping[str, Any]]:
        names = {target, *(item.location for item in inputs)}
        configs = []
        for name in names:
            try:
                configs.append(self.context.output(name))
            except RuntimeError:
                pass
        return configs

    def _result(self, status: RunStatus, started: float, message: str, failures: int = 0) -> RunResult:
        return RunResult(
            status=status, thread_id=threading.current_thread().name,
            execution_time=time.time() - started, timing=[], message=message,
            node=self.node, adapter_response={}, failures=failures,
        )

    def _pushdown(self, manifest: Any, place: _Place, materialized: str) -> str:
        adapter_type = place.adapter_type
        sql = self._render(manifest, lambda item: item.sql(adapter_type), adapter_type)
        kind = "VIEW" if materialized == "view" else "TABLE"
        conn = connect(adapter_type, place.config)
        try:
            if materialized == "incremental":
                appended = self._append_in_place(conn, place, sql)
                if appended is not None:
                    return f"incremental {place.relation} (+{appended} rows)"
            target_sql.rebuild(conn, adapter_type, place.schema, place.name, sql, kind)
        finally:
            conn.close()
        return f"{kind.lower()} {place.relation}"

    def _append_in_place(self, conn: Any, place: _Place, sql: str) -> int | None:
        """Append the rows past the table's watermark; none when the table must be built whole."""
        key = self._incremental_key()
        if self.context.full_refresh or target_sql.relation_kind(conn, place.adapter_type, place.schema, place.name) != "TABLE":
            target_sql.rollback(conn)
            return None
        column = _quote_id(key, place.adapter_type)
        relation = place.sql
        names = target_sql.column_names(conn, sql)
        change = _column_change(place.relation, target_sql.column_names(conn, f"SELECT * FROM {relation}"), names,
                                fold=place.adapter_type != "postgres")
        if change:
            target_sql.rollback(conn)
            raise RuntimeError(change)
        newest = target_sql.run(conn, f"SELECT MAX({column}) FROM {relation}")
        if newest and not _comparable(newest[0][0]):
            target_sql.rollback(conn)
            raise RuntimeError(
                f"the incremental key {key} of model {self.node.name} keeps {newest[0][0]} as its newest value,"
                f" past which no row compares; {_UNTRAVELLED_ADVICE}"
            )
        unique_key = self._unique_key()
        if unique_key:
            # Rows at the newest key are read again: ties that came later are not lost.
            return target_sql.merge_in_place(conn, place.adapter_type, relation, sql, column,
                                             [_quote_id(name, place.adapter_type) for name in unique_key])
        listed = ", ".join(_quote_id(name, place.adapter_type) for name in names)
        cursor = conn.cursor()
        try:
            cursor.execute(
                f"INSERT INTO {relation} ({listed}) SELECT {listed} FROM ({sql}) wend_new "
                f"WHERE {column} > (SELECT MAX({column}) FROM {relation})"
                f" OR NOT EXISTS (SELECT 1 FROM {relation})"
            )
            count = cursor.fetchone()[0] if place.adapter_type == "duckdb" else cursor.rowcount
            conn.commit()
        finally:
            cursor.close()
        return max(count, 0)

    def _direct(self, manifest: Any, remote: Input, place: _Place) -> str:
        source_config = self.context.output(remote.location)
        source_type = str(source_config.get("type"))
        sql = self._render(manifest, lambda item: item.sql(source_type), source_type)
        target_sql.drop_view(place.config, place.schema, place.name)
        ferry = Ferry()
        ferry.extract_to_target(source_config, place.config, sql, place.object)
        if ferry.moved == 0:
            # Sling writes nothing for an empty result: the old rows must not stay.
            target_sql.empty_target_table(place.config, place.schema, place.name,
                                          target_sql.source_columns(source_config, query=sql))
            return f"table {place.relation} (0 rows)"
        return f"table {place.relation}" if ferry.moved is None else f"table {place.relation} ({ferry.moved} rows)"

    # --- crucible ---------------------------------------------------------------------------

    def _cache_name(self, item: Input) -> str:
        stash = self.context.get_stash()
        if item.kind == NodeType.Source:
            name = stash.source_table_name(item.source_name, item.name)
        else:
            # Not the model's kept result: that one stays as its own builds left it.
            name = stash.ref_table_name(item.name)
        return name

    def _shareable(self, item: Input) -> bool:
        """Whole copies are shared through the stash only when their place is fixed for the run."""
        return item.kind != NodeType.Source or bool(self.context.feeds.get(item.source_name))

    def _crucible(self, manifest: Any, inputs: list[Input], place: _Place) -> str:
        stash = self.context.get_stash()
        ferry = Ferry()
        sql = self._render(manifest, lambda item: _duck(self._cache_name(item)), "duckdb")
        sources = {self._cache_name(i): i for i in inputs if i.kind == NodeType.Source}
        extractions = optimize_extractions(sql, {name: name for name in sources})
        incremental = self._incremental_plan(inputs, place)

        shared: list[str] = []
        if incremental and incremental.watermark is not None:
            # The increment first: with no new rows nothing else needs to move.
            inputs = [incremental.input] + [i for i in inputs if i is not incremental.input]
        with Crucible() as crucible:
            for item in inputs:
                cache = self._cache_name(item)
                source_config = self.context.output(item.location)
                dialect = ADAPTER_TO_SQLGLOT_DIALECT.get(str(source_config.get("type")), "duckdb")
                query = f"SELECT * FROM {item.sql(str(source_config.get('type')))}"
                extraction = extractions.get(cache)
                narrowed = bool(extraction and (extraction.predicates or extraction.limit is not None))
                if extraction is not None:
                    # Names quoted for DuckDB's SQL, which the query is translated from.
                    query = extraction.build_query(_duck(item.schema) if item.schema else "", _duck(item.identifier), dialect,
                                                   _catalogue(extraction, source_config, item, dialect))
                if incremental and incremental.input is item and incremental.watermark is not None:
                    query = incremental.narrow(query, source_config)
                    increment = _extract(
                        ferry, crucible, source_config, query, cache, item, self.context.left_out, keep_empty=False,
                    )
                    self._check_arrived_keys(crucible, incremental, cache)
                    if increment and incremental.coarse(source_config):
                        increment = incremental.keep_past(crucible.conn, cache)
                    self.context.rows_extracted += increment
                    if increment and incremental.unique_key:
                        increment = self._without_known_ties(crucible, incremental, cache)
                    if not increment:
                        # Nothing to write, but the model's columns must still fit the kept ones.
                        if self._columns_unchanged(crucible, inputs, sql, incremental, place):
                            return f"incremental {place.relation} (+0 rows)"
                        # The empty inputs could not tell: the model runs on the real ones.
                    continue
                if not narrowed and self._shareable(item):
                    shared.append(cache)
                    if cache not in self.context.extracted:
                        stash.drop_table(cache)
                        self.context.rows_extracted += _extract(
                            ferry, stash, source_config, query, cache, item, self.context.left_out,
                        )
                        self.context.extracted.add(cache)
                else:
                    self.context.rows_extracted += _extract(
                        ferry, crucible, source_config, query, cache, item, self.context.left_out,
                    )

            stash.close_and_release()
            con = crucible.conn
            con.execute(f"ATTACH '{_sql_text(stash.db_path)}' AS wend_stash (READ_ONLY)")
            for cache in shared:
                con.execute(f"CREATE TEMP VIEW {_duck(cache)} AS SELECT * FROM wend_stash.main.{_duck(cache)}")
            try:
                rows = crucible.create_result_table(sql, RESULT_TABLE)
            except Exception as exc:
                interrupts.reraise_stop(exc)
                _refuse_left_out(exc, [self.context.left_out.get(self._cache_name(item), {}) for item in inputs])
                # DuckDB names the cached copies the SQL ran on: the message names the inputs.
                raise RuntimeError(_as_written(str(exc), {self._cache_name(i): _written(i) for i in inputs})) from exc
            if incremental and incremental.unique_key and incremental.watermark is None:
                self._arrived_at_newest(con, incremental)
            for cache in shared:
                con.execute(f"DROP VIEW temp.{_duck(cache)}")
            con.execute("DETACH wend_stash")
            columns = [(row[0], row[1]) for row in con.execute(f"DESCRIBE {RESULT_TABLE}").fetchall()]
            crucible.close_and_release()

            if incremental:
                self._check_result_keys(crucible, incremental, columns)
                return self._write_incremental(crucible, incremental, place, rows, columns)
            self._write_result(crucible, place, rows, columns)
        return f"table {place.relation} ({rows} rows)"

    def _write_result(self, crucible: Crucible, place: _Place, rows: int, columns, **load: Any) -> None:
        """Write the crucible's result to the target; an empty result empties the table."""
        if not rows:
            target_sql.empty_target_table(place.config, place.schema, place.name, columns)
            return
        if not load:
            target_sql.drop_view(place.config, place.schema, place.name)
        Ferry().load_from_duckdb(crucible.db_path, place.config, f"SELECT * FROM {RESULT_TABLE}", place.object, **load)

    def _incremental_key(self) -> str:
        key = self.node.config.get("incremental_key")
        if not key or not _IDENTIFIER.match(str(key)):
            raise RuntimeError("an incremental model needs config incremental_key, a column name")
        return str(key)

    def _unique_key(self) -> list[str]:
        unique_key = self.node.config.get("unique_key")
        keys = [unique_key] if isinstance(unique_key, str) else list(unique_key or [])
        for key in keys:
            if not isinstance(key, str) or not _IDENTIFIER.match(key):
                raise RuntimeError("config unique_key of an incremental model must name columns")
        return keys

    def _incremental_plan(self, inputs: list[Input], place: _Place) -> _Incremental | None:
        config = self.node.config
        if config.materialized != "incremental":
            return None
        key = self._incremental_key()
        wanted = config.get("incremental_source")
        candidates = [i for i in inputs if i.kind == NodeType.Source
                      and (not wanted or f"{i.source_name}.{i.name}" == wanted)]
        if len(candidates) != 1:
            raise RuntimeError("an incremental model needs config incremental_source naming one of its sources")
        stash = self.context.get_stash()
        table, kept = stash.kept_result(self.node.name, self._resolution().target, target_location(place.config))
        watermark, column_type = None, "text"
        if (
            not self.context.full_refresh
            and kept
            and target_sql.table_exists(place.config, place.schema, place.name)
            and self._in_step(stash, table, place)
        ):
            watermark, column_type = _watermark(stash, table, key)
            if not _comparable(watermark):
                raise RuntimeError(
                    f"the incremental key {key} of model {self.node.name} keeps {watermark} as its newest value,"
                    f" which no source compares exactly; {_UNTRAVELLED_ADVICE}"
                )
        stash.close_and_release()
        return _Incremental(candidates[0], key, watermark, column_type, self._unique_key(), table,
                            target_location(place.config))

    def _in_step(self, stash: Stash, table: str, place: _Place) -> bool:
        """Whether the target holds the rows that the cache kept of its last build; a target that
        was restored, or another one under the same name, is built whole again."""
        kept = int(stash.execute_fetchone(f"SELECT COUNT(*) FROM {_duck(table)}")[0])
        held = target_sql.row_count(place.config, place.schema, place.name)
        if held != kept:
            logger.warning("WEND [%s]: %s holds %s rows where its last build left %s; it is built whole again",
                           self.node.name, place.relation, held, kept)
        return held == kept

    def _check_arrived_keys(self, crucible: Crucible, plan: _Incremental, table: str) -> None:
        """Fail when rows past the watermark arrived without their key: the source selected them
        by a value (such as NaN) that the copy lost, so every build would take them again."""
        con = crucible.conn
        if target_sql.relation_kind(con, "duckdb", "main", table) is None:
            return
        column = _quote_id(plan.key, "duckdb")
        lost = _count(con, f"{_duck(table)} WHERE {column} IS NULL")
        if lost:
            raise RuntimeError(
                f"the incremental key {plan.key} of model {self.node.name}: {lost} source row(s) past its watermark"
                f" arrived without their key value (a value such as NaN that cannot travel), so every build would"
                f" take them again; {_UNTRAVELLED_ADVICE}"
            )

    def _check_result_keys(self, crucible: Crucible, plan: _Incremental, columns) -> None:
        """Fail when the result holds a NaN or infinite key, which would become a watermark that
        no source compares exactly."""
        kinds = {str(name).casefold(): str(kind).upper() for name, kind in columns}
        if kinds.get(plan.key.casefold()) not in _FLOAT_TYPES:
            return
        column = _quote_id(plan.key, "duckdb")
        odd = _count(crucible.conn, f"{RESULT_TABLE} WHERE NOT isfinite({column})")
        crucible.close_and_release()
        if odd:
            raise RuntimeError(
                f"the incremental key {plan.key} of model {self.node.name} holds {odd} NaN or infinite value(s),"
                f" which no source compares exactly as a watermark; {_UNTRAVELLED_ADVICE}"
            )

    def _write_incremental(self, crucible: Crucible, plan: _Incremental, place: _Place, rows: int, columns) -> str:
        first = plan.watermark is None
        names = [column for column, _ in columns]
        if not first:
            self._check_increment(crucible, plan, place, names)
            rows = self._fresh_rows(crucible, plan, names)
        if first:
            self._write_result(crucible, place, rows, columns)
        elif rows and plan.unique_key:
            self._write_result(crucible, place, rows, columns, mode="incremental", primary_key=plan.unique_key)
        elif rows:
            self._append_result(crucible, place)
        # The stash follows the target only once the target has the rows.
        stash = self.context.get_stash()
        stash.conn.execute(f"ATTACH '{_sql_text(crucible.db_path)}' AS wend_crucible (READ_ONLY)")
        try:
            stash.save_model_result(self.node.name, f"SELECT * FROM wend_crucible.main.{RESULT_TABLE}",
                                    append=not first, output=self._resolution().target, location=plan.location,
                                    merge_keys=plan.unique_key)
            if plan.unique_key:
                self._keep_ties(stash, plan)
        finally:
            stash.conn.execute("DETACH wend_crucible")
            stash.close_and_release()
        return f"incremental {place.relation} (+{rows} rows)"

    def _without_known_ties(self, crucible: Crucible, plan: _Incremental, cache: str) -> int:
        """Drop from the increment the rows at the watermark that the last build read as they are
        now: with nothing else new, nothing else moves. The increment as it arrived is kept for
        the next build's ties. The rows left."""
        con = crucible.conn
        con.execute(f"CREATE TABLE {ARRIVED_TABLE} AS SELECT * FROM {_duck(cache)}")
        stash = self.context.get_stash()
        ties = stash.ties_table_name(self.node.name, self._resolution().target)
        known = ties in stash.list_tables()
        stash.close_and_release()
        if known:
            con.execute(f"ATTACH '{_sql_text(stash.db_path)}' AS wend_stash (READ_ONLY)")
            try:
                con.execute(f"CREATE TABLE wend_unknown AS SELECT * FROM {_duck(cache)}"
                            f" EXCEPT ALL SELECT * FROM wend_stash.main.{_duck(ties)}")
                con.execute(f"DROP TABLE {_duck(cache)}")
                con.execute(f"ALTER TABLE wend_unknown RENAME TO {_duck(cache)}")
            except Exception as exc:  # the source's columns changed: every row goes on
                interrupts.reraise_stop(exc)
                logger.debug("WEND [%s]: the rows at the watermark are read again: %s", self.node.name, exc)
            finally:
                con.execute("DETACH wend_stash")
        return _count(con, _duck(cache))

    def _fresh_rows(self, crucible: Crucible, plan: _Incremental, names: list[str]) -> int:
        """Keep in the result only the rows to write, compared with the kept rows in DuckDB's
        types: with unique_key the rows not kept as they are, else the rows past the newest
        key. The rows left."""
        self.context.get_stash().close_and_release()
        con = crucible.conn
        con.execute(f"ATTACH '{_sql_text(self.context.get_stash().db_path)}' AS wend_stash (READ_ONLY)")
        kept = f"wend_stash.main.{_duck(plan.table)}"
        try:
            if plan.unique_key:
                listed = ", ".join(_quote_id(name, "duckdb") for name in names)
                con.execute(f"CREATE TABLE wend_fresh AS SELECT {listed} FROM {RESULT_TABLE}"
                            f" EXCEPT ALL SELECT {listed} FROM {kept}")
                con.execute(f"DROP TABLE {RESULT_TABLE}")
                con.execute(f"ALTER TABLE wend_fresh RENAME TO {RESULT_TABLE}")
            else:
                column = _quote_id(plan.key, "duckdb")
                con.execute(f"DELETE FROM {RESULT_TABLE} WHERE {column} IS NULL"
                            f" OR NOT ({column} > (SELECT MAX({column}) FROM {kept}))")
            return _count(con, RESULT_TABLE)
        finally:
            con.execute("DETACH wend_stash")
            crucible.close_and_release()

    def _arrived_at_newest(self, con: Any, plan: _Incremental) -> None:
        """On a whole build: the source rows at the result's newest key, the next build's ties."""
        column = _quote_id(plan.key, "duckdb")
        try:
            con.execute(f"CREATE TABLE {ARRIVED_TABLE} AS SELECT * FROM {_duck(self._cache_name(plan.input))}"
                        f" WHERE {column} = (SELECT MAX({column}) FROM {RESULT_TABLE})")
        except Exception as exc:  # without them the next build reads those rows again
            interrupts.reraise_stop(exc)
            logger.debug("WEND [%s]: no ties kept: %s", self.node.name, exc)

    def _keep_ties(self, stash: Stash, plan: _Incremental) -> None:
        """Keep the source rows at the new watermark, as they arrived, for the next build."""
        column = _quote_id(plan.key, "duckdb")
        output = self._resolution().target
        try:
            stash.save_ties(self.node.name, output, f"SELECT * FROM wend_crucible.main.{ARRIVED_TABLE}"
                                                    f" WHERE {column} = (SELECT MAX({column}) FROM {_duck(plan.table)})")
        except Exception as exc:  # without them the next build reads those rows again
            interrupts.reraise_stop(exc)
            logger.debug("WEND [%s]: no ties kept: %s", self.node.name, exc)
            stash.drop_table(stash.ties_table_name(self.node.name, output))

    def _append_result(self, crucible: Crucible, place: _Place) -> None:
        """Append the result's rows to the target table as they are. Off DuckDB they are loaded
        into a helper table beside it first, then moved in one transaction."""
        query = f"SELECT * FROM {RESULT_TABLE}"
        if place.adapter_type == "duckdb":
            Ferry().load_from_duckdb(crucible.db_path, place.config, query, place.object, mode="append")
            return
        schema = target_sql.stored_name(place.adapter_type, place.schema)
        helper = helper_name(target_sql.stored_name(place.adapter_type, place.name), NEW_SUFFIX)
        try:
            Ferry().load_from_duckdb(crucible.db_path, place.config, query, naming.sling_object(schema, helper))
            target_sql.append_helper(place.config, schema, target_sql.stored_name(place.adapter_type, place.name),
                                     helper)
        except BaseException:
            drop_target_helpers(place.config, place.object, (NEW_SUFFIX,))
            raise

    def _columns_unchanged(self, crucible: Crucible, inputs: list[Input], sql: str, plan: _Incremental,
                           place: _Place) -> bool:
        """With no new rows: fail when the model's columns differ from the kept ones. The model's
        SQL is read over empty tables with the inputs' columns; false when those cannot tell
        (the SQL fails on them), leaving only the increment's empty table in the crucible."""
        con = crucible.conn
        increment = self._cache_name(plan.input)
        made = []
        try:
            for item in inputs:
                cache = self._cache_name(item)
                if target_sql.relation_kind(con, "duckdb", "main", cache) is None:
                    config = self.context.output(item.location)
                    columns = target_sql.source_columns(config, relation=item.sql(str(config.get("type"))))
                    target_sql.empty_table(con, "duckdb", "main", cache, columns)
                    made.append(cache)
            names = target_sql.column_names(con, sql)
        except Exception as exc:
            logger.debug("WEND [%s]: the model's columns over empty inputs: %s", self.node.name, exc)
            for cache in made:
                if cache != increment:
                    con.execute(f"DROP TABLE {_duck(cache)}")
            if increment not in made:
                config = self.context.output(plan.input.location)
                target_sql.empty_table(con, "duckdb", "main", increment, target_sql.source_columns(
                    config, relation=plan.input.sql(str(config.get("type")))))
            return False
        self._check_columns(plan, place, names)
        return True

    def _check_columns(self, plan: _Incremental, place: _Place, names: list[str]) -> None:
        stash = self.context.get_stash()
        try:
            kept = [row[0] for row in stash.execute(f"DESCRIBE {_duck(plan.table)}").fetchall()]
        finally:
            stash.close_and_release()
        change = _column_change(place.relation, kept, names, fold=True)
        if change:
            raise RuntimeError(change)

    def _check_increment(self, crucible: Crucible, plan: _Incremental, place: _Place, names: list[str]) -> None:
        """Fail before anything is written when the kept result cannot take the new rows."""
        self._check_columns(plan, place, names)
        stash = self.context.get_stash()
        stash.conn.execute(f"ATTACH '{_sql_text(crucible.db_path)}' AS wend_crucible (READ_ONLY)")
        try:
            stash.conn.begin()
            stash.conn.execute(f"INSERT INTO {_duck(plan.table)} BY NAME SELECT * FROM wend_crucible.main.{RESULT_TABLE}")
        except Exception as exc:
            reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise RuntimeError(
                f"the new rows of incremental {place.relation} do not fit its earlier ones ({reason});"
                " nothing was written: rebuild it with --full-refresh"
            ) from exc
        finally:
            target_sql.rollback(stash.conn)
            stash.conn.execute("DETACH wend_crucible")
            stash.close_and_release()


@dataclass
class _Place:
    """Where a model is built: its output's config, schema and name."""

    config: Mapping[str, Any]
    schema: str
    name: str

    def __post_init__(self) -> None:
        # As the engine stores the unquoted name that the models' SQL reads it by; Sling, which
        # writes it, would keep its case.
        schema, name = (target_sql.stored_name(self.adapter_type, part) for part in (self.schema, self.name))
        self.relation = target_sql.relation_name(schema, name)  # as messages show it
        self.object = naming.sling_object(schema, name)  # as Sling's stream names it
        self.sql = naming.sql_relation(self.adapter_type, schema, name)  # as statements name it

    @property
    def adapter_type(self) -> str:
        return str(self.config.get("type"))


@dataclass
class _Incremental:
    input: Input
    key: str
    watermark: Any
    column_type: str
    unique_key: list[str]
    table: str  # the stash table that keeps the model's result on its output
    location: str  # where the output's tables live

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

    def narrow(self, query: str, source_config: Mapping[str, Any]) -> str:
        """Keep only the rows past the watermark, written as a literal of the source's dialect."""
        if self.watermark is None:
            return query
        adapter_type = str(source_config.get("type"))
        literal = format_watermark(self.watermark, adapter_type, self._literal_type)
        column = _quote_id(self.key, adapter_type)
        if self.coarse(source_config):
            return (f"SELECT * FROM ({query}) wend_increment"
                    f" WHERE strftime({_SECONDS}, {column}) >= strftime({_SECONDS}, {literal})")
        return f"SELECT * FROM ({query}) wend_increment WHERE {column} {self.operator} {literal}"

    def keep_past(self, conn: Any, table: str) -> int:
        """Drop the rows of an increment that are not past the watermark, compared in DuckDB;
        the rows left."""
        literal = format_watermark(self.watermark, "duckdb", self._literal_type)
        conn.execute(f"DELETE FROM {_duck(table)} WHERE NOT ({_quote_id(self.key, 'duckdb')} {self.operator} {literal})")
        return _count(conn, _duck(table))

    @property
    def _literal_type(self) -> str:
        return "text" if self.column_type == "moment" else self.column_type


def _watermark(stash: Stash, table: str, key: str) -> tuple[Any, str]:
    """The newest `key` value kept in the stash, and the column type it is written as."""
    column = _quote_id(key, "duckdb")
    table = _duck(table)
    kind = stash.execute_fetchone(f"SELECT typeof(MAX({column})) FROM {table}")
    if kind and "TIME ZONE" in str(kind[0]).upper():
        # A moment in time: written as UTC text with its offset, which the source parses.
        row = stash.execute_fetchone(
            f"SELECT strftime(timezone('UTC', MAX({column})), '%Y-%m-%d %H:%M:%S.%f') || '+00:00' FROM {table}"
        )
        return (row[0] if row else None), "moment"
    row = stash.execute_fetchone(f"SELECT MAX({column}) FROM {table}")
    value = row[0] if row else None
    return value, _column_type(value)


def _comparable(value: Any) -> bool:
    """False for a NaN or infinite number, which no source orders as DuckDB does."""
    if isinstance(value, decimal.Decimal):
        return value.is_finite()
    if isinstance(value, float):
        return math.isfinite(value)
    return True


def _column_change(relation: str, old: list[str], new: list[str], fold: bool) -> str | None:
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


def _sql_text(text: str) -> str:
    return text.replace("'", "''")


def _count(conn: Any, table: str) -> int:
    row = conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()
    return int(row[0]) if row else 0


def _catalogue(extraction: OptimizedExtraction, source_config: Mapping[str, Any], item: Input,
               dialect: str) -> dict[str, SourceColumn]:
    """The source table's columns as its catalogue reports them, read only when the extraction has
    conditions that an engine with proven shapes may take."""
    if not extraction.predicates or dialect not in PROVEN:
        return {}
    return read_columns(source_config, item.schema, item.identifier)


def _extract(ferry: Ferry, holder: Stash | Crucible, source_config: Mapping[str, Any], query: str,
             table: str, item: Input, left_out: dict[str, dict[str, str]], keep_empty: bool = True) -> int:
    """Extract `query` into `table` of the holder's DuckDB file; the rows it holds afterwards.

    Columns of types no target holds are left out of the table; `left_out` keeps their
    refusals by table. Sling writes no table for an empty result: then the table is made empty
    with the source's columns, unless `keep_empty` is false.
    """
    holder.close_and_release()
    moved = ferry.extract_to_duckdb(source_config, holder.db_path, query, _duck(table), True)
    left_out[table] = moved.get("left_out", {})
    holder.reopen()
    if target_sql.relation_kind(holder.conn, "duckdb", "main", table) == "TABLE":
        return _count(holder.conn, _duck(table))
    if keep_empty:
        relation = item.sql(str(source_config.get("type")))
        try:
            columns = target_sql.source_columns(source_config, relation=relation)
        except UncarriedType as exc:
            left_out[table] = exc.refused
            select = carried_query(str(source_config.get("type")), exc.carried, f"SELECT * FROM {relation}")
            columns = target_sql.source_columns(source_config, query=select)
        target_sql.empty_table(holder.conn, "duckdb", "main", table, columns)
    return 0


def _refuse_left_out(exc: Exception, left_out: list[dict[str, str]]) -> None:
    """Raise the refusal of a column left out of an extracted table that the model's SQL reads,
    in place of DuckDB's error about the missing column."""
    text = str(exc)
    for refusals in left_out:
        for name, message in refusals.items():
            if f'"{name}"' in text:
                raise RuntimeError(message) from None
