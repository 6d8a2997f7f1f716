"""Stands in for kiln's resource bases, kept to what the system uses.

The bases declare required fields only, so a record may add required fields
after them and re-declare `name`, `resource_type` or `config` in place.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional

from kiln.artifacts.resources.types import NodeType
from kiln_common.dataclass_schema import kilnClassMixin


@dataclass
class BaseResource(kilnClassMixin):
    """Any resource of a project: what it is and the file it comes from."""

    name: str
    resource_type: NodeType
    package_name: str
    path: str
    original_file_path: str
    unique_id: str


@dataclass
class GraphResource(BaseResource):
    """A resource that is a node of the project's graph."""

    fqn: List[str]


@dataclass
class Docs(kilnClassMixin):
    """How a resource shows in the project's documentation."""

    show: bool = True
    node_color: Optional[str] = None
