"""Stands in for kiln's artifact resources package, kept to what the system uses.

It re-exports the framework's shared records and types only; record modules under `v1`
are imported by name, never from here.
"""

from kiln.artifacts.resources.types import NodeVersion
from kiln.artifacts.resources.v1.components import DependsOn
from kiln.artifacts.resources.v1.semantic_layer_components import SourceFileMetadata

__all__ = ["DependsOn", "NodeVersion", "SourceFileMetadata"]
