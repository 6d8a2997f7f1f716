"""Stands in for kiln's task and runner bases, kept to what wend uses."""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from typing import Any

from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult

logger = logging.getLogger(__name__)

# Checks that raise the run's interrupt, pending or behind an error (given that error, or none
# between nodes); the product's command adds its own.
STOP_CHECKS: list[Callable[[BaseException | None], None]] = []


def check_stop(exc: BaseException | None = None) -> None:
    """Raise the interrupt that a stop check finds."""
    for check in STOP_CHECKS:
        check(exc)


class BaseTask:
    """A command's task: built with the command's options, the runtime config and the manifest."""

    def __init__(self, args: Any, config: Any, manifest: Any = None):
        self.args = args
        self.config = config
        self.manifest = manifest

    def run(self) -> Any:
        raise NotImplementedError

    def interpret_results(self, results: Any) -> bool:
        return True


class BaseRunner:
    """Runs one node: `compile`, then `execute`, each given the manifest."""

    def __init__(self, config: Any, adapter: Any, node: Any):
        self.config = config
        self.adapter = adapter
        self.node = node

    def compile(self, manifest: Any) -> Any:
        return self.node

    def execute(self, compiled_node: Any, manifest: Any) -> RunResult:
        raise NotImplementedError

    def safe_run(self, manifest: Any) -> RunResult:
        """The node's result; an error that escapes `execute` becomes an Error result, unless
        it stands for an interrupt."""
        started = time.time()
        try:
            return self.execute(self.compile(manifest), manifest)
        except Exception as exc:
            check_stop(exc)
            logger.error("Unhandled error while running %s: %s", self.node.unique_id, exc)
            return RunResult(
                status=RunStatus.Error,
                thread_id=threading.current_thread().name,
                execution_time=time.time() - started,
                timing=[],
                message=str(exc),
                node=self.node,
                adapter_response={},
                failures=1,
            )
