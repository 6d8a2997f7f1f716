"""Mistakes that a run would otherwise meet late, once per model or per movement, refused before
the first node: a ref to a disabled model, a SQLite schema holding the separator of a database
and a table, a database file whose path its reader cannot open. Model configs that the model's
materialization never reads get one warning line.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any

from kiln.node_types import NodeType
from wend.extraction.cartographer import sqlite_path_fault
from wend.extraction.duckfile import duckdb_path_fault
from wend.extraction.masking import mask_secrets, secrets_of
from wend.tasks.preflight import Profile, ProjectCheckError, _models, _source_locations, _where

logger = logging.getLogger(__name__)

# Why a database file's path cannot be opened, per adapter type.
PATH_FAULTS = {"duckdb": duckdb_path_fault, "sqlite": sqlite_path_fault}
# Configs that incremental models alone read.
INCREMENTAL_CONFIGS = ("incremental_key", "unique_key", "incremental_source")


def check_refs_enabled(manifest: Any) -> None:
    """Refuse an enabled model that refers to a disabled one: the disabled model is never built."""
    for node in _models(manifest):
        if not node.config.enabled:
            continue
        for uid in node.depends_on.nodes:
            upstream = manifest.nodes.get(uid)
            if upstream is not None and upstream.resource_type == NodeType.Model and not upstream.config.enabled:
                raise ProjectCheckError(
                    f"{_where(node)}: model '{node.name}' refers to model '{upstream.name}' ({_where(upstream)}),"
                    " which is disabled (enabled: false); enable it or remove the ref"
                )


def check_sqlite_schemas(manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> None:
    """Refuse a schema holding "." for a source read on a SQLite file: SQLite reads it as the
    separator of a database and a table, so no table is ever found."""
    for uid, locations in _source_locations(manifest, feeds, profile).items():
        source = manifest.sources[uid]
        for location in sorted(locations):
            config = profile.outputs[location]
            if config.get("type") != "sqlite":
                continue
            schema = source.schema or config.get("schema")
            if not isinstance(schema, str) or "." not in schema:
                continue
            where = (f"{source.original_file_path}: schema '{schema}' of source '{source.source_name}'"
                     if source.schema else f"{profile.path}: schema '{schema}' of output '{location}'")
            raise ProjectCheckError(
                f"{where} holds '.', which SQLite reads between a database and a table, so source"
                f" '{source.source_name}.{source.name}' cannot be read on sqlite output '{location}'; a SQLite"
                " file's tables are in schema main"
            )


def check_file_paths(profile: Profile, used: set[str]) -> None:
    """Refuse a DuckDB or SQLite output whose file path its reader cannot open, once for the output."""
    for name in sorted(used):
        config = profile.outputs[name]
        fault = PATH_FAULTS.get(str(config.get("type")))
        key = next((key for key in ("path", "database") if config.get(key)), None)
        reason = fault(str(config[key])) if fault and key else None
        if reason:
            # A path may carry a token among its options ("md:db?motherduck_token=..."): masked.
            shown = mask_secrets(str(config[key]), secrets_of(config, str(config[key])))
            raise ProjectCheckError(f"{profile.path}: output '{name}' has '{key}: {shown}', which cannot be"
                                    f" opened: {reason}; rename the file")


def warn_unused_configs(manifest: Any) -> None:
    """One warning line per model that sets configs only incremental models read."""
    for node in _models(manifest):
        if not node.config.enabled or node.config.materialized == "incremental":
            continue
        unused = [key for key in INCREMENTAL_CONFIGS if node.config.get(key) is not None]
        if unused:
            logger.warning("%s: config %s of model '%s' is unused: the model is a %s, not incremental",
                           _where(node), ", ".join(unused), node.name, node.config.materialized)


def check(manifest: Any, feeds: Mapping[str, Any], profile: Profile, used: set[str]) -> None:
    """Every check above; the warnings come once nothing is refused."""
    check_refs_enabled(manifest)
    check_file_paths(profile, used)
    check_sqlite_schemas(manifest, feeds, profile)
    warn_unused_configs(manifest)
