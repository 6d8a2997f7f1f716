"""The words the carriage tables are written in: the text forms values travel in, a source-side
cast, and a column of a transfer with the DuckDB type its values arrive as."""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from enum import Enum
from typing import Any

from sqlglot import exp

logger = logging.getLogger(__name__)

T = exp.DataType.Type

MAX_DECIMAL_DIGITS = 38
# A bare DECIMAL or NUMERIC: a number of unconstrained precision (PostgreSQL's plain numeric).
UNBOUNDED_DECIMAL = ("DECIMAL", "NUMERIC")


class Carry(Enum):
    """The text form in which a carried column's values reach Sling."""

    # The value's own text, which a cast to its type reads back: a float's shortest exact
    # digits, 'NaN', 'Infinity', '-Infinity' (SQLite: the value as Sling writes it, '+Inf'); a
    # numeric's digits or 'NaN'; a time such as '24:00:00'; a timetz with its offset; JSON
    # text; a bit field as unsigned decimal digits.
    TEXT = "text"
    # Bytes as hexadecimal digits.
    HEX = "hex"
    # An instant as its UTC wall time 'YYYY-MM-DD HH:MM:SS.ffffff', or 'infinity'/'-infinity';
    # a year before 1 as an astronomical year: '0000' is 1 BC, '-0043' 44 BC.
    UTC = "utc"


@dataclass(frozen=True)
class SourceCast:
    """One column kind's cast on a source: `sql` holds `{c}` for the quoted column."""

    sql: str
    carry: Carry


MYSQL_MAX_SCALE = 30
MYSQL_MAX_WHOLE = 35  # decimal(65,30)


class Limit(Enum):
    """A kind of value that a target cannot store."""

    NAN = "NaN"
    INFINITY = "an infinity"
    NEGATIVE_ZERO = "-0.0"
    WIDE_FRACTION = f"more than {MYSQL_MAX_SCALE} fractional digits"
    NANOSECONDS = "nanoseconds"
    NUL = "the character NUL"
    NOT_BOOLEAN = "a number other than 0 and 1"
    ZERO_DATE = "a zero date or a zero month or day"
    TIME_RANGE = "a time of day outside 00:00:00 to 24:00:00"
    YEAR_RANGE = "a moment outside the years 1 to 9999"
    INSTANT_RANGE = "an instant outside the years 1 to 9999 in UTC"
    PAST_INT64 = "an integer past 2^63 - 1"
    PG_DATE_RANGE = "a date outside 4714-11-24 BC to 5874897-12-31"
    PG_TIMESTAMP_RANGE = "a moment before 4714-11-24 BC"
    PG_INSTANT_RANGE = "an instant before 4714-11-24 BC in UTC"
    WIDE_WHOLE = f"more than {MYSQL_MAX_WHOLE} digits before the point"
    ANY = ""  # the type itself has no exact form on the target


class UnfitValues(RuntimeError):
    """A source column holds values that no one DuckDB type holds together."""


class UncarriedType(UnfitValues):
    """Source columns whose types are not in their engine's closed table: nothing moves.

    `refused` gives each such column's one-line refusal by name, `carried` the names of the
    other columns, in order, and `columns` every column's name in the result's order.
    """

    def __init__(self, refused: Mapping[str, str], carried: Sequence[str] = (), columns: Sequence[str] = ()) -> None:
        self.refused = dict(refused)
        self.carried = list(carried)
        self.columns = list(columns) or [*self.carried, *(name for name in self.refused if name not in self.carried)]
        super().__init__(next(iter(self.refused.values())))


@dataclass(frozen=True)
class LeftOut:
    """Columns left out of a table extracted into DuckDB because their type or values cannot
    arrive exactly: each one's refusal by name, and every column of the source's result in
    order, with the DuckDB type it would have had (empty where none would hold it)."""

    refused: dict[str, str]
    columns: tuple[tuple[str, str], ...]


def uncarried_message(name: str, type_name: str) -> str:
    return f"column '{name}' of type {type_name} cannot be moved: no target holds its values exactly"


# The type text of a column carried as the source's own text of its values, into a text column.
SOURCE_TEXT = "SOURCE TEXT"


@dataclass(frozen=True)
class Column:
    """A column of a transfer: its name and DuckDB type.

    Without a type, the column's values decide it; a `numeric` column is a decimal whose
    precision the values decide, with at least `scale` digits after the point.
    """

    name: str
    duckdb_type: str | None = None
    numeric: bool = False
    scale: int = 0
    embedded_json: bool = False  # Sling writes the values as JSON, not as text holding JSON
    source_type: str = ""  # the type text for the source's casts, when not `duckdb_type`
    carry: Carry | None = None  # the text form the source query gives the values in

    @property
    def cast_type(self) -> str:
        """The column's type text as `casts.cast_query` takes it."""
        return self.source_type or self.duckdb_type or ("DECIMAL" if self.numeric else "")


def decimal_column(name: str, precision: Any, scale: Any) -> Column:
    if precision and 0 < int(precision) <= MAX_DECIMAL_DIGITS:
        return Column(name, f"DECIMAL({int(precision)},{int(scale or 0)})")
    return Column(name, numeric=True, scale=int(scale or 0))


def empty_description(conn: Any, query: str) -> tuple[Any, Any]:
    """The driver's description of a query's result, and the raw fields where the driver has them."""
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT * FROM ({query}) wend_columns WHERE 1 = 0")
        return list(cursor.description or []), getattr(getattr(cursor, "_result", None), "fields", None)
    finally:
        cursor.close()


def fetch(conn: Any, sql: str) -> list[tuple]:
    cursor = conn.cursor()
    try:
        cursor.execute(sql)
        return [tuple(row) for row in cursor.fetchall()] if cursor.description else []
    finally:
        cursor.close()


def duckdb_type_of(declared: str, dialect: str) -> str:
    """A declared type of the source's dialect as DuckDB type text; empty when unknown."""
    text = (declared or "").strip()
    if text.upper() in UNBOUNDED_DECIMAL:
        return "DECIMAL"
    try:
        data_type = exp.DataType.build(text, dialect=dialect) if text else None
    except Exception:
        return ""
    if data_type is None:
        return ""
    if dialect == "sqlite" and data_type.this in exp.DataType.INTEGER_TYPES:
        return "BIGINT"  # every integer column of SQLite holds 64 bits
    return data_type.sql(dialect="duckdb")
