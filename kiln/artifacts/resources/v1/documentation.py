"""Version-1 artifact record of a documentation block."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

from kiln.artifacts.resources.base import BaseResource
from kiln.artifacts.resources.types import NodeType


@dataclass
class Documentation(BaseResource):
    resource_type: Literal[NodeType.Documentation]
    block_contents: str
