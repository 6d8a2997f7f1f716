"""Stands in for kiln's node-type module, kept to what wend uses: the one `NodeType` enumeration."""

from kiln.artifacts.resources.types import NodeType

__all__ = ["NodeType"]
