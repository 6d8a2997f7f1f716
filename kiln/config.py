"""Stands in for kiln's runtime configuration, kept to what wend uses."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class RuntimeConfig:
    """The run's settings: the active target's output name and config, and the project's paths."""

    target_name: str
    credentials: dict[str, Any] = field(default_factory=dict, repr=False)
    project_root: str = "."
    seed_paths: list[str] = field(default_factory=lambda: ["seeds"])
    # What opens the run adapter's connections (`kiln.adapters.Connections`), from the product.
    connections: Any = field(default=None, repr=False)
