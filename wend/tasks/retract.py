"""The retract command: drops the selected models from their targets, downstream first, and
clears their cached results."""

from __future__ import annotations

import logging
import os
import time
from collections.abc import Mapping
from graphlib import CycleError, TopologicalSorter
from typing import Any

from kiln.graph import ResourceTypeSelector
from kiln.node_types import NodeType
from kiln.task.runnable import GraphRunnableTask
from wend.connection_failures import server_words
from wend.extraction.masking import mask_secrets, secrets_of
from wend.sync.profile_values import rendered
from wend.sync.roster import default_profiles_dir, read_profiles_yml
from wend.tasks.docs import _get_connection, _get_output_config

logger = logging.getLogger(__name__)

CASCADE_ENGINES = {"postgres", "redshift", "snowflake", "oracle", "duckdb"}

# Engines that fold an unquoted name to lower case, as the build's statements wrote it.
_FOLDS_TO_LOWER = ("postgres",)
# Engines whose catalogue views list only what the role has rights on: the drop itself tells
# whether the relation was there, by the server's note on DROP ... IF EXISTS.
_DROP_NOTES = ("mysql", "mariadb")
# The notes MySQL and MariaDB leave when DROP TABLE / DROP VIEW ... IF EXISTS found nothing.
_NOTHING_DROPPED = (1051, 4092)
# PostgreSQL's own catalogue lists every relation, whatever the role's rights on it.
_PG_RELATION = (
    "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE n.nspname = %s AND c.relname = %s"
)
# The schema an unqualified name lands in, per engine.
_CURRENT_SCHEMA = {
    "postgres": "SELECT current_schema()",
    "duckdb": "SELECT current_schema()",
    "mysql": "SELECT DATABASE()",
    "mariadb": "SELECT DATABASE()",
}


