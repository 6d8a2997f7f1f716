"""Stands in for kiln's graph task, kept to what wend uses.

How a task is built and run:

    task = SomeTask(args, config, manifest)
    results = task.run()               # one RunResult per selected node, in dependency order
    ok = task.interpret_results(results)

- `args`: the command's options, read as attributes: `select` (names or unique ids of the
  nodes to run; none or empty runs every node of the task's kinds), and whatever the task
  itself reads (`PROFILES_DIR`, `PROJECT_DIR`).
- `config`: a `kiln.config.RuntimeConfig` (`target_name`, `credentials` = the active target's
  output config, `project_root`, `seed_paths`).
- `manifest`: a `kiln.contracts.graph.manifest.Manifest`.

`run` builds the graph (`_runtime_initialize`), selects the nodes (`get_node_selector`,
`get_selection_spec`), orders them parents first, opens the run's adapter on `config.credentials`
and asks `get_runner(node)` for each node's runner, whose `safe_run(manifest)` gives the
node's result. A node downstream of a failed or skipped one is skipped. Tasks choose their
nodes with `get_node_selector` and their runners with `get_runner_type`.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable
from typing import Any

from kiln.adapters import get_adapter
from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.graph import Graph, ResourceTypeSelector
from kiln.task.base import BaseRunner, BaseTask, check_stop
from kiln_common.exceptions import KilnInternalError

logger = logging.getLogger(__name__)


class GraphRunnableTask(BaseTask):
    def __init__(self, args: Any, config: Any, manifest: Any):
        super().__init__(args, config, manifest)
        self.graph: Graph | None = None
        self.previous_state: Any = None
        self.adapter: Any = None
        # Called with (index, total, result) as each node's result comes in.
        self.on_result: Callable[[int, int, RunResult], None] | None = None

    def _runtime_initialize(self) -> None:
        if self.manifest is None:
            raise KilnInternalError("manifest must be set to initialize the run")
        self.graph = Graph.from_manifest(self.manifest)

    def get_selection_spec(self) -> list[str]:
        return list(getattr(self.args, "select", None) or [])

    def get_node_selector(self) -> ResourceTypeSelector:
        raise NotImplementedError

    def get_runner_type(self, node: Any) -> type[BaseRunner] | None:
        raise NotImplementedError

    def get_runner(self, node: Any) -> BaseRunner:
        runner_type = self.get_runner_type(node)
        if runner_type is None:
            raise KilnInternalError(f"No runner for {node.unique_id}")
        return runner_type(self.config, self.adapter, node)

    def run(self) -> list[RunResult]:
        self._runtime_initialize()
        selected = self.get_node_selector().get_selected(self.get_selection_spec())
        ordered = self.graph.sorted(selected)
        if self.adapter is None:
            self.adapter = get_adapter(self.config)
        results: list[RunResult] = []
        unsuccessful: set[str] = set()
        try:
            for uid in ordered:
                node = self.manifest.nodes[uid]
                check_stop()
                if self.graph.ancestors(uid) & unsuccessful:
                    result = self._skipped(node)
                else:
                    result = self.get_runner(node).safe_run(self.manifest)
                # A runner may have made an error result of the interrupt.
                check_stop()
                if result.status != RunStatus.Success:
                    unsuccessful.add(uid)
                results.append(result)
                if self.on_result is not None:
                    self.on_result(len(results), len(ordered), result)
        finally:
            self.adapter.release()
        return results

    @staticmethod
    def _skipped(node: Any) -> RunResult:
        return RunResult(
            status=RunStatus.Skipped, thread_id=threading.current_thread().name, execution_time=0.0,
            timing=[], message="skipped: an upstream node failed", node=node, adapter_response={},
        )

    def interpret_results(self, results: Any) -> bool:
        return all(result.status != RunStatus.Error for result in results or [])
