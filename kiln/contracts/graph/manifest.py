"""Stands in for kiln's manifest, kept to what wend uses."""

from __future__ import annotations

from dataclasses import dataclass, field

from kiln.contracts.graph.nodes import ManifestNode, SourceDefinition


@dataclass
class Manifest:
    """A loaded project: `nodes` holds models, seeds and the rest; `sources` the source tables."""

    nodes: dict[str, ManifestNode] = field(default_factory=dict)
    sources: dict[str, SourceDefinition] = field(default_factory=dict)

    def add(self, *items: ManifestNode | SourceDefinition) -> Manifest:
        """Add nodes and sources under their unique ids, in the order given."""
        for item in items:
            target = self.sources if isinstance(item, SourceDefinition) else self.nodes
            target[item.unique_id] = item
        return self