class WendRetractTask(GraphRunnableTask):
    """Drop all models from their targets in reverse DAG order."""

    # Set by `run` when profiles.yml could not be read, so that the command fails.
    _profiles_unreadable = False

    def get_node_selector(self) -> ResourceTypeSelector:
        if self.manifest is None or self.graph is None:
            from kiln_common.exceptions import KilnInternalError

            raise KilnInternalError("manifest and graph must be set to perform node selection")
        return ResourceTypeSelector(
            graph=self.graph,
            manifest=self.manifest,
            previous_state=self.previous_state,
            resource_types=[NodeType.Model],
        )

    def run(self) -> list[dict[str, Any]]:
        self._runtime_initialize()
        self._profiles_unreadable = False
        selected_uids = self._get_selected_uids()
        project_dir = getattr(self.args, "PROJECT_DIR", None) or "."
        profiles_dir = getattr(self.args, "PROFILES_DIR", None) or default_profiles_dir()
        given = getattr(self.args, "profiles", None)
        try:
            profiles = given if given is not None else rendered(read_profiles_yml(profiles_dir), profiles_dir)
        except Exception as exc:
            logger.error("wend retract: cannot read profiles.yml: %s", exc)
            self._profiles_unreadable = True
            return []
        default_target = self.config.target_name
        # --target builds every model on that output, so that is where they are dropped.
        cli_target = getattr(self.args, "target", None)

        model_nodes = {}
        for uid in selected_uids:
            node = self.manifest.nodes.get(uid)
            if node and getattr(node, "resource_type", "") == "model":
                model_nodes[uid] = node
        if not model_nodes:
            print()
            print("  No models selected for retraction.")
            print()
            return []

        ordered_uids = self._reverse_topo_sort(model_nodes)
        total = len(ordered_uids)
        results: list[dict[str, Any]] = []
        print()
        print(f"  Retracting {total} model(s) (reverse DAG order)...")
        print()
        for idx, uid in enumerate(ordered_uids, start=1):
            node = model_nodes[uid]
            start = time.time()
            target_name = cli_target or _model_target(node) or default_target
            target_config = _get_output_config(target_name, profiles)
            if not target_config:
                msg = f"target '{target_name}' not found in profiles"
                print(f"  {idx} of {total}  SKIP {node.name} ({msg})")
                results.append({"uid": uid, "status": "skip", "msg": msg})
                continue
            adapter_type = target_config.get("type", "")
            table_name = self._resolve_table_name(node, target_name, default_target, target_config)
            obj_type = "VIEW" if node.get_materialization() == "view" else "TABLE"
            status, msg = self._drop_from_target(adapter_type, target_config, table_name, obj_type)
            elapsed = time.time() - start
            target_label = f"  ({target_name})"
            pad = "." * max(50 - len(node.name) - len(obj_type), 1)
            ending = {"ok": f"[OK in {elapsed:.1f}s]", "skip": "[SKIP]"}.get(status, f"[ERROR: {msg}]")
            print(f"  {idx} of {total}  DROP {obj_type} {node.name} {pad} {ending}{target_label}")
            results.append({"uid": uid, "status": status, "msg": msg, "elapsed": elapsed})

        cache_cleared = self._clean_cache(project_dir, model_nodes)
        ok_count = sum(1 for r in results if r["status"] == "ok")
        err_count = sum(1 for r in results if r["status"] == "error")
        skip_count = sum(1 for r in results if r["status"] == "skip")
        total_time = sum(r.get("elapsed", 0) for r in results)
        print()
        print(
            f"  Retract complete: {ok_count} dropped, {cache_cleared} cache cleared, "
            f"{skip_count} skipped, {err_count} errors in {total_time:.1f}s"
        )
        print()
        try:
            from kiln.tracking import track_wend_retract

            track_wend_retract({
                "model_count": total,
                "ok_count": ok_count,
                "error_count": err_count,
                "duration_seconds": total_time,
                "success": err_count == 0,
            })
        except Exception:
            pass
        return results

    def interpret_results(self, results: Any) -> bool:
        if self._profiles_unreadable:
            return False
        if isinstance(results, list):
            return not any(result.get("status") == "error" for result in results)
        return True

    def _get_selected_uids(self) -> set[str]:
        spec = self.get_selection_spec()
        return self.get_node_selector().get_selected(spec)

    @staticmethod
    def _reverse_topo_sort(model_nodes: Mapping[str, Any]) -> list[str]:
        model_uids = set(model_nodes)
        graph: dict[str, set[str]] = {uid: set() for uid in model_uids}
        for uid, node in model_nodes.items():
            depends_on = getattr(node, "depends_on", None)
            parents = getattr(depends_on, "nodes", None) if depends_on else None
            for parent in parents or ():
                if parent in model_uids:
                    graph[uid].add(parent)
        try:
            order = list(TopologicalSorter(graph).static_order())
        except CycleError:
            return list(model_uids)
        order.reverse()
        return order

    @staticmethod
    def _resolve_table_name(node: Any, target_name: str, default_target: str, target_config: Mapping[str, Any]) -> str:
        # Where the build placed the model, by the run's own rule; the run's module (and the
        # stash it holds) loads only when a model is dropped.
        from wend.tasks.paths.place import schema_on

        schema = schema_on(node, target_name, default_target, target_config)
        return f"{schema}.{node.name}" if schema else node.name

    @staticmethod
    def _drop_from_target(adapter_type: str, target_config: Mapping[str, Any], table_name: str, obj_type: str) -> tuple[str, str]:
        from wend.tasks import target_ddl

        schema, _, name = table_name.rpartition(".")
        fault = _fault(schema, name)
        if fault:
            return "error", f"'{table_name}' cannot be a model's table: {fault}"[:200]
        conn = _get_connection(adapter_type, target_config)
        if not conn:
            # The relation is still there: that is a failed drop, not a skipped one.
            return "error", (getattr(conn, "reason", "") or f"cannot connect to {adapter_type}")[:200]
        suffix = " CASCADE" if adapter_type in CASCADE_ENGINES else ""
        statement = f"DROP {obj_type} IF EXISTS {target_ddl.sql_relation(adapter_type, schema, name)}{suffix}"
        try:
            if adapter_type not in _DROP_NOTES and not _exists(conn, adapter_type, schema, name):
                target_ddl.rollback(conn)
                conn.close()
                return "skip", f"{table_name} does not exist"
            cursor = conn.cursor()
            cursor.execute(statement)
            notes = _drop_notes(cursor) if adapter_type in _DROP_NOTES else []
            conn.commit()
            cursor.close()
            conn.close()
        except Exception as exc:
            try:
                conn.close()
            except Exception:
                pass
            return "error", mask_secrets(server_words(exc), secrets_of(target_config))[:200]
        other = [str(message) for _, code, message in notes if code not in _NOTHING_DROPPED]
        if other:
            # E.g. DROP TABLE IF EXISTS on a view: the server drops nothing and only notes it.
            return "error", mask_secrets(other[0], secrets_of(target_config))[:200]
        if notes:
            return "skip", f"{table_name} does not exist"
        return "ok", ""

    @staticmethod
    def _clean_cache(project_dir: str, model_nodes: Mapping[str, Any]) -> int:
        from wend.federation.stash import Stash

        cache_path = os.path.join(project_dir, ".wend", "cache.duckdb")
        if not os.path.isfile(cache_path):
            return 0
        try:
            stash = Stash(project_dir)
            tables = stash.list_tables()
            wanted = {table for node in model_nodes.values() for table in stash.model_tables(getattr(node, "name", ""))}
            model_tables = [table for table in tables if table in wanted]
            for table in model_tables:
                stash.drop_table(table)
            stash.close_and_release()
            return len(model_tables)
        except Exception as exc:
            logger.debug("wend retract: cache cleanup failed: %s", exc)
            return 0


def _model_target(node: Any) -> str:
    """The target a model's config names, read by key and else as an attribute; "" when none."""
    config_obj = getattr(node, "config", None)
    if not config_obj:
        return ""
    try:
        return config_obj["target"] or ""
    except (KeyError, TypeError):
        return getattr(config_obj, "target", None) or ""


def _fault(schema: str, name: str) -> str | None:
    """Why the build could not have created `schema.name`; none when it could."""
    from wend.extraction import names

    return names.created_fault(name) or (names.created_fault(schema) if schema else None)


def _exists(conn: Any, adapter_type: str, schema: str, name: str) -> bool:
    """Whether a table or view answers to the unquoted name `schema.name` on the connection,
    whether or not the role may read it."""
    from wend.tasks import target_ddl

    if adapter_type in _FOLDS_TO_LOWER:
        schema, name = schema.lower(), name.lower()
    if not schema and adapter_type in _CURRENT_SCHEMA:
        rows = target_ddl.run(conn, _CURRENT_SCHEMA[adapter_type])
        schema = str(rows[0][0] or "") if rows else ""
    if adapter_type == "postgres":
        return bool(target_ddl.run(conn, _PG_RELATION, [schema, name]))
    return target_ddl.relation_kind(conn, adapter_type, schema, name) is not None


def _drop_notes(cursor: Any) -> list[tuple[Any, Any, Any]]:
    """The server's notes and warnings on the statement just run: (level, code, message)."""
    cursor.execute("SHOW WARNINGS")
    return [tuple(row[:3]) for row in cursor.fetchall() or ()]
