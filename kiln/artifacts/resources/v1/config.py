"""Stands in for kiln's version-1 node config, kept to what the system uses."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List

from kiln_common.contracts.config.base import BaseConfig
from kiln_common.contracts.config.metadata import Metadata


def list_str() -> List[str]:
    """Default of a tags field: a new empty list."""
    return []


def metas(*behaviours: Metadata) -> Dict[str, Any]:
    """Field metadata carrying every behaviour given, later ones winning on a shared key."""
    metadata: Dict[str, Any] = {}
    for behaviour in behaviours:
        metadata = behaviour.meta(metadata)
    return metadata


@dataclass
class NodeConfig(BaseConfig):
    """Config of a node that is built in a target."""

    enabled: bool = True
    materialized: str = "view"
