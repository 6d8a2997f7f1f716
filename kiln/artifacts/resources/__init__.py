"""Stands in for kiln's artifact resources package, kept to what the system uses.

It re-exports the framework's shared records and types only; record modules under `v1`
are imported by name, never from here. The records load when first asked for, so that the
node kinds of `types` load without them.
"""

from __future__ import annotations

import importlib
from typing import Any

from kiln.artifacts.resources.types import NodeVersion

_LAZY = {
    "DependsOn": "kiln.artifacts.resources.v1.components",
    "SourceFileMetadata": "kiln.artifacts.resources.v1.semantic_layer_components",
}

__all__ = ["DependsOn", "NodeVersion", "SourceFileMetadata"]


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
