"""The runner of one seed: finds the seed's CSV file, reads and checks it, has the Ferry load it
through Sling into a staging table of the target, and puts that table in place of the seed's old one.

A file that is refused, or a failed load, leaves the old table as it was and no staging table behind.
"""

from __future__ import annotations

import hashlib
import logging
import os
import threading
import time
from collections.abc import Callable, Mapping
from typing import Any

from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.contracts.graph.manifest import Manifest
from kiln.task.seed import Sower

logger = logging.getLogger(__name__)


class WendSower(Sower):
    _profiles: Mapping[str, Any] | None = None
    _target_name: str | None = None
    # The project's view models on the target, where a build knows them (see in_place).
    _view_models: Callable[[], Mapping[tuple[str, str], Any]] | None = None

    def set_wend_context(self, profiles: Mapping[str, Any], target_name: str) -> None:
        self._profiles = profiles
        self._target_name = target_name

    def set_view_models(self, view_models: Callable[[], Mapping[tuple[str, str], Any]]) -> None:
        self._view_models = view_models

    def compile(self, manifest: Manifest) -> Any:
        return self.node

    def execute(self, model: Any, manifest: Manifest) -> RunResult:
        from wend.extraction.cartographer import map_to_sling_url
        from wend.extraction.ferry import Ferry

        start = time.time()
        target_config: Any = None
        table = ""
        try:
            from wend.extraction.seed_file import column_types, read_seed
            from wend.extraction import names
            from wend.tasks import target_ddl

            csv_path = self._find_seed_csv(model)
            if not csv_path:
                raise RuntimeError(f"Seed CSV not found for {model.name}")
            target_name = self._target_name or "default"
            target_config = self._get_output_config(target_name)
            adapter_type = str(target_config.get("type"))
            for part in (model.schema or "", model.name):
                fault = names.created_fault(part) if part else None
                if fault:
                    raise RuntimeError(f"'{part}' cannot name a seed's table or schema: {fault}")
            # Named as a model is: PostgreSQL folds them to lower case.
            schema = target_ddl.stored_name(adapter_type, model.schema or "")
            name = target_ddl.stored_name(adapter_type, model.name)
            table = target_ddl.relation_name(schema, name)

            # Sling, the target's URL and the file are checked before the target is touched.
            ferry = Ferry()
            ferry._check_available()
            map_to_sling_url(target_config)
            seed = read_seed(csv_path)
            column_types(seed, adapter_type)  # values no column of the target holds are refused here

            views = self._view_models() if self._view_models else {}
            rows = _sow(ferry, seed, target_config, schema, name, views)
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
            from wend.connection_failures import statement_refused

            text = (statement_refused(exc, [target_config], target_config, table)
                    if table and target_config is not None else None) or str(exc)
            logger.error("WEND [%s]: Seed failed: %s", model.name, text)
            return self._result(RunStatus.Error, elapsed, text, model, failures=1)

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


def _sow(ferry: Any, seed: Any, target_config: Mapping[str, Any], schema: str, name: str,
         views: Mapping[tuple[str, str], Any]) -> int:
    """Load the checked seed file into a staging table and swap it in; the row count loaded.

    A target without a database client here is loaded by Sling alone, straight into the seed's
    table: Sling's own temporary table keeps the old rows when the load fails.
    """
    from wend.connections import SUPPORTED_TYPES, connect
    from wend.extraction.masking import mask_secrets, secrets_of
    from wend.tasks import seed_tables, target_ddl

    adapter_type = str(target_config.get("type"))
    if adapter_type not in SUPPORTED_TYPES:
        result = ferry.load_seed(
            csv_path=seed.path, target_config=target_config, target_table=target_ddl.relation_name(schema, name),
            mode="full-refresh", seed=seed,
        )
        return result.get("rows", 0)
    helpers = seed_tables.seed_helper_tables(adapter_type, name)
    staging = helpers[0]

    def connected(step):
        # Sling opens a DuckDB file only while no connection of ours holds it.
        try:
            conn = connect(adapter_type, target_config)
            try:
                return step(conn)
            finally:
                target_ddl.rollback(conn)
                conn.close()
        except Exception as exc:
            masked = mask_secrets(str(exc), secrets_of(target_config))
            if masked == str(exc):
                raise
            raise RuntimeError(masked) from None

    def clear(conn, schema):
        # Helper tables of a load that was killed go before the next load.
        schema = schema or target_ddl.current_schema(conn, adapter_type)
        seed_tables.drop_tables(conn, adapter_type, schema, helpers)
        return schema

    target_ddl.sweep_helpers(target_config, schema)
    schema = connected(lambda conn: clear(conn, schema))
    staging_table = target_ddl.relation_name(schema, staging)
    try:
        result = ferry.load_seed(
            csv_path=seed.path, target_config=target_config, target_table=staging_table, mode="full-refresh",
            seed=seed,
        )
        empty = not seed.rows
        connected(lambda conn: seed_tables.swap_seed_table(conn, adapter_type, schema, name, staging, empty=empty,
                                                                   views=views))
    except BaseException:
        try:
            connected(lambda conn: clear(conn, schema))
        except Exception as exc:
            logger.debug("Could not drop the staging tables of %s: %s", name, exc)
        raise
    return result.get("rows", 0)
