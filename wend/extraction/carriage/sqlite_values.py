"""What the values of a SQLite column are: their storage classes and the declared type's checks.

A SQLite column holds any value whatever its declared type, so what a column arrives as is
decided by the values it stores. A table is read once per run, every column in one pass, and
before any filter: every query over it (the whole table, one narrowed by pushed conditions, an
increment) gets the same answer. Each value gives a small code (its storage class and the
checks it fails, CODE_BITS), and each column the set of its codes.
"""

from __future__ import annotations

import contextlib
import logging
import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from enum import IntFlag
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import MAX_DECIMAL_DIGITS, fetch

logger = logging.getLogger(__name__)

INTEGER, REAL, TEXT, BLOB = "integer", "real", "text", "blob"
NUMBERS = frozenset({INTEGER, REAL})

# The widest integer a DOUBLE holds exactly.
EXACT_IN_DOUBLE = 2**53


@dataclass(frozen=True)
class Declared:
    """A declared type's rule: the type it gives, and the storage classes that may hold it."""

    duckdb_type: str
    classes: frozenset[str]
    check: str = ""  # the condition every non-NULL value meets, by name in TEXT_CHECKS


# Declared types by the word they hold, first match wins (SQLite's own affinity order for
# INT, CHAR, CLOB, TEXT, BLOB, REAL, FLOA, DOUB; the rest have NUMERIC affinity).
DECLARED: tuple[tuple[str, Declared], ...] = (
    ("INT", Declared("BIGINT", frozenset({INTEGER}))),
    ("CHAR", Declared("TEXT", frozenset({TEXT}))),
    ("CLOB", Declared("TEXT", frozenset({TEXT}))),
    ("TEXT", Declared("TEXT", frozenset({TEXT}))),
    ("BLOB", Declared("BLOB", frozenset({BLOB}))),
    ("REAL", Declared("DOUBLE", NUMBERS)),
    ("FLOA", Declared("DOUBLE", NUMBERS)),
    ("DOUB", Declared("DOUBLE", NUMBERS)),
    ("BOOL", Declared("BOOLEAN", frozenset({INTEGER}), "boolean")),
    ("DATETIME", Declared("TIMESTAMP", frozenset({TEXT}), "timestamp")),
    ("TIMESTAMP", Declared("TIMESTAMP", frozenset({TEXT}), "timestamp")),
    ("DATE", Declared("DATE", frozenset({TEXT}), "date")),
    ("JSON", Declared("JSON", frozenset({TEXT}), "json")),
    ("NUM", Declared("DECIMAL", NUMBERS | {TEXT}, "number")),
    ("DEC", Declared("DECIMAL", NUMBERS | {TEXT}, "number")),
)

# The declared types' checks on a value of each storage class, {c} the quoted column; a value
# that fails keeps the column to the type its storage classes give. date() and datetime() with a
# modifier give a day or moment back in ISO form only when it exists: past a month's end, or at
# 24:00, they move it on.
# The column is compared through +{c}, which has no affinity. A number's checks pass by class.
TEXT_CHECKS: dict[str, str] = {
    "boolean": "{c} IN (0, 1)",
    "date": "length({c}) = 10 AND date({c}, '+0 days') = +{c} AND substr({c}, 1, 4) <> '0000'",
    "timestamp": (
        "CASE length({c}) WHEN 10 THEN date({c}, '+0 days') = +{c}"
        " WHEN 16 THEN datetime({c}, '+0 days') = replace({c}, 'T', ' ') || ':00'"
        " WHEN 19 THEN datetime({c}, '+0 days') = replace({c}, 'T', ' ')"
        " ELSE length({c}) BETWEEN 21 AND 26 AND substr({c}, 20, 1) = '.' AND substr({c}, 21) NOT GLOB '*[^0-9]*'"
        " AND datetime(substr({c}, 1, 19), '+0 days') = replace(substr({c}, 1, 19), 'T', ' ') END"
        " AND substr({c}, 1, 4) <> '0000'"
    ),
    "json": "json_valid({c})",
    # Plain decimal digits: a sign, digits and at most one point.
    "number": (
        "{c} NOT GLOB '*[^-0-9.]*' AND {c} NOT GLOB '?*-*' AND {c} NOT GLOB '*.*.*'"
        " AND ltrim({c}, '-') GLOB '*[0-9]*' AND ltrim({c}, '-') NOT GLOB '*.'"
    ),
}
# The condition a number fails the check by: "1" always, "0" never.
NUMBER_UNCHECKED: dict[str, str] = {"boolean": "{c} NOT IN (0, 1)", "date": "1", "timestamp": "1", "json": "1",
                                    "number": "0"}
