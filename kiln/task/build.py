"""Stands in for kiln's build task, kept to what wend uses: seeds and models in dependency order."""

from __future__ import annotations

from typing import Any

from kiln.node_types import NodeType
from kiln.task.base import BaseRunner
from kiln.task.run import RunTask
from kiln.task.seed import Sower


class BuildTask(RunTask):
    RESOURCE_TYPES = [NodeType.Seed, NodeType.Model]
    RUNNER_MAP: dict[Any, type[BaseRunner]] = {NodeType.Seed: Sower}

    def get_runner_type(self, node: Any) -> type[BaseRunner] | None:
        runner_type = self.RUNNER_MAP.get(node.resource_type)
        return runner_type if runner_type is not None else super().get_runner_type(node)
