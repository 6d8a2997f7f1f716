"""SQLite as a source: what each column arrives as and travels in, decided once for every route.

A SQLite column holds any value whatever its declared type, so the type comes from the declared
type's affinity and from the storage classes the values hold, read in one pass over the query.
A declared type whose values fit it gives its own type (BOOLEAN for 0 and 1, DATE and TIMESTAMP
for ISO text, DECIMAL(p,s) for numbers within p and s, JSON for valid JSON text); otherwise, and
for a NUMERIC without precision holding no digits as text, the values decide, by CLASS_TYPES.
Values that no one type holds exactly are refused with one line naming the column and its
declared type. Every value reaches Sling as it is stored (CARRIED_SQL): Sling's reading of a
column by its declared type changes values (-1 in a BOOLEAN column, an integer in a DATETIME
column, JSON text re-written), and SQLite's own text of a REAL keeps 15 digits only.
`query_columns` gives the columns into DuckDB, `column_types` the same for a database target,
`CASTS` the form Sling is handed each value in, `CONDITIONS` how a value a target cannot store
is found here.
"""

from __future__ import annotations

import logging
import uuid
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import (
    MAX_DECIMAL_DIGITS, MYSQL_MAX_SCALE, Carry, Column, Limit, SourceCast, UncarriedType, UnfitValues,
)

logger = logging.getLogger(__name__)

T = exp.DataType.Type

# The widest integer a DOUBLE holds exactly.
EXACT_IN_DOUBLE = 2**53
# A value as Sling's own text: an expression has no declared type, so Sling reads each value as
# it is stored and writes integers and REALs with every digit, text as it is.
CARRIED_SQL = "+{c}"
# Bytes as hexadecimal digits; hex(NULL) is ''.
HEX_SQL = "CASE WHEN {c} IS NOT NULL THEN hex({c}) END"

_INTEGER, _REAL, _TEXT, _BLOB = "integer", "real", "text", "blob"
_NUMBERS = frozenset({_INTEGER, _REAL})


# A column's type by the storage classes of its values, when its declared type does not decide.
# Text beside numbers is text: each number as its digits. BLOBs beside anything are refused.
# TEXT is DuckDB's VARCHAR, named as SQLite names it in the messages that name a column's type.
CLASS_TYPES: dict[frozenset[str], str] = {
    frozenset(): "TEXT",
    frozenset({_INTEGER}): "BIGINT",
    frozenset({_REAL}): "DOUBLE",
    # Integers within 2^53 only; past it, without a declared type or declared NUMERIC, a DECIMAL of
    # their digits.
    frozenset({_INTEGER, _REAL}): "DOUBLE",
    frozenset({_TEXT}): "TEXT",
    frozenset({_TEXT, _INTEGER}): "TEXT",
    frozenset({_TEXT, _REAL}): "TEXT",
    frozenset({_TEXT, _INTEGER, _REAL}): "TEXT",
    frozenset({_BLOB}): "BLOB",
}


@dataclass(frozen=True)
class Declared:
    """A declared type's rule: the type it gives, and the storage classes that may hold it."""

    duckdb_type: str
    classes: frozenset[str]
    check: str = ""  # the condition every non-NULL value meets, by name in CHECKS


# Declared types by the word they hold, first match wins (SQLite's own affinity order for
# INT, CHAR, CLOB, TEXT, BLOB, REAL, FLOA, DOUB; the rest have NUMERIC affinity).
DECLARED: tuple[tuple[str, Declared], ...] = (
    ("INT", Declared("BIGINT", frozenset({_INTEGER}))),
    ("CHAR", Declared("TEXT", frozenset({_TEXT}))),
    ("CLOB", Declared("TEXT", frozenset({_TEXT}))),
    ("TEXT", Declared("TEXT", frozenset({_TEXT}))),
    ("BLOB", Declared("BLOB", frozenset({_BLOB}))),
    ("REAL", Declared("DOUBLE", _NUMBERS)),
    ("FLOA", Declared("DOUBLE", _NUMBERS)),
    ("DOUB", Declared("DOUBLE", _NUMBERS)),
    ("BOOL", Declared("BOOLEAN", frozenset({_INTEGER}), "boolean")),
    ("DATETIME", Declared("TIMESTAMP", frozenset({_TEXT}), "timestamp")),
    ("TIMESTAMP", Declared("TIMESTAMP", frozenset({_TEXT}), "timestamp")),
    ("DATE", Declared("DATE", frozenset({_TEXT}), "date")),
    ("JSON", Declared("JSON", frozenset({_TEXT}), "json")),
    ("NUM", Declared("DECIMAL", _NUMBERS | {_TEXT}, "number")),
    ("DEC", Declared("DECIMAL", _NUMBERS | {_TEXT}, "number")),
)

