"""The words of the pushdown table (see `proven`): a column's family as it matters to a
comparison, a condition's shape, how it is written for the source, and what goes there."""

from __future__ import annotations

import enum
from dataclasses import dataclass

from sqlglot import exp


class Family(enum.Enum):
    """A column's type as it matters to a comparison."""

    INTEGER = "integer"
    DECIMAL = "decimal"  # exact, with a declared precision of at most 38 digits
    NUMERIC = "numeric without a declared precision"  # DuckDB's type for it is decided by the values
    DATE = "date"
    TIMESTAMP = "timestamp"  # without a time zone
    MOMENT_TEXT = "timestamp kept as ISO text"  # SQLite: 'YYYY-MM-DD[ HH:MM:SS[.f]]', no zone
    INSTANT = "timestamp with time zone"
    TEXT = "text"  # ordered byte for byte (a binary collation)
    TEXT_EQUALITY = "text, equal only when byte for byte equal"  # a deterministic linguistic collation
    TEXT_WIDER = "text, equal when byte for byte equal and more"  # case/accent-insensitive, PAD SPACE
    TEXT_OTHER = "text, compared otherwise"
    BOOLEAN = "boolean"
    BOOLEAN_NUMBER = "boolean kept as the numbers 0 and 1"
    FLOAT = "double"
    OTHER = "other"  # any value, as the engine keeps it


class Shape(enum.Enum):
    EQUALITY = "column = or IN literals"
    INEQUALITY = "column <> literal"
    ORDER = "column <, <=, >, >=, BETWEEN literals"
    NULL_TEST = "column IS [NOT] NULL"
    COLUMN_EQUALITY = "column =, <> column of the same family"
    COLUMN_ORDER = "column <, <=, >, >= column of the same family"
    TRUTH = "boolean column, = or IS TRUE/FALSE"
    LIKE = "column LIKE pattern"


class Form(enum.Enum):
    """How a condition is written for the source."""

    AS_WRITTEN = "as written"
    INSTANT = "with each literal as the instant DuckDB reads, a day wider without a zone"
    NUMBERS = "with TRUE as any number but 0 and FALSE as any number but 1"
    PREFIX_RANGE = "as the range of the pattern's literal prefix"
    DAY_RANGE = "as the range of the days of its literals"


@dataclass(frozen=True)
class Rule:
    exact: bool  # the source keeps exactly DuckDB's rows; else a superset of them
    form: Form
    reason: str


@dataclass(frozen=True)
class SourceColumn:
    """One column of a source table as its catalogue reports it."""

    name: str
    family: Family
    precision: int = 0  # DECIMAL: digits in all
    scale: int = 0  # DECIMAL: digits after the point; TIMESTAMP: digits of the fraction of a second
    collation: str = ""  # text: the collation the engine compares the column under
    padded: bool = False  # text kept with trailing blanks that the engine's comparisons ignore


@dataclass(frozen=True)
class Fitted:
    """What goes to the source for a condition: in DuckDB's syntax, to be written in the source's."""

    condition: exp.Expression
    exact: bool  # keeps exactly DuckDB's rows; else a superset of them
    widened: tuple[str, ...] = ()  # why it is wider, part by part


class Unproven(Exception):
    """A part of a condition whose shape is not proven on the engine."""
