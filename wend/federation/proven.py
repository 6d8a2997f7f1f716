"""The conditions a source engine evaluates exactly as DuckDB does over the copy of its rows.

A condition goes to a source only when each of its parts has a shape listed for that engine and
for the family of the column's type, as the source's catalogue reports it, and each literal in
it is one the engine reads as the same value of that family. Everything else stays in DuckDB,
which evaluates the model's whole WHERE again anyway.
"""

from __future__ import annotations

import enum
import logging
from collections.abc import Mapping
from dataclasses import dataclass
from datetime import date, datetime

from sqlglot import exp

logger = logging.getLogger(__name__)


class Family(enum.Enum):
    """A column's type as it matters to a comparison."""

    INTEGER = "integer"
    DECIMAL = "decimal"  # exact, with a declared precision of at most 38 digits
    DATE = "date"
    TIMESTAMP = "timestamp"  # without a time zone
    TEXT = "text"  # ordered byte for byte (a binary collation)
    TEXT_EQUALITY = "text, equal only when byte for byte equal"  # a deterministic linguistic collation
    TEXT_OTHER = "text, compared otherwise"
    BOOLEAN = "boolean"
    FLOAT = "float"
    OTHER = "other"  # any value, as the engine keeps it


class Shape(enum.Enum):
    EQUALITY = "column =, <>, IN, NOT IN literals"
    ORDER = "column <, <=, >, >=, BETWEEN literals"
    NULL_TEST = "column IS [NOT] NULL"
    COLUMN_EQUALITY = "column =, <> column of the same family"
    COLUMN_ORDER = "column <, <=, >, >= column of the same family"


_EVERY = frozenset(Shape)
_EQUALITY = frozenset({Shape.EQUALITY, Shape.NULL_TEST, Shape.COLUMN_EQUALITY})
_NULL_TEST = frozenset({Shape.NULL_TEST})

# The shapes proven on each engine, by column family. AND, OR, NOT and parentheses over proven
# conditions are proven too: every engine here follows SQL's three-valued logic.
POSTGRES_PROVEN: dict[Family, frozenset[Shape]] = {
    Family.INTEGER: _EVERY,
    Family.DECIMAL: _EVERY,
    Family.DATE: _EVERY,
    Family.TIMESTAMP: _EVERY,
    Family.TEXT: _EVERY,
    Family.TEXT_EQUALITY: _EQUALITY,
    Family.TEXT_OTHER: _NULL_TEST,
    Family.BOOLEAN: _NULL_TEST,
    Family.FLOAT: _NULL_TEST,
}
MARIADB_PROVEN: dict[Family, frozenset[Shape]] = {
    Family.INTEGER: _EVERY,
    Family.DECIMAL: _EVERY,
    Family.DATE: _EVERY,
    Family.TIMESTAMP: _EVERY,
    Family.TEXT: _EVERY,
    Family.TEXT_OTHER: _NULL_TEST,
    Family.FLOAT: _NULL_TEST,
}
# SQLite keeps any value in any column: the catalogue reader gives INTEGER and TEXT only to
# columns whose stored values are all of that class.
SQLITE_PROVEN: dict[Family, frozenset[Shape]] = {
    Family.INTEGER: _EVERY,
    Family.TEXT: _EVERY,
    Family.TEXT_OTHER: _NULL_TEST,
    Family.OTHER: _NULL_TEST,
}
# A DuckDB file compares as the model does, but a condition taken apart from the rest of the
# WHERE may meet values that fail a cast the whole WHERE never makes: literals of the column's
# own family only there too.
DUCKDB_PROVEN: dict[Family, frozenset[Shape]] = {
    Family.INTEGER: _EVERY,
    Family.DECIMAL: _EVERY,
    Family.DATE: _EVERY,
    Family.TIMESTAMP: _EVERY,
    Family.TEXT: _EVERY,
    Family.TEXT_OTHER: _NULL_TEST,
    Family.BOOLEAN: _NULL_TEST,
    Family.FLOAT: _NULL_TEST,
    Family.OTHER: _NULL_TEST,
}
# Per sqlglot dialect.
PROVEN: dict[str, dict[Family, frozenset[Shape]]] = {
    "postgres": POSTGRES_PROVEN,
    "mysql": MARIADB_PROVEN,
    "sqlite": SQLITE_PROVEN,
    "duckdb": DUCKDB_PROVEN,
}

MAX_DECIMAL_DIGITS = 38
_INT64 = 2**63
_COMPARISONS = {exp.EQ: Shape.EQUALITY, exp.NEQ: Shape.EQUALITY, exp.GT: Shape.ORDER, exp.GTE: Shape.ORDER,
                exp.LT: Shape.ORDER, exp.LTE: Shape.ORDER}
_COLUMN_SHAPES = {Shape.EQUALITY: Shape.COLUMN_EQUALITY, Shape.ORDER: Shape.COLUMN_ORDER}
_TEXT_FAMILIES = (Family.TEXT, Family.TEXT_EQUALITY)
# Engines that read an unquoted column name in lower case; the others ignore its case.
_FOLDS_TO_LOWER = frozenset({"postgres"})