_DAY = "[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]"
_CLOCK = "[ T][0-2][0-9]:[0-5][0-9]"
# An ISO day in range, compared through substr(), whose text has no affinity: the column's own
# affinity would compare it with a number. date() keeps a day past the month's end as it is:
# the day of its Julian day is read, and only past the 28th, where a day may not exist.
_IN_RANGE = (
    "substr({c}, 1, 4) <> '0000' AND substr({c}, 6, 2) BETWEEN '01' AND '12'"
    " AND substr({c}, 9, 2) BETWEEN '01' AND '31'"
    " AND (substr({c}, 9, 2) <= '28' OR date(julianday(substr({c}, 1, 10))) IS substr({c}, 1, 10))"
)
# The conditions of the declared types' checks on SQLite, {c} the quoted column, never NULL for a
# value: a value that fails keeps the column to the type its storage classes give. (SQLite
# evaluates AND and OR lazily only as conditions, so they stay conditions.)
CHECKS: dict[str, str] = {
    "boolean": "{c} IN (0, 1)",
    "date": f"typeof({{c}}) = 'text' AND length({{c}}) = 10 AND {{c}} GLOB '{_DAY}' AND {_IN_RANGE}",
    "timestamp": (
        "typeof({c}) = 'text' AND CASE length({c})"
        f" WHEN 10 THEN {{c}} GLOB '{_DAY}'"
        f" WHEN 16 THEN {{c}} GLOB '{_DAY}{_CLOCK}'"
        f" WHEN 19 THEN {{c}} GLOB '{_DAY}{_CLOCK}:[0-5][0-9]'"
        f" ELSE length({{c}}) BETWEEN 21 AND 26 AND {{c}} GLOB '{_DAY}{_CLOCK}:[0-5][0-9].[0-9]*'"
        " AND substr({c}, 21) NOT GLOB '*[^0-9]*' END"
        f" AND (length({{c}}) = 10 OR substr({{c}}, 12, 2) < '24') AND {_IN_RANGE}"
    ),
    "json": "typeof({c}) = 'text' AND json_valid({c})",
    # Plain decimal digits, as text too: a sign, digits and at most one point.
    "number": (
        "typeof({c}) IN ('integer', 'real') OR (typeof({c}) = 'text'"
        " AND {c} NOT GLOB '*[^-0-9.]*' AND {c} NOT GLOB '?*-*' AND {c} NOT GLOB '*.*.*'"
        " AND ltrim({c}, '-') GLOB '*[0-9]*' AND ltrim({c}, '-') NOT GLOB '*.' )"
    ),
}


# Text that is not UTF-8 (SQLite stores what it is given): only a text with a byte past ASCII is
# read, by a function of this process on the probe's connection.
_UTF8_FUNCTION = "wend_is_utf8"
BROKEN_TEXT = f"typeof({{c}}) = 'text' AND {{c}} GLOB '*[^ -~]*' AND NOT {_UTF8_FUNCTION}(CAST({{c}} AS BLOB))"

# --- travel -----------------------------------------------------------------------------------

# Each value as it is stored; also a column carried as the source's own text (forms.SOURCE_TEXT).
TEXT = SourceCast(CARRIED_SQL, Carry.TEXT)
# A timestamp's ISO text (CHECKS) as DuckDB writes it, so that a SQLite target holds one text by
# every route: a blank before the clock, seconds always, a fraction without trailing zeros.
_TIMESTAMP = SourceCast(
    "CASE WHEN length({c}) = 10 THEN {c} || ' 00:00:00'"
    " WHEN length({c}) = 16 THEN substr({c}, 1, 10) || ' ' || substr({c}, 12) || ':00'"
    " WHEN length({c}) > 20 THEN substr({c}, 1, 10) || ' ' || rtrim(rtrim(substr({c}, 12), '0'), '.')"
    " ELSE substr({c}, 1, 10) || ' ' || substr({c}, 12) END",
    Carry.TEXT,
)
# The casts by sqlglot type of the column's type text, which on SQLite is what its values are.
CASTS: dict[T, SourceCast] = {
    T.VARBINARY: SourceCast(HEX_SQL, Carry.HEX),
    T.TIMESTAMP: _TIMESTAMP,
    T.TIMESTAMPNTZ: _TIMESTAMP,
    **dict.fromkeys(
        (T.BIGINT, T.DOUBLE, T.FLOAT, T.DECIMAL, T.BOOLEAN, T.DATE, T.JSON, T.VARCHAR, T.TEXT), TEXT,
    ),
}
TARGET_CASTS: dict[str, dict[T, SourceCast]] = {}
# The condition a value a target cannot store meets here; {c} is the quoted column. SQLite's
# numbers: a text's digits past the point, a REAL too small for 30 digits.
CONDITIONS: dict[Limit, str] = {
    Limit.INFINITY: "typeof({c}) = 'real' AND abs({c}) = 9e999",
    # SQLite's text of -0.0 has no sign; the angle of (-0.0, -1) has.
    Limit.NEGATIVE_ZERO: "typeof({c}) = 'real' AND {c} = 0 AND atan2({c}, -1) < 0",
    Limit.NUL: "typeof({c}) = 'text' AND instr(CAST({c} AS BLOB), X'00') > 0",
    Limit.WIDE_FRACTION: (
        f"(typeof({{c}}) = 'real' AND {{c}} <> 0 AND abs({{c}}) < 1e-{MYSQL_MAX_SCALE})"
        f" OR (typeof({{c}}) = 'text' AND instr({{c}}, '.') > 0"
        f" AND length(rtrim(substr({{c}}, instr({{c}}, '.') + 1), '0')) > {MYSQL_MAX_SCALE})"
    ),
}


