"""Stands in for the product's run task, kept to what wend's build and the `wend` command use.

Seeds load through Sling with `WendSower`; models run on the path that model resolution gives
them, through `WendModelRunner`. Before the first model, the target-change and feeds checks run
and their messages are logged as warnings.
"""

from __future__ import annotations

import logging
import os
from typing import Any

from kiln.node_types import NodeType
from kiln.task.base import BaseRunner
from kiln.task.run import RunTask
from kiln_common.exceptions import KilnRuntimeError
from wend.runners.sower import WendSower
from wend.sync.profile_values import rendered
from wend.sync.roster import default_profiles_dir, read_profiles_yml

logger = logging.getLogger(__name__)

# WEND113's advice holds for a source that only models on the default target read, in the
# default target's own database: the printed line says when to keep the connection.
WEND113_KEEP = (
    " Keep it when models built on other outputs read the source, or when the source lives in"
    " another database of that server than the default target's: there the connection is what reaches it."
)

# What a JSON value is called, by the type the reader gives it.
_JSON_KINDS = {list: "an array", str: "a string", int: "a number", float: "a number", bool: "true or false",
               type(None): "null"}


def _warn_unreadable_record(project_dir: str) -> None:
    """One warning when the record of the last default target is there but cannot be read: no
    target change can be reported this run, and the record is written anew."""
    import json

    path = os.path.join(project_dir, ".wend", "state.json")
    if not os.path.lexists(path):
        return
    try:
        with open(path) as handle:  # read as the ledger reads it
            record = json.load(handle)
        reason = None if isinstance(record, dict) else f"it holds {_JSON_KINDS[type(record)]}, not an object"
    except OSError as exc:
        reason = exc.strerror or str(exc)
    except ValueError as exc:  # not JSON, or not text of this system's encoding
        reason = f"it is not JSON: {exc}"
    if reason:
        logger.warning("%s cannot be read (%s): no change of the default target can be reported this run%s",
                       path, reason, "; it is written anew" if os.path.isfile(path) else "")


class WendRunTask(RunTask):
    def __init__(self, args: Any, config: Any, manifest: Any):
        super().__init__(args, config, manifest)
        self._profiles: dict[str, Any] | None = None
        self._run_context: Any = None

    def _load_profiles(self) -> dict[str, Any]:
        if self._profiles is None:
            profiles_dir = getattr(self.args, "PROFILES_DIR", None) or default_profiles_dir()
            given = getattr(self.args, "profiles", None)
            try:
                self._profiles = given if given is not None else rendered(read_profiles_yml(profiles_dir), profiles_dir)
            except Exception as exc:
                logger.warning("WEND: Could not read profiles.yml: %s", exc)
                self._profiles = {}
        return self._profiles

    def _prepare_models(self) -> Any:
        """Check the targets and sources, and resolve every model's path."""
        from wend.config.feeds import load_feeds, validate_feeds
        from wend.config.homing import resolve_all_models
        from wend.config.ledger import check_target_changes
        from wend.tasks.paths.place import RunContext

        project_dir = getattr(self.args, "PROJECT_DIR", None) or getattr(self.config, "project_root", ".")
        profiles = self._load_profiles()
        default_target = self.config.target_name
        feeds = load_feeds(project_dir)
        _warn_unreadable_record(project_dir)
        try:
            changes = check_target_changes(project_dir, default_target, self.config.credentials)
        except OSError as exc:
            reason = exc.strerror or str(exc)
            raise KilnRuntimeError(f"Cannot record the default target in {os.path.join(project_dir, '.wend')}: {reason}") from None
        for message in changes:
            logger.warning(message)
        for message in validate_feeds(feeds, profiles, default_target):
            logger.warning(message + WEND113_KEEP if message.startswith("WEND113") else message)
        resolved = resolve_all_models(self.manifest, default_target, feeds, getattr(self.args, "target", None))
        return RunContext(
            profiles=profiles, default_target=default_target, resolved=resolved, feeds=feeds,
            project_dir=project_dir, full_refresh=bool(getattr(self.args, "full_refresh", False)),
        )

    def run(self) -> list[Any]:
        has_models = any(n.resource_type == NodeType.Model for n in (self.manifest.nodes.values() if self.manifest else ()))
        from wend.extraction.carriage.sqlite_values import one_read_per_run

        self._run_context = self._prepare_models() if has_models else None
        try:
            with one_read_per_run():
                return super().run()
        finally:
            if self._run_context is not None and self._run_context.stash is not None:
                self._run_context.stash.close()

    def _view_models(self) -> Any:
        """The project's view models on the seeds' target."""
        from wend.tasks.paths.view_models import view_models

        return view_models(self._run_context, self.manifest, self.config.target_name, self.config, self.adapter)

    def get_runner_type(self, node: Any) -> type[BaseRunner] | None:
        if node.resource_type == NodeType.Seed:
            return WendSower
        if node.resource_type == NodeType.Model:
            from wend.tasks.paths.runner import WendModelRunner

            return WendModelRunner
        return super().get_runner_type(node)

    def get_runner(self, node: Any) -> BaseRunner:
        runner = super().get_runner(node)
        if isinstance(runner, WendSower):
            runner.set_wend_context(profiles=self._load_profiles(), target_name=self.config.target_name)
            if self._run_context is not None:
                runner.set_view_models(self._view_models)
        elif hasattr(runner, "set_run_context"):
            runner.set_run_context(self._run_context)
        return runner
