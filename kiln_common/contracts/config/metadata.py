"""Stands in for kiln_common's field-metadata behaviours, kept to what the system uses.

A behaviour only marks a field (`field(metadata=...)`); nothing here acts on the marks.
"""

from __future__ import annotations

from enum import Enum
from typing import Any, Dict, Optional


class Metadata(Enum):
    """A field behaviour; `meta()` gives the field metadata that carries it."""

    @classmethod
    def metadata_key(cls) -> str:
        raise NotImplementedError(f"{cls.__name__} names no metadata key")

    def meta(self, existing: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        return {**(existing or {}), self.metadata_key(): self}


class ShowBehavior(Metadata):
    """Whether a config field is shown to the user."""

    Show = 1
    Hide = 2

    @classmethod
    def metadata_key(cls) -> str:
        return "show_hide"
