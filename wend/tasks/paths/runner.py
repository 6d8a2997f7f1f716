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

import logging
import threading
import time
from collections.abc import Callable, Mapping
from typing import Any

from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.node_types import NodeType
from kiln.parser import render_model
from kiln.task.base import BaseRunner
from wend import interrupts
from wend.config.homing import ExecutionPath, ResolvedModel
from wend.connection_failures import link_lost, statement_refused
from wend.extraction.masking import mask_secrets, secrets_of
from wend.extraction import names as naming
from wend.federation.query_text import embeddable
from wend.tasks import target_ddl
from wend.tasks.missing_inputs import naming_missing_source
from wend.tasks.paths import crucible, direct, pushdown
from wend.tasks.paths.place import Input, Place, RunContext, output_schema, schema_on, stored
from wend.tasks.paths.view_models import view_models

logger = logging.getLogger(__name__)


class WendModelRunner(BaseRunner):
    """Builds one model on the path that model resolution gave it."""

    context: RunContext

    def set_run_context(self, context: RunContext) -> None:
        self.context = context

    # --- inputs and names -------------------------------------------------------------------

    def resolution(self) -> ResolvedModel:
        return self.context.resolved[self.node.unique_id]

    def _target_of(self, uid: str, manifest: Any) -> str:
        resolved = self.context.resolved.get(uid)
        return resolved.target if resolved else self.context.default_target

    def inputs(self, manifest: Any) -> list[Input]:
        inputs = []
        for uid in dict.fromkeys(self.node.depends_on.nodes):
            if uid in manifest.sources:
                src = manifest.sources[uid]
                location = self.context.feeds.get(src.source_name) or self.resolution().target
                config = self.context.output(location)
                schema = naming.unwrapped(src.schema) if src.schema else stored(config, output_schema(config))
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
                                    stored(config, self._schema_on(node, location)), stored(config, node.name)))
        return inputs

    def _schema_on(self, node: Any, location: str) -> str:
        return schema_on(node, location, self.context.default_target, self.context.output(location))

    def render(self, manifest: Any, name_of: Callable[[Input], str], adapter_type: str) -> str:
        """The model's SQL with its inputs named by `name_of`, fit to be wrapped in statements of
        the engine of `adapter_type`, which runs it."""
        by_ref = {}
        by_source = {}
        for item in self.inputs(manifest):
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
        resolved = self.resolution()
        target = resolved.target
        path = resolved.execution_path
        inputs = self.inputs(manifest)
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
        place = None
        try:
            target_config = self.context.output(target)
            place = Place(target_config, self._schema_on(self.node, target), self.node.name)
            place.views = view_models(self.context, manifest, target, self.config, self.adapter)
            target_ddl.sweep_helpers(target_config, place.schema)
            if materialized == "view" and path in (ExecutionPath.CRUCIBLE, ExecutionPath.SLING_DIRECT):
                raise RuntimeError(
                    f"a view cannot read inputs on other outputs ({', '.join(sorted({i.location for i in foreign}))});"
                    " materialize it as a table"
                )
            if path == ExecutionPath.CRUCIBLE:
                message = crucible.build(self, manifest, inputs, place)
            elif path == ExecutionPath.SLING_DIRECT:
                message = direct.build(self, manifest, foreign[0], place)
            else:
                message = pushdown.build(self, manifest, place, materialized)
        except Exception as exc:
            interrupts.reraise_stop(exc)  # DuckDB reports a signal as its own error
            configs = self._configs(inputs, target)
            text = link_lost(exc, configs) or naming_missing_source(
                str(exc), [i for i in inputs if i.kind == NodeType.Source], self.context.output)
            if text == str(exc) and place is not None:
                text = statement_refused(exc, configs, place.config, place.relation) or text
            text = mask_secrets(text, secrets_of(*configs))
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
