"""Stands in for kiln's dependency graph and node selection, kept to what wend uses."""

from __future__ import annotations

import logging
from collections.abc import Collection, Iterable, Mapping, Sequence
from graphlib import CycleError, TopologicalSorter
from typing import Any

from kiln_common.exceptions import KilnRuntimeError

logger = logging.getLogger(__name__)


class Graph:
    """Unique id of every node and source to the unique ids of its direct parents."""

    def __init__(self, parents: Mapping[str, Iterable[str]]):
        self.parents: dict[str, set[str]] = {uid: set(deps) for uid, deps in parents.items()}

    @classmethod
    def from_manifest(cls, manifest: Any) -> Graph:
        known = set(manifest.nodes) | set(manifest.sources)
        parents: dict[str, list[str]] = {uid: [] for uid in manifest.sources}
        for uid, node in manifest.nodes.items():
            depends_on = getattr(node, "depends_on", None)
            parents[uid] = [dep for dep in getattr(depends_on, "nodes", None) or [] if dep in known]
        return cls(parents)

    def ancestors(self, uid: str) -> set[str]:
        seen: set[str] = set()
        stack = list(self.parents.get(uid, ()))
        while stack:
            parent = stack.pop()
            if parent not in seen:
                seen.add(parent)
                stack.extend(self.parents.get(parent, ()))
        return seen

    def sorted(self, uids: Collection[str]) -> list[str]:
        """`uids` in dependency order (parents first), also through nodes not among them."""
        try:
            order = list(TopologicalSorter(self.parents).static_order())
        except CycleError as exc:
            raise KilnRuntimeError(f"Found a cycle: {' --> '.join(exc.args[1])}") from None
        return [uid for uid in order if uid in uids]


class ResourceTypeSelector:
    """Selects the nodes of the given kinds; a spec of names or unique ids narrows the choice."""

    def __init__(self, graph: Graph, manifest: Any, previous_state: Any, resource_types: Sequence[Any]):
        self.graph = graph
        self.manifest = manifest
        self.previous_state = previous_state
        self.resource_types = list(resource_types)

    def get_selected(self, spec: Sequence[str] | None) -> set[str]:
        candidates = {
            uid: node for uid, node in self.manifest.nodes.items()
            if getattr(node, "resource_type", None) in self.resource_types
            and getattr(getattr(node, "config", None), "enabled", True)
        }
        if not spec:
            return set(candidates)
        selected = set()
        for wanted in spec:
            matches = {uid for uid, node in candidates.items() if wanted in (uid, node.name)}
            if not matches:
                logger.warning("The selection criterion '%s' does not match any enabled node", wanted)
            selected |= matches
        return selected
