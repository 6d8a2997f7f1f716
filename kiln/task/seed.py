"""Stands in for kiln's seed task and seed runner base, kept to what wend uses."""

from __future__ import annotations

from typing import Any

from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.node_types import NodeType
from kiln.task.base import BaseRunner
from kiln.task.run import RunTask


class Sower(BaseRunner):
    """The runner of one seed; subclasses load the seed's file in `execute`."""

    def execute(self, compiled_node: Any, manifest: Any) -> RunResult:
        raise NotImplementedError


class SeedTask(RunTask):
    RESOURCE_TYPES = [NodeType.Seed]

    def get_runner_type(self, node: Any) -> type[BaseRunner] | None:
        return Sower
