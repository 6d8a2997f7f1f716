"""Stands in for kiln's manifest nodes, kept to what wend uses.

Nodes are built by keyword. A node's `unique_id` defaults to its kind, package and name joined
by dots ("model.shop.orders"; a source adds its source name: "source.shop.raw.orders").
"""

from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import Any

from kiln.node_types import NodeType


@dataclass(kw_only=True)
class NodeConfig:
    """A node's config. Entries the framework does not know by name live in `_extra`.

    Read by key (`config["target"]`), a named entry that is set wins, else `_extra` answers.
    """

    materialized: str = "table"
    target: str | None = None
    schema: str | None = None
    enabled: bool = True
    _extra: dict[str, Any] = field(default_factory=dict)

    def __getitem__(self, key: str) -> Any:
        named = key != "_extra" and key in _field_names(type(self))
        if named and (getattr(self, key) is not None or key not in self._extra):
            return getattr(self, key)
        return self._extra[key]

    def get(self, key: str, default: Any = None) -> Any:
        try:
            return self[key]
        except KeyError:
            return default


def _field_names(cls: type) -> set[str]:
    return {f.name for f in fields(cls)}


@dataclass(kw_only=True)
class DependsOn:
    nodes: list[str] = field(default_factory=list)


@dataclass(kw_only=True)
class ManifestNode:
    """A node of the manifest's `nodes` mapping: a model, a seed, a test..."""

    name: str
    resource_type: NodeType
    unique_id: str = ""
    package_name: str = "project"
    database: str = ""
    schema: str = ""
    config: NodeConfig = field(default_factory=NodeConfig)
    depends_on: DependsOn = field(default_factory=DependsOn)
    original_file_path: str | None = None
    root_path: str | None = None

    def __post_init__(self) -> None:
        if not self.unique_id:
            self.unique_id = f"{self.resource_type}.{self.package_name}.{self.name}"

    def get_materialization(self) -> str:
        return self.config.materialized


@dataclass(kw_only=True)
class ModelNode(ManifestNode):
    resource_type: NodeType = NodeType.Model
    raw_code: str = ""
    compiled_code: str | None = None


@dataclass(kw_only=True)
class SeedNode(ManifestNode):
    resource_type: NodeType = NodeType.Seed
    config: NodeConfig = field(default_factory=lambda: NodeConfig(materialized="seed"))


@dataclass(kw_only=True)
class SourceDefinition:
    """A table of a source group, held in the manifest's `sources` mapping."""

    source_name: str
    name: str
    resource_type: NodeType = NodeType.Source
    unique_id: str = ""
    package_name: str = "project"
    database: str = ""
    schema: str | None = None
    identifier: str | None = None
    original_file_path: str | None = None  # the YAML file that declares it

    def __post_init__(self) -> None:
        if not self.unique_id:
            self.unique_id = f"{self.resource_type}.{self.package_name}.{self.source_name}.{self.name}"
        if self.identifier is None:
            self.identifier = self.name