# Checks that only ASCII text passes: such text needs no test of its bytes.
_ASCII_CHECKS = frozenset({"date", "timestamp", "number"})

# The text a pushed condition may compare as an ISO day or moment (looser than the checks: a day
# that does not exist is still ordered as its text), by check.
_ISO_PREFIX = "substr({c}, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
_SHAPES: dict[str, str] = {
    "date": f"{_ISO_PREFIX} AND length({{c}}) = 10",
    "timestamp": (
        f"{_ISO_PREFIX} AND (length({{c}}) = 10 OR (substr({{c}}, 11, 1) IN (' ', 'T')"
        " AND substr({c}, 12) NOT GLOB '*[^0-9:.]*'))"
    ),
}

# Text that is not valid in the database's encoding (SQLite stores what it is given): only a text
# with a character past ASCII is read, its stored bytes by a function of this process on the
# scan's connection.
UTF8_FUNCTION = "wend_is_utf8"
_BROKEN = f"{{c}} GLOB '*[^ -~]*' AND NOT {UTF8_FUNCTION}(CAST({{c}} AS BLOB))"
# The codec of the bytes CAST(text AS BLOB) gives, by the database's encoding (PRAGMA encoding):
# Python's codecs refuse a lone surrogate, which SQLite would pass on changed.
CODECS: dict[str, str] = {"UTF-8": "utf-8", "UTF-16le": "utf-16-le", "UTF-16be": "utf-16-be"}


class Bit(IntFlag):
    """The bits of a value's code."""

    INTEGER, REAL, TEXT, BLOB = 1, 2, 4, 8
    UNCHECKED = 16  # fails the declared type's check
    UNFIT = 32  # a number beyond a declared precision and scale
    BROKEN = 64  # text that is not valid in the database's encoding
    PAST_DOUBLE = 128  # an integer past 2^53
    SHAPELESS = 256  # text no ISO day or moment, where the declared type names one


CODE_BITS = {INTEGER: Bit.INTEGER, REAL: Bit.REAL, TEXT: Bit.TEXT, BLOB: Bit.BLOB}


@dataclass(frozen=True)
class Stored:
    """What a column's values are, NULL aside: their storage classes, and whether any value
    fails the declared type's check, exceeds its precision, is text not valid in its encoding, an
    integer past 2^53, or text that is no ISO day or moment (under DATE, DATETIME, TIMESTAMP)."""

    classes: frozenset[str]
    unchecked: bool = False
    unfit: bool = False
    broken: bool = False
    past_double: bool = False
    shapeless: bool = False

    @classmethod
    def of_codes(cls, codes: str | None) -> Stored:
        found = 0
        for code in (codes or "").split(","):
            if code:
                found |= int(code)
        return cls(
            frozenset(name for name, bit in CODE_BITS.items() if found & bit), bool(found & Bit.UNCHECKED),
            bool(found & Bit.UNFIT), bool(found & Bit.BROKEN), bool(found & Bit.PAST_DOUBLE),
            bool(found & Bit.SHAPELESS),
        )


def rule(declared: str) -> Declared | None:
    upper = declared.upper()
    return next((rule for word, rule in DECLARED if word in upper), None)


def sizes(declared: str) -> tuple[int, int] | None:
    """The precision and scale of a declared DECIMAL(p,s) or NUMERIC(p); none without them."""
    try:
        data_type = exp.DataType.build(declared, dialect="sqlite")
    except Exception:
        return None
    found = [int(e.name) for e in data_type.expressions if isinstance(e, exp.DataTypeParam) and e.name.isdigit()]
    if data_type.this != exp.DataType.Type.DECIMAL or not found or len(found) > 2:
        return None
    return found[0], (found + [0])[1]


