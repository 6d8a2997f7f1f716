"""Model resolution: each model's target, its remote inputs and its execution path.

Targets and connections are output names of profiles.yml, compared as plain
text. An input is remote when it lives on another output than the model.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass, field
from enum import Enum
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from kiln.contracts.graph.protocols import ManifestProtocol, ModelNodeProtocol

logger = logging.getLogger(__name__)

_MISSING = object()
_MODEL_TYPES = ("model", "ModelNode")


class ExecutionPath(Enum):
    """How a model is built: by its remote inputs and its target."""

    DEFAULT_PUSHDOWN = "default_pushdown"
    NON_DEFAULT_PUSHDOWN = "non_default_pushdown"
    SLING_DIRECT = "sling_direct"
    CRUCIBLE = "crucible"


@dataclass(slots=True)
class RemoteSource:
    """A source table a model reads from another output than its target."""

    source_unique_id: str
    source_name: str
    table_name: str
    connection: str
    schema: str | None = None
    identifier: str | None = None


@dataclass(slots=True)
class ResolvedModel:
    """One model's target, remote inputs and execution path."""

    model_unique_id: str
    model_name: str
    target: str
    execution_path: ExecutionPath
    remote_sources: list[RemoteSource] = field(default_factory=list)
    remote_refs: list[str] = field(default_factory=list)


def _node_target(node: Any, default_target: str, cli_target: str | None) -> str:
    if cli_target:
        return cli_target
    config = getattr(node, "config", None)
    if config:
        target = getattr(config, "target", None)
        if target:
            return target
        extra = getattr(config, "_extra", None)
        if extra:
            target = extra.get("target")
            if target:
                return target
    return default_target


def resolve_model_path(
    model_node: ModelNodeProtocol,
    manifest: ManifestProtocol,
    default_target: str,
    feeds: Mapping[str, str],
    cli_target: str | None = None,
) -> ResolvedModel:
    """Resolve one model's target, remote sources and refs, and execution path."""
    return _resolve(model_node, manifest, default_target, feeds, cli_target, {})


def _resolve(
    model_node: Any,
    manifest: Any,
    default_target: str,
    feeds: Mapping[str, str],
    cli_target: str | None,
    upstream_targets: dict[str, str | None],
) -> ResolvedModel:
    # upstream_targets: dependency id -> that model's target (None: not in the manifest),
    # shared across the models of one resolve_all_models call
    name = getattr(model_node, "name", _MISSING)
    if name is _MISSING:
        name = str(model_node)
    unique_id = getattr(model_node, "unique_id", name)
    target = _node_target(model_node, default_target, cli_target)

    depends_on = getattr(model_node, "depends_on", None)
    dependencies = (getattr(depends_on, "nodes", None) or ()) if depends_on else ()

    remote_sources: list[RemoteSource] = []
    remote_refs: list[str] = []
    for dependency in dependencies:
        if dependency.startswith("source."):
            source = manifest.sources.get(dependency)
            if not source:
                continue
            source_name = getattr(source, "source_name", "")
            connection = feeds.get(source_name)
            if not connection or connection == target:
                continue
            remote_sources.append(
                RemoteSource(
                    dependency,
                    source_name,
                    getattr(source, "name", ""),
                    connection,
                    getattr(source, "schema", None),
                    getattr(source, "identifier", None),
                )
            )
        elif dependency.startswith("model."):
            if dependency in upstream_targets:
                upstream_target = upstream_targets[dependency]
            else:
                upstream = manifest.nodes.get(dependency)
                upstream_target = _node_target(upstream, default_target, cli_target) if upstream else None
                upstream_targets[dependency] = upstream_target
            if upstream_target is not None and upstream_target != target:
                remote_refs.append(dependency)

    remote_count = len(remote_sources) + len(remote_refs)
    if remote_count == 0:
        path = ExecutionPath.DEFAULT_PUSHDOWN if target == default_target else ExecutionPath.NON_DEFAULT_PUSHDOWN
    elif remote_count == 1:
        path = ExecutionPath.SLING_DIRECT
    else:
        path = ExecutionPath.CRUCIBLE
    return ResolvedModel(unique_id, name, target, path, remote_sources, remote_refs)


def resolve_all_models(
    manifest: ManifestProtocol,
    default_target: str,
    feeds: Mapping[str, str],
    cli_target: str | None = None,
) -> dict[str, ResolvedModel]:
    """Resolve every model node of the manifest, keyed as in ``manifest.nodes``."""
    resolved: dict[str, ResolvedModel] = {}
    upstream_targets: dict[str, str | None] = {}
    path_counts: dict[str, int] = {}
    for key, node in manifest.nodes.items():
        resource_type = getattr(node, "resource_type", None)
        if resource_type and str(resource_type) in _MODEL_TYPES:
            model = _resolve(node, manifest, default_target, feeds, cli_target, upstream_targets)
            resolved[key] = model
            upstream_targets[key] = model.target
            value = model.execution_path._value_
            path_counts[value] = path_counts.get(value, 0) + 1
    logger.info("WEND resolved %d models: %s", len(resolved), path_counts)
    return resolved
