"""DuckDB as a source: its result's own types, and how a value a target cannot store is found."""

from __future__ import annotations

import logging
from typing import Any

from wend.extraction.carriage.forms import MYSQL_MAX_SCALE, Limit, UncarriedType, fetch, uncarried_message

logger = logging.getLogger(__name__)

# The closed table: the types target_types gives a column type on each target travel as
# themselves; these, by their first word, have no counterpart on the other engines and travel as
# their text, into a text column; a list or an array ("INTEGER[]", "INTEGER[3]") too. Any other
# type is refused.
AS_TEXT = (
    "INTERVAL", "BIT", "BITSTRING", "ENUM", "STRUCT", "MAP", "UNION", "BIGNUM", "VARINT", "TIME_NS",
)

# Types a DuckDB file of the default storage version cannot hold, even DuckDB to DuckDB.
NOT_STORED = ("VARIANT",)

# The condition a value a target cannot store meets here; {c} is the quoted column.
CONDITIONS: dict[Limit, str] = {
    Limit.NAN: "isnan({c})",
    Limit.INFINITY: "isinf({c})",
    Limit.NEGATIVE_ZERO: "{c} = 0 AND signbit({c})",
    # by the digits: rounding a full DECIMAL(38,37) overflows
    Limit.WIDE_FRACTION: f"length(rtrim(split_part(CAST({{c}} AS VARCHAR), '.', 2), '0')) > {MYSQL_MAX_SCALE}",
    Limit.NUL: "contains(CAST({c} AS VARCHAR), chr(0))",
    Limit.NANOSECONDS: "epoch_ns({c}) % 1000 <> 0",
    # compared, not by year(): a zoned timestamp's year() of 44 BC is 44
    Limit.YEAR_RANGE: "NOT isfinite({c}) OR {c} < DATE '0001-01-01' OR {c} >= DATE '10000-01-01'",
    # TRY_CAST: an unsigned type takes no negative bound
    Limit.PAST_INT64: "{c} > 9223372036854775807 OR TRY_CAST({c} AS HUGEINT) < -9223372036854775808",
    Limit.WIDE_WHOLE: "abs({c}) >= 1e35",
    Limit.INSTANT_RANGE: "NOT isfinite({c}) OR {c} < DATE '0001-01-01' OR {c} >= DATE '10000-01-01'",  # in UTC
    # PostgreSQL's range: DuckDB's dates reach past it both ways, its moments only before it
    Limit.PG_DATE_RANGE: "isfinite({c}) AND ({c} < DATE '4714-11-24 (BC)' OR {c} > DATE '5874897-12-31')",
    Limit.PG_TIMESTAMP_RANGE: "isfinite({c}) AND {c} < TIMESTAMP '4714-11-24 (BC) 00:00:00'",
    Limit.PG_INSTANT_RANGE: "isfinite({c}) AND {c} < TIMESTAMPTZ '4714-11-24 (BC) 00:00:00+00'",
}


def unstored(columns: list[tuple[str, str]]) -> tuple[dict[str, str], list[str]]:
    """Of a result's (name, DuckDB type) columns: the refusals of those a DuckDB file cannot hold,
    by name, and the names of the others, in order (DuckDB to DuckDB carries every other type)."""
    refused, carried = {}, []
    for name, type_text in columns:
        if type_text.strip().upper().split("(")[0] in NOT_STORED:
            refused[name] = uncarried_message(name, type_text)
        else:
            carried.append(name)
    return refused, carried


def check_as_text(name: str, type_text: str, engine: str) -> None:
    """Refuse, naming the column, a type with no column type of its own on the target `engine`
    (a database other than DuckDB) that is not carried as its text either."""
    text = type_text.strip().upper()
    base = text.split("(")[0].split(" ")[0]
    if text.endswith("]") or base in AS_TEXT:
        return
    if base in NOT_STORED:  # a DuckDB target does not hold it either
        raise UncarriedType({name: uncarried_message(name, type_text)})
    raise UncarriedType({name: f"column '{name}' of type {type_text} cannot be moved into {engine}:"
                               " only a DuckDB target holds its values exactly"})


def column_types(conn: Any, select: str) -> list[tuple[str, str]]:
    """The (name, DuckDB type) columns of a query's result."""
    return [(row[0], row[1]) for row in fetch(conn, f"DESCRIBE SELECT * FROM ({select}) wend_columns")]
