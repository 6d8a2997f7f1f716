"""SQLite as a source: what each column arrives as and travels in, decided once for every route.

A SQLite column holds any value whatever its declared type, so the type comes from the declared
type's affinity and from the storage classes the values hold: a table's column by every value
the table stores, read once per run before any filter (sqlite_values, sqlite_origins), so that a
narrowed query gets the types of the whole table; an expression by the query's own values.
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
import sqlite3
import uuid
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from sqlglot import exp

from wend.extraction.carriage import sqlite_values as values
from wend.extraction.carriage.forms import (
    MYSQL_MAX_SCALE, Carry, Column, Limit, SourceCast, UncarriedType, UnfitValues,
)
from wend.extraction.carriage.sqlite_origins import MAIN, origins

logger = logging.getLogger(__name__)

T = exp.DataType.Type

# A value as Sling's own text: an expression has no declared type, so Sling reads each value as
# it is stored and writes integers and REALs with every digit, text as it is.
CARRIED_SQL = "+{c}"
# Bytes as hexadecimal digits; hex(NULL) is ''.
HEX_SQL = "CASE WHEN {c} IS NOT NULL THEN hex({c}) END"

_INTEGER, _REAL, _TEXT, _BLOB = values.INTEGER, values.REAL, values.TEXT, values.BLOB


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


# --- travel -----------------------------------------------------------------------------------

# Each value as it is stored; also a column carried as the source's own text (forms.SOURCE_TEXT).
TEXT = SourceCast(CARRIED_SQL, Carry.TEXT)
# A timestamp's ISO text (its check in sqlite_values) as DuckDB writes it, so that a SQLite target holds one text by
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
    # As text: a UTF-16 database's bytes hold zeros beside every ASCII character.
    Limit.NUL: "typeof({c}) = 'text' AND instr({c}, char(0)) > 0",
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

    A column of a table as it is takes what the whole table's column stores, whatever rows the
    query keeps; any other column the query's own values. Columns whose values no one type holds
    exactly are refused together (UncarriedType, with each one's line and the names of the
    others), so that the crucible can leave them out.
    """
    declared = _declared_types(conn, query)
    stored = _stored(conn, query, declared)
    encoding = values.encoding(conn)
    columns, refused = [], {}
    for (name, text), found in zip(declared, stored):
        try:
            columns.append(_decided(name, text, found, encoding))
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


def _stored(conn: Any, query: str, declared: Sequence[tuple[str, str]]) -> list[values.Stored]:
    """What each column's values are: its table's whole column where it is one, of the same
    declared type; otherwise the query's own values, read in one pass."""
    found: list[values.Stored | None] = []
    wholes: dict[str, values.TableValues | None] = {}
    for (_, text), origin in zip(declared, origins(conn, query, len(declared))):
        if origin is not None and origin.table not in wholes:
            wholes[origin.table] = _whole(conn, origin.table)
        whole = wholes.get(origin.table) if origin is not None else None
        same = whole is not None and whole.declared.get(origin.column) == text
        found.append(whole.stored.get(origin.column) if same else None)
    rest = [index for index, item in enumerate(found) if item is None]
    if rest:
        scanned = values.scan(conn, f"({query}) wend_stored", [declared[index] for index in rest])
        for index, item in zip(rest, scanned):
            found[index] = item
    return [item or values.Stored(frozenset()) for item in found]


def _whole(conn: Any, table: str) -> values.TableValues | None:
    """The values of a whole table; none when it cannot be read (the query's own then decide)."""
    try:
        return values.table_values(conn, MAIN, table)
    except sqlite3.Error as exc:
        logger.debug("Cannot read the values of %s (%s)", table, type(exc).__name__)
        return None


def _decided(name: str, declared: str, stored: values.Stored, encoding: str) -> SqliteColumn:
    if stored.broken:
        raise UnfitValues(
            f"column '{name}' {_of_type(declared)} holds text that is not {encoding}, which no target keeps as text"
        )
    rule = values.rule(declared)
    if rule is not None and stored.classes <= rule.classes and not stored.unchecked:
        if rule.duckdb_type == "DOUBLE":
            _check_double(name, declared, stored)
        if rule.duckdb_type != "DECIMAL":
            return SqliteColumn(name, rule.duckdb_type)
        sizes = values.sizes(declared)
        if not values.unfit_conditions(declared) or sizes is None:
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


def _by_classes(name: str, declared: str, stored: values.Stored) -> SqliteColumn:
    duckdb_type = CLASS_TYPES.get(stored.classes)
    if duckdb_type is None:
        raise UnfitValues(
            f"column '{name}' {_of_type(declared)} holds BLOB values beside other values,"
            " which no DuckDB type holds together"
        )
    rule = values.rule(declared)
    if duckdb_type == "DOUBLE" and (rule is None or rule.check == "number") and _past_double(stored):
        return SqliteColumn(name, "DECIMAL", numeric=True)  # numbers without a type, each by its digits
    if duckdb_type == "DOUBLE":
        _check_double(name, declared, stored)
    return SqliteColumn(name, duckdb_type)


def _of_type(declared: str) -> str:
    return f"of type {declared}" if declared else "without a declared type"


def _past_double(stored: values.Stored) -> bool:
    return _REAL in stored.classes and stored.past_double


def _check_double(name: str, declared: str, stored: values.Stored) -> None:
    """Integers beside REALs travel as DOUBLE, which holds them exactly up to 2^53."""
    if _past_double(stored):
        raise UnfitValues(
            f"column '{name}' {_of_type(declared)} holds REAL values beside integers past 2^53,"
            " which no DuckDB type holds together"
        )
