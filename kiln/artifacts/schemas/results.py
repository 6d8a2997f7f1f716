"""Stands in for kiln's result statuses, kept to what wend uses."""

from __future__ import annotations

from enum import StrEnum


class RunStatus(StrEnum):
    Success = "success"
    Error = "error"
    Skipped = "skipped"
