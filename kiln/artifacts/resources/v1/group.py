"""Version-1 artifact record of a group: a name and its owner."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

from kiln.artifacts.resources.base import BaseResource
from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.owner import Owner


@dataclass
class Group(BaseResource):
    name: str
    owner: Owner
    resource_type: Literal[NodeType.Group]
