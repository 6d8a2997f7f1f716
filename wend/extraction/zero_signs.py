"""The sign of every stored zero in a DuckDB file, kept or refused.

DuckDB compares -0.0 equal to 0.0, and its storage keeps one value for values it finds equal: a
run of them (RLE), or a stored segment whose statistics give one value (constant). So -0.0
beside 0.0, or alone among NULLs, can read back as 0.0 once the file is written out. A write
whose rows hold -0.0 in a float column is first tried on those columns alone, stored and read
back, with RLE on and then off; the write is made the way that keeps every sign, and read back
once stored. Where no way keeps them, it is refused before anything is written, naming the
column.

A change in place (an append, a merge, a DELETE) is checked the same way on the rows the table
holds afterwards: storing it may write the table's old rows again beside the new ones.
"""

from __future__ import annotations

import contextlib
import logging
import re
import secrets
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

logger = logging.getLogger(__name__)

_SETTING = "disabled_compression_methods"
# The compression methods turned off for a write, tried in order.
WAYS = ("", "rle")
_FLOAT_TYPES = ("FLOAT", "DOUBLE", "REAL", "FLOAT4", "FLOAT8")
# A -0.0 in the text of a nested value ("[-0.0, 1.5]", "{'a': -0.0}").
_MINUS_ZERO_TEXT = r"(^|[^0-9.])-0\.0($|[^0-9])"

Counts = Mapping[str, tuple[int, int]]


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def counts(con: Any, relation: str, columns: Sequence[tuple[str, str]]) -> dict[str, tuple[int, int]]:
    """Each float column's zeros among the rows of `relation` (a FROM item): the count of -0.0
    and of 0.0; for a column holding floats inside lists, arrays, structs or maps, the count of
    values whose text shows a -0.0 and a hash of all their texts."""
    probes, names = [], []
    for name, kind in columns:
        column, words = _quote(name), set(re.findall(r"[A-Z0-9]+", kind.upper()))
        if kind.strip().upper() in _FLOAT_TYPES:
            probes.append(f"count(*) FILTER (WHERE {column} = 0 AND signbit({column}))")
            probes.append(f"count(*) FILTER (WHERE {column} = 0 AND NOT signbit({column}))")
        elif words & set(_FLOAT_TYPES):
            text = f"CAST({column} AS VARCHAR)"
            probes.append(f"count(*) FILTER (WHERE regexp_matches({text}, {_literal(_MINUS_ZERO_TEXT)}))")
            probes.append(f"coalesce(sum(hash({text})), 0)")
        else:
            continue
        names.append(name)
    if not probes:
        return {}
    row = con.execute(f"SELECT {', '.join(probes)} FROM {relation}").fetchone()
    return {name: (int(row[2 * i]), int(row[2 * i + 1])) for i, name in enumerate(names)}


class SignLost(RuntimeError):
    """A float column whose -0.0 no way of storing keeps; `column` names it."""

    def __init__(self, column: str, kind: str) -> None:
        super().__init__(f"column '{column}' of type {kind} holds -0.0 in rows whose zeros a DuckDB file stores"
                         " with one sign, which DuckDB cannot store")
        self.column = column


@contextlib.contextmanager
def kept(con: Any, rows: str, columns: Sequence[tuple[str, str]], table: str, catalog: str = "") -> Iterator[None]:
    """Around a write after which `table` holds the rows of `rows` (a query with `columns`):
    refuse first a float column whose -0.0 no way of storing keeps; make the write the way that
    keeps them, store it and read the table back.

    `con` is on the file, or has it attached as `catalog` (quoted).
    """
    found = counts(con, f"({rows}) wend_rows", columns)
    risky = [name for name, (negative, _) in found.items() if negative]
    if not risky:
        yield
        return
    kinds = dict(columns)
    before = con.execute(f"SELECT current_setting({_literal(_SETTING)})").fetchone()[0]
    try:
        lost = _way(con, rows, risky, kinds, found, catalog)
        if lost is not None:
            raise SignLost(lost, kinds[lost])
        yield
        _store(con, catalog)
        stored = counts(con, table, [(name, kinds[name]) for name in risky])
        for name in risky:
            if stored[name] != found[name]:
                raise SignLost(name, kinds[name])
    finally:
        con.execute(f"SET {_SETTING} = {_literal(before)}")


def appended(table: str, rows: str) -> str:
    """The rows `table` holds once the rows of `rows` are appended to it by column name."""
    return f"SELECT * FROM {table} UNION ALL BY NAME SELECT * FROM ({rows}) wend_new"


def described(con: Any, rows: str) -> list[tuple[str, str]]:
    """The columns of a query, with their types."""
    return [(str(row[0]), str(row[1])) for row in con.execute(f"DESCRIBE SELECT * FROM ({rows}) wend_rows").fetchall()]


def narrow(con: Any, table: str, drop: str) -> None:
    """Delete from `table` (a quoted name, unqualified) the rows where `drop` holds. A DELETE
    lets DuckDB write the rows left anew when it stores the table; where they hold a -0.0, the
    table is written anew from them the way that keeps every sign instead."""
    rows = f"SELECT * FROM {table} WHERE ({drop}) IS NOT TRUE"
    columns = described(con, rows)
    if not any(negative for negative, _ in counts(con, f"({rows}) wend_rows", columns).values()):
        con.execute(f"DELETE FROM {table} WHERE {drop}")
        return
    narrowed = _quote("wend_narrowed_" + secrets.token_hex(6))
    with kept(con, rows, columns, narrowed):
        con.execute(f"CREATE TABLE {narrowed} AS {rows}")
    con.execute(f"DROP TABLE {table}")
    con.execute(f"ALTER TABLE {narrowed} RENAME TO {table}")


def _way(con: Any, rows: str, risky: Sequence[str], kinds: Mapping[str, str], found: Counts,
         catalog: str) -> str | None:
    """Set the way of storing that keeps every zero of the risky columns; else give the first
    column that no way keeps."""
    first_lost = None
    for way in WAYS:
        con.execute(f"SET {_SETTING} = {_literal(way)}")
        stored = _trial(con, rows, [(name, kinds[name]) for name in risky], catalog)
        lost = [name for name in risky if stored[name] != found[name]]
        if not lost:
            if way:
                logger.debug("zeros of %s kept with %s off", ", ".join(risky), way)
            return None
        first_lost = first_lost or lost[0]
    return first_lost


def _trial(con: Any, rows: str, risky: Sequence[tuple[str, str]], catalog: str) -> dict[str, tuple[int, int]]:
    """The zeros of the columns of the rows as a table of the file holds them once stored."""
    from wend.extraction.helper_names import SLING_TMP_SUFFIX

    # A helper's name: a run killed meanwhile leaves it to the next run's sweep.
    table = f"wend_zero_trial_{secrets.token_hex(6)}{SLING_TMP_SUFFIX}"
    trial = f"{catalog + '.' if catalog else ''}main.{_quote(table)}"
    try:
        listed = ", ".join(_quote(name) for name, _ in risky)
        con.execute(f"CREATE TABLE {trial} AS SELECT {listed} FROM ({rows}) wend_rows")
        _store(con, catalog)
        return counts(con, trial, risky)
    finally:
        with contextlib.suppress(Exception):
            con.execute(f"DROP TABLE IF EXISTS {trial}")


def _store(con: Any, catalog: str) -> None:
    """Write what the file's database holds into its blocks, as closing it would."""
    con.execute(f"CHECKPOINT {catalog}" if catalog else "CHECKPOINT")
