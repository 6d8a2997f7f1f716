"""Version-1 artifact record of a hook, a node of the operation kind."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal, Optional

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import CompiledResource


@dataclass
class HookNode(CompiledResource):
    resource_type: Literal[NodeType.Operation]
    index: Optional[int] = None
