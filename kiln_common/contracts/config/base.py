"""Stands in for kiln_common's configuration base, kept to what the system uses."""

from __future__ import annotations

from dataclasses import dataclass

from kiln_common.contracts.config.metadata import Metadata
from kiln_common.dataclass_schema import kilnClassMixin


class CompareBehavior(Metadata):
    """Whether a config field takes part when two configs are compared."""

    Include = 1
    Exclude = 2

    @classmethod
    def metadata_key(cls) -> str:
        return "compare"


class MergeBehavior(Metadata):
    """How a config field combines with a value set elsewhere."""

    Append = 1
    Update = 2
    Clobber = 3

    @classmethod
    def metadata_key(cls) -> str:
        return "merge"


@dataclass
class BaseConfig(kilnClassMixin):
    """Base of every config record; it declares no field of its own."""
