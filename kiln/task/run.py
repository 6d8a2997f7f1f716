"""Stands in for kiln's run task, kept to what wend uses: it selects models; runners come from subclasses."""

from __future__ import annotations

from typing import Any

from kiln.graph import ResourceTypeSelector
from kiln.node_types import NodeType
from kiln.task.base import BaseRunner
from kiln.task.runnable import GraphRunnableTask
from kiln_common.exceptions import KilnInternalError

RUN_RESOURCE_TYPES = [NodeType.Model]


class RunTask(GraphRunnableTask):
    RESOURCE_TYPES = RUN_RESOURCE_TYPES

    def get_node_selector(self) -> ResourceTypeSelector:
        if self.manifest is None or self.graph is None:
            raise KilnInternalError("manifest and graph must be set to perform node selection")
        return ResourceTypeSelector(
            graph=self.graph, manifest=self.manifest, previous_state=self.previous_state,
            resource_types=self.RESOURCE_TYPES,
        )

    def get_runner_type(self, node: Any) -> type[BaseRunner] | None:
        # The framework's own model runner is not part of this stand-in.
        raise KilnInternalError(f"No runner for {node.resource_type} nodes")
