"""Stands in for kiln's run result record, kept to what wend uses."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from kiln.artifacts.schemas.results import RunStatus


@dataclass
class RunResult:
    """What one node's run produced."""

    status: RunStatus
    thread_id: str
    execution_time: float
    timing: list[Any]
    message: str | None
    node: Any
    adapter_response: dict[str, Any] = field(default_factory=dict)
    failures: int | None = None
    batch_results: Any = None
