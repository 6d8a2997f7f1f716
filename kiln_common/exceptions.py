"""Stands in for kiln_common's exceptions, kept to what wend uses."""

from __future__ import annotations


class KilnInternalError(Exception):
    """A task was used in a state the framework should never reach."""


class KilnRuntimeError(Exception):
    """A run cannot go on: a cycle in the graph, a missing connection setting."""