@dataclass(frozen=True)
class SourceColumn:
    """One column of a source table as its catalogue reports it."""

    name: str
    family: Family
    precision: int = 0  # DECIMAL: digits in all
    scale: int = 0  # DECIMAL: digits after the point; TIMESTAMP: digits of the fraction of a second
    collation: str = ""  # TEXT: the collation the engine compares the column under
    padded: bool = False  # text kept with trailing blanks that the engine's comparisons ignore


class ByteOrder(enum.Enum):
    """How an engine compares a text column in the order of its UTF-8 bytes, which is DuckDB's
    order of text."""

    OWN = "the column's own comparison"  # its collation orders it byte for byte
    CONVERTED = "the column's value as UTF-8 bytes"
    NONE = "no byte order proven"


# By dialect and column family. A blank-padded column has none: its engine compares it without
# the trailing blanks that it keeps, and DuckDB compares them too.
BYTE_ORDER: dict[str, dict[Family, ByteOrder]] = {
    "postgres": {Family.TEXT: ByteOrder.OWN, Family.TEXT_EQUALITY: ByteOrder.CONVERTED,
                 Family.TEXT_OTHER: ByteOrder.CONVERTED},
    # A CHAR column is read without its trailing blanks, and converted so too.
    "mysql": {Family.TEXT: ByteOrder.OWN, Family.TEXT_OTHER: ByteOrder.CONVERTED},
    "sqlite": {Family.TEXT: ByteOrder.OWN, Family.TEXT_OTHER: ByteOrder.CONVERTED},
    # A view keeps the collations of its tables' columns, which no catalogue of DuckDB tells.
    "duckdb": {Family.TEXT: ByteOrder.CONVERTED, Family.TEXT_OTHER: ByteOrder.CONVERTED},
}


def byte_order(dialect: str, column: SourceColumn | None) -> ByteOrder:
    """How the engine of `dialect` orders the text column by its bytes; NONE for a column the
    catalogue does not describe."""
    if column is None or column.padded:
        return ByteOrder.NONE
    return BYTE_ORDER.get(dialect, {}).get(column.family, ByteOrder.NONE)


class Unproven(Exception):
    """A part of a condition whose shape is not proven on the engine."""


def pushable(condition: exp.Expression, dialect: str, columns: Mapping[str, SourceColumn]) -> bool:
    """Whether the engine of `dialect` keeps exactly the rows DuckDB keeps for the condition."""
    table = PROVEN.get(dialect)
    if table is None:
        logger.debug("Pushdown: %s stays in DuckDB (no conditions are proven on %s)", condition.sql("duckdb"), dialect)
        return False
    try:
        _check(condition, _Scope(table, columns, dialect in _FOLDS_TO_LOWER))
    except Unproven as miss:
        logger.debug("Pushdown: %s stays in DuckDB (%s on %s)", condition.sql("duckdb"), miss, dialect)
        return False
    return True


@dataclass(frozen=True)
class _Scope:
    table: Mapping[Family, frozenset[Shape]]
    columns: Mapping[str, SourceColumn]
    folds: bool  # unquoted names are read in lower case


def _check(node: exp.Expression, scope: _Scope) -> None:
    if isinstance(node, (exp.Paren, exp.Not)):
        return _check(node.this, scope)
    if isinstance(node, (exp.And, exp.Or)):
        _check(node.left, scope)
        return _check(node.right, scope)
    if isinstance(node, exp.Is) and isinstance(node.expression, exp.Null):
        return _need(scope.table, _column(node.this, scope), Shape.NULL_TEST)
    if type(node) in _COMPARISONS:
        shape = _COMPARISONS[type(node)]
        left, right = node.this, node.expression
        if isinstance(left, exp.Column) and isinstance(right, exp.Column):
            first, second = _column(left, scope), _column(right, scope)
            _same_family(first, second)
            _need(scope.table, first, _COLUMN_SHAPES[shape])
            return _need(scope.table, second, _COLUMN_SHAPES[shape])
        column, literal = (left, right) if isinstance(left, exp.Column) else (right, left)
        source = _column(column, scope)
        _need(scope.table, source, shape)
        return _literal(literal, source)
    if isinstance(node, exp.In) and not node.args.get("query") and not node.args.get("unnest"):
        source = _column(node.this, scope)
        _need(scope.table, source, Shape.EQUALITY)
        if not node.expressions:
            raise Unproven("an empty IN list")
        for value in node.expressions:
            _literal(value, source)
        return None
    if isinstance(node, exp.Between) and not node.args.get("symmetric"):
        source = _column(node.this, scope)
        _need(scope.table, source, Shape.ORDER)
        _literal(node.args.get("low"), source)
        return _literal(node.args.get("high"), source)
    raise Unproven(f"the shape {type(node).__name__}")


