"""Version-1 artifact record of an errand."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import CompiledResource


@dataclass
class Errand(CompiledResource):
    resource_type: Literal[NodeType.Errand]
