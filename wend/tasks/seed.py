"""The seed command's task: every seed gets a sower that loads its CSV file through Sling."""

from __future__ import annotations

import logging
from typing import Any

from kiln.task.base import BaseRunner
from kiln.task.seed import SeedTask
from wend.runners.sower import WendSower
from wend.sync.profile_values import rendered
from wend.sync.roster import default_profiles_dir, read_profiles_yml

logger = logging.getLogger(__name__)


class WendSeedTask(SeedTask):
    """Seed task using Sling for bulk CSV loading."""

    def __init__(self, args: Any, config: Any, manifest: Any):
        super().__init__(args, config, manifest)
        self._profiles: dict[str, Any] | None = None

    def _load_profiles(self) -> dict[str, Any]:
        if self._profiles is not None:
            return self._profiles
        profiles_dir = getattr(self.args, "PROFILES_DIR", None) or default_profiles_dir()
        given = getattr(self.args, "profiles", None)
        try:
            self._profiles = given if given is not None else rendered(read_profiles_yml(profiles_dir), profiles_dir)
        except Exception as exc:
            logger.warning("WEND: Could not read profiles.yml for seed: %s", exc)
            self._profiles = {}
        return self._profiles

    def get_runner_type(self, _node: Any) -> type[BaseRunner]:
        return WendSower

    def get_runner(self, node: Any) -> BaseRunner:
        runner = super().get_runner(node)
        if isinstance(runner, WendSower):
            runner.set_wend_context(profiles=self._load_profiles(), target_name=self.config.target_name)
        return runner
