"""Stands in for kiln's usage tracking, kept to what wend uses.

Tracking is off: every call is dropped unless a sink has been set with `set_sink`, which
tests use to record the events.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

Sink = Callable[[str, Mapping[str, Any]], None]

_sink: Sink | None = None


def set_sink(sink: Sink | None) -> Sink | None:
    """Send every later event to `sink` (none turns tracking off); returns the previous sink."""
    global _sink
    previous, _sink = _sink, sink
    return previous


def _track(event: str, payload: Mapping[str, Any]) -> None:
    if _sink is not None:
        _sink(event, payload)


def track_wend_seed(payload: Mapping[str, Any]) -> None:
    _track("wend_seed", payload)


def track_wend_retract(payload: Mapping[str, Any]) -> None:
    _track("wend_retract", payload)
