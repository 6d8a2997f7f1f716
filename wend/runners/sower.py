"""The runner of one seed: finds the seed's CSV file, drops the old table and has the Ferry load
the file into the target through Sling."""

from __future__ import annotations

import hashlib
import logging
import os
import threading
import time
from collections.abc import Mapping
from typing import Any

from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.contracts.graph.manifest import Manifest
from kiln.task.seed import Sower

logger = logging.getLogger(__name__)


class WendSower(Sower):
    _profiles: Mapping[str, Any] | None = None
    _target_name: str | None = None

    def set_wend_context(self, profiles: Mapping[str, Any], target_name: str) -> None:
        self._profiles = profiles
        self._target_name = target_name

    def compile(self, manifest: Manifest) -> Any:
        return self.node

    def execute(self, model: Any, manifest: Manifest) -> RunResult:
        from wend.extraction.cartographer import map_to_sling_url
        from wend.extraction.ferry import Ferry

        start = time.time()
        try:
            csv_path = self._find_seed_csv(model)
            if not csv_path:
                raise RuntimeError(f"Seed CSV not found for {model.name}")
            target_name = self._target_name or "default"
            target_config = self._get_output_config(target_name)
            table = f"{model.schema}.{model.name}" if model.schema else model.name

            # Sling and the target's URL are checked before the old table goes.
            ferry = Ferry()
            ferry._check_available()
            map_to_sling_url(target_config)

            for statement in (f"DROP TABLE IF EXISTS {table} CASCADE", f"DROP TABLE IF EXISTS {table}"):
                try:
                    self.adapter.execute(statement, auto_begin=True)
                    self.adapter.commit_if_has_connection()
                    break
                except Exception:
                    continue

            result = ferry.load_seed(
                csv_path=csv_path, target_config=target_config, target_table=table, mode="full-refresh"
            )
            rows = result.get("rows", 0)
            elapsed = time.time() - start
            message = f"INSERT {rows}"
            logger.info("WEND [%s]: %s (%.2fs)", model.name, message, elapsed)
            try:
                from kiln.tracking import track_wend_seed

                track_wend_seed({
                    "seed_name_hash": hashlib.md5(model.name.encode("utf-8")).hexdigest(),
                    "row_count": rows,
                    "target_adapter_type": target_config.get("type", ""),
                    "duration_seconds": round(elapsed, 2),
                    "success": True,
                })
            except Exception:
                pass
            return self._result(RunStatus.Success, elapsed, message, model, failures=0)
        except Exception as exc:
            elapsed = time.time() - start
            logger.error("WEND [%s]: Seed failed: %s", model.name, exc)
            return self._result(RunStatus.Error, elapsed, str(exc), model, failures=1)

    @staticmethod
    def _result(status: RunStatus, elapsed: float, message: str, model: Any, failures: int) -> RunResult:
        return RunResult(
            status=status,
            thread_id=threading.current_thread().name,
            execution_time=elapsed,
            timing=[],
            message=message,
            node=model,
            adapter_response={"_message": message},
            failures=failures,
            batch_results=None,
        )

    def _find_seed_csv(self, model: Any) -> str | None:
        project_root = getattr(self.config, "project_root", None) or "."
        path = getattr(model, "original_file_path", None)
        if path:
            root = getattr(model, "root_path", None) or project_root
            candidate = os.path.join(root, path)
            if os.path.isfile(candidate):
                return candidate
        seed_paths = getattr(self.config, "seed_paths", None)
        for seed_dir in ["seeds"] if seed_paths is None else seed_paths:
            candidate = os.path.join(project_root, seed_dir, f"{model.name}.csv")
            if os.path.isfile(candidate):
                return candidate
        return None

    def _get_output_config(self, target_name: str) -> dict[str, Any]:
        if not self._profiles:
            raise RuntimeError("WEND: profiles not set on sower")
        for profile in self._profiles.values():
            if not isinstance(profile, Mapping):
                continue
            outputs = profile.get("outputs", {})
            if target_name in outputs and isinstance(outputs[target_name], Mapping):
                config = dict(outputs[target_name])
                config["type"] = config.get("type", "")
                return config
        raise RuntimeError(f"WEND101: Connection '{target_name}' not found in profiles.yml")