def _column(node: exp.Expression, scope: _Scope) -> SourceColumn:
    """The source column that DuckDB and the source both read for a column name."""
    if not isinstance(node, exp.Column) or node.table or node.args.get("db"):
        raise Unproven(f"{node.sql('duckdb')} is no plain column")
    name = node.name
    found = [column for key, column in scope.columns.items() if key.lower() == name.lower()]
    if len(found) != 1:
        raise Unproven(f"the catalogue has no one column {name}")
    if scope.folds and found[0].name != (name if node.this.quoted else name.lower()):
        raise Unproven(f"the source reads {name} as another name than {found[0].name}")
    return found[0]


def _need(table: Mapping[Family, frozenset[Shape]], column: SourceColumn, shape: Shape) -> None:
    if shape not in table.get(column.family, frozenset()):
        raise Unproven(f"{shape.value} over a column of {column.family.value} ({column.name})")


def _same_family(first: SourceColumn, second: SourceColumn) -> None:
    if first.family is not second.family:
        raise Unproven(f"columns {first.name} and {second.name} of different families")
    if first.family in _TEXT_FAMILIES and first.collation != second.collation:
        raise Unproven(f"columns {first.name} and {second.name} of different collations")
    if first.family is Family.DECIMAL:
        whole = max(first.precision - first.scale, second.precision - second.scale)
        if whole + max(first.scale, second.scale) > MAX_DECIMAL_DIGITS:
            raise Unproven(f"columns {first.name} and {second.name} meet past {MAX_DECIMAL_DIGITS} digits")


# ---------------------------------------------------------------------------------------------
# Literals that every engine above reads as the same value of the column's family


def _literal(node: exp.Expression | None, column: SourceColumn) -> None:
    if node is None or not _LITERALS[column.family](node, column):
        shown = node.sql("duckdb") if node is not None else "nothing"
        raise Unproven(f"the literal {shown} for a column of {column.family.value} ({column.name})")


def _digits(node: exp.Expression) -> str | None:
    """The text of a plain decimal number literal, with its sign ('-12.50'); None for any other."""
    sign = ""
    if isinstance(node, exp.Neg):
        sign, node = "-", node.this
    if not isinstance(node, exp.Literal) or node.is_string:
        return None
    text = node.this
    whole, _, fraction = text.partition(".")
    if not whole or not (whole.isascii() and whole.isdigit()) or (fraction and not (fraction.isascii()
                                                                                   and fraction.isdigit())):
        return None
    if "." in text and not fraction:
        return None
    return sign + text


def _integer(node: exp.Expression, column: SourceColumn) -> bool:
    text = _digits(node)
    return text is not None and "." not in text and -_INT64 <= int(text) < _INT64


def _decimal(node: exp.Expression, column: SourceColumn) -> bool:
    """A number that the column's DECIMAL(p, s) holds exactly: compared exactly everywhere."""
    text = _digits(node)
    if text is None:
        return False
    whole, _, fraction = text.lstrip("-").partition(".")
    return len(whole.lstrip("0")) <= column.precision - column.scale and len(fraction) <= column.scale


def _text(node: exp.Expression) -> str | None:
    if isinstance(node, exp.Literal) and node.is_string:
        return node.this
    return None


def _plain_text(node: exp.Expression, column: SourceColumn) -> bool:
    # A backslash is an escape in some engines' literals, depending on their settings.
    text = _text(node)
    return text is not None and "\\" not in text and "\x00" not in text


def _date_text(text: str) -> bool:
    if len(text) != 10 or text[4] != "-" or text[7] != "-" or not text.replace("-", "").isascii():
        return False
    try:
        return date.fromisoformat(text).year >= 1
    except ValueError:
        return False


def _date(node: exp.Expression, column: SourceColumn) -> bool:
    text = _text(node)
    return text is not None and _date_text(text)


def _timestamp(node: exp.Expression, column: SourceColumn) -> bool:
    """'YYYY-MM-DD', or 'YYYY-MM-DD HH:MM:SS' with at most as many digits of a second's
    fraction as the column keeps."""
    text = _text(node)
    if text is None or not _date_text(text[:10]):
        return False
    if len(text) == 10:
        return True
    clock, _, fraction = text[11:].partition(".")
    if text[10] != " " or len(clock) != 8 or clock[2] != ":" or clock[5] != ":":
        return False
    if "." in text[11:] and not (0 < len(fraction) <= column.scale and fraction.isascii() and fraction.isdigit()):
        return False
    if not clock.replace(":", "").isascii() or not clock.replace(":", "").isdigit():
        return False
    try:
        datetime.fromisoformat(text)
    except ValueError:
        return False
    return True


def _nothing(node: exp.Expression, column: SourceColumn) -> bool:
    return False


_LITERALS = {
    Family.INTEGER: _integer,
    Family.DECIMAL: _decimal,
    Family.DATE: _date,
    Family.TIMESTAMP: _timestamp,
    Family.TEXT: _plain_text,
    Family.TEXT_EQUALITY: _plain_text,
    Family.TEXT_OTHER: _nothing,
    Family.BOOLEAN: _nothing,
    Family.FLOAT: _nothing,
    Family.OTHER: _nothing,
}