# --- the columns ------------------------------------------------------------------------------


@dataclass(frozen=True)
class SqliteColumn:
    """One column of a SQLite query: its DuckDB type, or a number whose values decide its
    precision (`numeric`); CASTS give the form its values travel in, by that type."""

    name: str
    duckdb_type: str
    numeric: bool = False


@dataclass(frozen=True)
class _Stored:
    classes: frozenset[str]
    least: Any
    most: Any
    unchecked: int  # non-NULL values that fail the declared type's check
    unfit: int  # numbers beyond a declared precision and scale
    broken: int  # texts that are not UTF-8


def query_columns(conn: Any, query: str) -> list[Column]:
    """The columns of a query's result with the DuckDB types they arrive as."""
    return [
        Column(column.name, numeric=True) if column.numeric else Column(column.name, column.duckdb_type)
        for column in describe(conn, query)
    ]


def column_types(conn: Any, select: str) -> list[tuple[str, str]]:
    """The columns of a query's result with their DuckDB types, for a database target."""
    return [(column.name, column.duckdb_type) for column in describe(conn, select)]


def describe(conn: Any, query: str) -> list[SqliteColumn]:
    """The columns of a SQLite query with the types their values travel as.

    Columns whose values no one type holds exactly are refused together (UncarriedType, with
    each one's line and the names of the others), so that the crucible can leave them out.
    """
    declared = _declared_types(conn, query)
    stored = _stored(conn, query, declared)
    columns, refused = [], {}
    for name, text in declared:
        try:
            columns.append(_decided(name, text, stored[name]))
        except UnfitValues as exc:
            refused[name] = str(exc)
    if refused:
        raise UncarriedType(refused, [column.name for column in columns], [name for name, _ in declared])
    return columns


def _declared_types(conn: Any, query: str) -> list[tuple[str, str]]:
    """Each column's declared type, through a temporary view; an expression has none."""
    view = f"wend_columns_{uuid.uuid4().hex}"
    cursor = conn.cursor()
    try:
        cursor.execute(f"CREATE TEMP VIEW {view} AS {query}")
        try:
            cursor.execute(f"PRAGMA temp.table_info({view})")
            rows = cursor.fetchall()
        finally:
            cursor.execute(f"DROP VIEW temp.{view}")
    finally:
        cursor.close()
    return [(row[1], str(row[2] or "").strip()) for row in rows]


def _rule(declared: str) -> Declared | None:
    upper = declared.upper()
    return next((rule for word, rule in DECLARED if word in upper), None)


def _sizes(declared: str) -> tuple[int, int] | None:
    """The precision and scale of a declared DECIMAL(p,s) or NUMERIC(p); none without them."""
    try:
        data_type = exp.DataType.build(declared, dialect="sqlite")
    except Exception:
        return None
    sizes = [int(e.name) for e in data_type.expressions if isinstance(e, exp.DataTypeParam) and e.name.isdigit()]
    if data_type.this != exp.DataType.Type.DECIMAL or not sizes or len(sizes) > 2:
        return None
    return sizes[0], (sizes + [0])[1]


def _unfit_condition(declared: str) -> str | None:
    """The numbers a DECIMAL(p,s) column holds beyond p and s; SQLite keeps what it is given."""
    rule, sizes = _rule(declared), _sizes(declared)
    if rule is None or rule.check != "number" or sizes is None:
        return None
    precision, scale = sizes
    if not 0 < precision <= MAX_DECIMAL_DIGITS or scale > precision:
        return None
    whole, bound = precision - scale, f"1e{precision - scale}"
    point = "instr({c}, '.')"
    return (
        f"(typeof({{c}}) = 'integer' AND ({{c}} >= {bound} OR {{c}} <= -{bound}))"
        f" OR (typeof({{c}}) = 'real' AND (round({{c}}, {scale}) <> {{c}} OR abs({{c}}) >= {bound}))"
        f" OR (typeof({{c}}) = 'text' AND {point} = 0 AND length(ltrim({{c}}, '-0')) > {whole})"
        f" OR (typeof({{c}}) = 'text' AND {point} > 0 AND (length(rtrim(substr({{c}}, {point} + 1), '0')) > {scale}"
        f" OR length(ltrim(substr({{c}}, 1, {point} - 1), '-0')) > {whole}))"
    )