def unfit_conditions(declared: str) -> dict[str, str]:
    """The numbers a DECIMAL(p,s) column holds beyond p and s, by storage class (SQLite keeps
    what it is given); empty where the declared type keeps no precision."""
    found, given = rule(declared), sizes(declared)
    if found is None or found.check != "number" or given is None:
        return {}
    precision, scale = given
    if not 0 < precision <= MAX_DECIMAL_DIGITS or scale > precision:
        return {}
    whole, bound = precision - scale, f"1e{precision - scale}"
    point = "instr({c}, '.')"
    return {
        INTEGER: f"{{c}} >= {bound} OR {{c}} <= -{bound}",
        REAL: f"round({{c}}, {scale}) <> {{c}} OR abs({{c}}) >= {bound}",
        TEXT: (
            f"CASE WHEN {point} = 0 THEN length(ltrim({{c}}, '-0')) > {whole}"
            f" ELSE length(rtrim(substr({{c}}, {point} + 1), '0')) > {scale}"
            f" OR length(ltrim(substr({{c}}, 1, {point} - 1), '-0')) > {whole} END"
        ),
    }


def _tree(code: int, flags: Sequence[tuple[str, int]]) -> str:
    """`code` with the bit of each (condition, bit) whose condition holds, as CASEs that end in
    constants ("1": always, "0": never)."""
    if not flags:
        return str(int(code))
    (condition, bit), rest = flags[0], flags[1:]
    if condition in ("0", "1"):
        return _tree(code + bit * int(condition), rest)
    return f"CASE WHEN {condition} THEN {_tree(code + bit, rest)} ELSE {_tree(code, rest)} END"


def code_sql(column: str, declared: str) -> str:
    """The code of each value of the quoted `column` declared `declared`; NULL for NULL."""
    found = rule(declared)
    check = found.check if found is not None else ""
    unfit = {name: condition.format(c=column) for name, condition in unfit_conditions(declared).items()}
    broken = (_BROKEN.format(c=column), Bit.BROKEN)
    numbers = {}
    for name, bit in ((INTEGER, Bit.INTEGER), (REAL, Bit.REAL)):
        flags = [(f"{column} > {EXACT_IN_DOUBLE} OR {column} < -{EXACT_IN_DOUBLE}", Bit.PAST_DOUBLE)] if name == INTEGER else []
        if check:
            flags.append((NUMBER_UNCHECKED[check].format(c=column), Bit.UNCHECKED))
        if name in unfit:
            flags.append((unfit[name], Bit.UNFIT))
        numbers[name] = _tree(bit, flags)
    if not check:
        text = _tree(Bit.TEXT, [broken])
    else:
        passed = [(unfit[TEXT], Bit.UNFIT)] if TEXT in unfit else []
        if check not in _ASCII_CHECKS:
            passed.append(broken)
        failed = [broken]
        if check in _SHAPES:
            failed.append((f"NOT ({_SHAPES[check].format(c=column)})", Bit.SHAPELESS))
        text = (f"CASE WHEN {TEXT_CHECKS[check].format(c=column)} THEN {_tree(Bit.TEXT, passed)}"
                f" ELSE {_tree(Bit.TEXT + Bit.UNCHECKED, failed)} END")
    codes = {INTEGER: numbers[INTEGER], REAL: numbers[REAL], TEXT: text,
             BLOB: str(int(Bit.BLOB) + (int(Bit.UNCHECKED) if check else 0))}
    # The classes the declared type holds first: most values meet the first test.
    order = sorted(codes, key=lambda name: (found is None or name not in found.classes, list(codes).index(name)))
    return f"CASE typeof({column}) {' '.join(f'WHEN {name!r} THEN {codes[name]}' for name in order)} END"


def _valid_in(codec: str) -> Callable[[bytes | None], bool]:
    def valid(value: bytes | None) -> bool:
        try:
            (value or b"").decode(codec)
        except UnicodeDecodeError:
            return False
        return True

    return valid


