"""Stands in for the product's run task, kept to what wend's build task relies on.

Each node's runner comes from `get_runner_type` (seeds load through Sling with `WendSower`;
other kinds are left to the framework's run task) and is handed its context in `get_runner`.
"""

from __future__ import annotations

import logging
from typing import Any

from kiln.node_types import NodeType
from kiln.task.base import BaseRunner
from kiln.task.run import RunTask
from wend.runners.sower import WendSower
from wend.sync.roster import default_profiles_dir, read_profiles_yml

logger = logging.getLogger(__name__)


class WendRunTask(RunTask):
    def __init__(self, args: Any, config: Any, manifest: Any):
        super().__init__(args, config, manifest)
        self._raw_profiles: dict[str, Any] | None = None

    def _load_profiles(self) -> dict[str, Any]:
        if self._raw_profiles is None:
            profiles_dir = getattr(self.args, "PROFILES_DIR", None) or default_profiles_dir()
            try:
                self._raw_profiles = read_profiles_yml(profiles_dir)
            except Exception as exc:
                logger.warning("WEND: Could not read profiles.yml: %s", exc)
                self._raw_profiles = {}
        return self._raw_profiles

    def get_runner_type(self, node: Any) -> type[BaseRunner] | None:
        if node.resource_type == NodeType.Seed:
            return WendSower
        return super().get_runner_type(node)

    def get_runner(self, node: Any) -> BaseRunner:
        runner = super().get_runner(node)
        if isinstance(runner, WendSower):
            runner.set_wend_context(profiles=self._load_profiles(), target_name=self.config.target_name)
        return runner
