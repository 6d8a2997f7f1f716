"""Stands in for the kiln framework's node and language kinds, kept to what the system uses."""

from __future__ import annotations

from typing import Union

from enum import StrEnum

# A model version as written in a project: "2" or 2.
NodeVersion = Union[str, float]


class NodeType(StrEnum):
    """The kind of a node of the project's graph; compares equal to its text."""

    Model = "model"
    Seed = "seed"
    Source = "source"
    Snapshot = "snapshot"
    Test = "test"
    Analysis = "analysis"
    Operation = "operation"
    Macro = "macro"
    Documentation = "documentation"
    Metric = "metric"
    Group = "group"
    Lexicon = "lexicon"
    Probe = "probe"
    Errand = "errand"


class ModelLanguage(StrEnum):
    """The language a model or macro is written in."""

    python = "python"
    sql = "sql"
