"""DuckDB as a source: its result's own types, and how a value a target cannot store is found."""

from __future__ import annotations

import logging
from typing import Any

from wend.extraction.carriage.forms import MYSQL_MAX_SCALE, Limit, fetch

logger = logging.getLogger(__name__)

# The condition a value a target cannot store meets here; {c} is the quoted column.
CONDITIONS: dict[Limit, str] = {
    Limit.NAN: "isnan({c})",
    Limit.INFINITY: "isinf({c})",
    Limit.NEGATIVE_ZERO: "{c} = 0 AND signbit({c})",
    Limit.WIDE_FRACTION: f"{{c}} <> round({{c}}, {MYSQL_MAX_SCALE})",
    Limit.NANOSECONDS: "epoch_ns({c}) % 1000 <> 0",
}


def column_types(conn: Any, select: str) -> list[tuple[str, str]]:
    """The (name, DuckDB type) columns of a query's result."""
    return [(row[0], row[1]) for row in fetch(conn, f"DESCRIBE SELECT * FROM ({select}) wend_columns")]