_VALID = {codec: _valid_in(codec) for codec in CODECS.values()}


def encoding(conn: Any) -> str:
    """The encoding of the connection's text, as CODECS names it (every attached file shares
    the main one's)."""
    rows = fetch(conn, "PRAGMA encoding")
    found = str(rows[0][0]) if rows else "UTF-8"
    if found not in CODECS:
        raise ValueError(f"SQLite database encoding {found} is not known")
    return found


def scan(conn: Any, relation: str, declared: Sequence[tuple[str, str]]) -> list[Stored]:
    """What the values of each (name, declared type) column of `relation` (a table, or a query
    in brackets) are, in one pass."""
    if not declared:
        return []
    probes = ", ".join(
        f"group_concat(DISTINCT {code_sql(quote(name), text)})" for name, text in declared
    )
    conn.create_function(UTF8_FUNCTION, 1, _VALID[CODECS[encoding(conn)]], deterministic=True)
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT {probes} FROM {relation}")
        row = cursor.fetchone()
    finally:
        cursor.close()
    return [Stored.of_codes(codes) for codes in row]


def quote(name: str) -> str:
    return exp.to_identifier(name, quoted=True).sql(dialect="sqlite")


# --- once per table per run --------------------------------------------------------------------


@dataclass(frozen=True)
class TableValues:
    """Each column of a table (by lower-case name) with its declared type and values."""

    declared: dict[str, str]
    stored: dict[str, Stored]


class _Runs:
    """The tables read in the runs open now, by (file, schema, table), with the file's state
    when each was read: a file written since is read again. The run's own thread opens and
    closes the scope; its model threads read and fill the tables."""

    def __init__(self) -> None:
        self.depth = 0
        self.tables: dict[tuple[str, str, str], tuple[tuple, TableValues]] = {}


_RUNS = _Runs()


@contextlib.contextmanager
def one_read_per_run() -> Iterator[None]:
    """Within this scope each SQLite table is read once (while its file is unchanged); outside
    any, on every use."""
    _RUNS.depth += 1
    try:
        yield
    finally:
        _RUNS.depth -= 1
        if not _RUNS.depth:
            _RUNS.tables.clear()


def table_values(conn: Any, schema: str, table: str) -> TableValues:
    """The columns of a SQLite table or view with their declared types and what their values are."""
    schema = schema or "main"
    key = (_file_of(conn, schema), schema.lower(), table.lower())
    state = _file_state(key[0])
    if _RUNS.depth and key[0]:
        held = _RUNS.tables.get(key)
        if held is not None and held[0] == state:
            return held[1]
    cursor = conn.cursor()
    try:
        cursor.execute("SELECT name, type FROM pragma_table_info(?, ?)", (table, schema))
        declared = [(str(name), str(kind or "").strip()) for name, kind in cursor.fetchall()]
    finally:
        cursor.close()
    relation = f"{quote(schema)}.{quote(table)}"
    logger.debug("Reading the values of %s.%s", schema, table)
    stored = scan(conn, relation, declared)
    found = TableValues({name.lower(): text for name, text in declared},
                        {name.lower(): values for (name, _), values in zip(declared, stored)})
    if _RUNS.depth and key[0]:
        _RUNS.tables[key] = (state, found)
    return found


def _file_of(conn: Any, schema: str) -> str:
    """The file of a schema of the connection; empty for one in memory or a temporary one."""
    rows = fetch(conn, "PRAGMA database_list")
    return next((str(row[2] or "") for row in rows if str(row[1]).lower() == schema.lower()), "")


def _file_state(path: str) -> tuple:
    """What tells that a database file was written: its size, time and change counter, and the
    size of its write-ahead log (which each connection may make anew, so not its time)."""
    state: list[Any] = []
    try:
        info = os.stat(path)
        with open(path, "rb") as handle:
            state += [info.st_size, info.st_mtime_ns, handle.read(100)[24:28]]
    except OSError:
        state.append(None)
    try:
        state.append(os.stat(path + "-wal").st_size)
    except OSError:
        state.append(None)
    return tuple(state)
