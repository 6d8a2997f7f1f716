"""Stands in for kiln_semantic_interfaces' reference records, kept to what the system uses.

References are immutable and hashable; two are equal only when they are of the
same kind and name the same element.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class ElementReference:
    element_name: str


@dataclass(frozen=True)
class LinkableElementReference(ElementReference):
    """An element that a query can group or filter by: an entity or a dimension."""


@dataclass(frozen=True)
class EntityReference(LinkableElementReference):
    pass


@dataclass(frozen=True)
class DimensionReference(LinkableElementReference):
    pass


@dataclass(frozen=True)
class TimeDimensionReference(DimensionReference):
    pass


@dataclass(frozen=True)
class MeasureReference(ElementReference):
    pass


@dataclass(frozen=True)
class MetricReference(ElementReference):
    pass


@dataclass(frozen=True)
class LexiconReference:
    lexicon_name: str
