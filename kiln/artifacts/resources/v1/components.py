"""Stands in for kiln's version-1 resource components, kept to what the system uses."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from kiln.artifacts.resources.base import GraphResource
from kiln.artifacts.resources.types import NodeVersion
from kiln.artifacts.resources.v1.config import NodeConfig
from kiln_common.dataclass_schema import kilnClassMixin


@dataclass
class MacroDependsOn(kilnClassMixin):
    """Unique ids of the macros a resource calls."""

    macros: List[str] = field(default_factory=list)


@dataclass
class DependsOn(MacroDependsOn):
    """Unique ids of the macros and nodes a resource depends on."""

    nodes: List[str] = field(default_factory=list)


@dataclass
class RefArgs(kilnClassMixin):
    """One `ref(...)` call: the referenced node's name, package and version."""

    name: str
    package: Optional[str] = None
    version: Optional[NodeVersion] = None


@dataclass
class DeferRelation(kilnClassMixin):
    """The relation of another environment that a deferred node reads instead of its own."""

    alias: str
    schema: str
    database: Optional[str] = None
    relation_name: Optional[str] = None


@dataclass
class CompiledResource(GraphResource):
    """A node with code of its own and a config."""

    config: NodeConfig
    raw_code: str

    def __post_serialize__(self, dct: Dict[str, Any], context: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        return dct