def _stored(conn: Any, query: str, declared: Sequence[tuple[str, str]]) -> dict[str, _Stored]:
    """Each column's storage classes, least and greatest integer, and the values that fail its
    declared type, read in one pass."""
    if not declared:
        return {}
    probes = []
    for name, text in declared:
        column = exp.to_identifier(name, quoted=True).sql(dialect="sqlite")
        integer = f"FILTER (WHERE typeof({column}) = 'integer')"
        rule = _rule(text)
        check = CHECKS[rule.check].format(c=column) if rule is not None and rule.check else "1"
        unfit = _unfit_condition(text)
        broken = BROKEN_TEXT.format(c=column)
        probes += [
            f"group_concat(DISTINCT typeof({column}))", f"min({column}) {integer}", f"max({column}) {integer}",
            f"count({column}) FILTER (WHERE NOT ({check}))",
            f"count({column}) FILTER (WHERE {unfit.format(c=column)})" if unfit else "0",
            f"count({column}) FILTER (WHERE {broken})",
        ]
    conn.create_function(_UTF8_FUNCTION, 1, _is_utf8, deterministic=True)
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT {', '.join(probes)} FROM ({query}) wend_stored")
        row = cursor.fetchone()
    finally:
        cursor.close()
    found = {}
    width = len(probes) // len(declared)
    for index, (name, _) in enumerate(declared):
        classes, least, most, unchecked, unfit, broken = row[width * index:width * (index + 1)]
        found[name] = _Stored(
            frozenset((classes or "").split(",")) - {"", "null"}, least, most, int(unchecked or 0), int(unfit or 0),
            int(broken or 0),
        )
    return found


def _is_utf8(value: bytes | None) -> bool:
    try:
        (value or b"").decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _decided(name: str, declared: str, stored: _Stored) -> SqliteColumn:
    if stored.broken:
        raise UnfitValues(
            f"column '{name}' {_of_type(declared)} holds text that is not UTF-8, which no target keeps as text"
        )
    rule = _rule(declared)
    if rule is not None and stored.classes <= rule.classes and not stored.unchecked:
        if rule.duckdb_type == "DOUBLE":
            _check_double(name, declared, stored)
        if rule.duckdb_type != "DECIMAL":
            return SqliteColumn(name, rule.duckdb_type)
        sizes = _sizes(declared)
        if _unfit_condition(declared) is None or sizes is None:
            # No precision to keep: integers and REALs as they are stored, digits kept as text
            # (SQLite's NUMERIC keeps a number as text when a REAL would lose digits) as a decimal.
            if _TEXT in stored.classes or not stored.classes:
                return SqliteColumn(name, "DECIMAL", numeric=True)
            return _by_classes(name, declared, stored)
        if stored.unfit:
            raise UnfitValues(
                f"column '{name}' of type {declared} holds numbers with more digits than {declared} keeps"
            )
        return SqliteColumn(name, f"DECIMAL({sizes[0]},{sizes[1]})")
    if rule is not None and stored.classes:
        logger.warning(
            "column '%s' is declared %s but holds other values: it travels as their %s",
            name, declared, " and ".join(sorted(stored.classes)),
        )
    return _by_classes(name, declared, stored)


def _by_classes(name: str, declared: str, stored: _Stored) -> SqliteColumn:
    duckdb_type = CLASS_TYPES.get(stored.classes)
    if duckdb_type is None:
        raise UnfitValues(
            f"column '{name}' {_of_type(declared)} holds BLOB values beside other values,"
            " which no DuckDB type holds together"
        )
    rule = _rule(declared)
    if duckdb_type == "DOUBLE" and (rule is None or rule.check == "number") and _past_double(stored):
        return SqliteColumn(name, "DECIMAL", numeric=True)  # numbers without a type, each by its digits
    if duckdb_type == "DOUBLE":
        _check_double(name, declared, stored)
    return SqliteColumn(name, duckdb_type)


def _of_type(declared: str) -> str:
    return f"of type {declared}" if declared else "without a declared type"


def _past_double(stored: _Stored) -> bool:
    return _REAL in stored.classes and stored.least is not None and max(-stored.least, stored.most) > EXACT_IN_DOUBLE


def _check_double(name: str, declared: str, stored: _Stored) -> None:
    """Integers beside REALs travel as DOUBLE, which holds them exactly up to 2^53."""
    if _past_double(stored):
        raise UnfitValues(
            f"column '{name}' {_of_type(declared)} holds REAL values beside integers past 2^53,"
            " which no DuckDB type holds together"
        )
