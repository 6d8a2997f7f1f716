"""The sign of every stored zero in a DuckDB file, kept or refused.

DuckDB compares -0.0 equal to 0.0, and its storage keeps one value for values it finds equal: a
run of them (RLE), or a stored segment whose statistics give one value (constant). So -0.0
beside 0.0, or alone among NULLs, can read back as 0.0 once the file is written out. A write
whose rows hold -0.0 in a float column is first tried on those columns alone, stored and read
back, with RLE on and then off; the write is made the way that keeps every sign, and read back
once stored. Where no way keeps them, it is refused before anything is written, naming the
column.
"""

from __future__ import annotations

import contextlib
import logging
import secrets
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

logger = logging.getLogger(__name__)

_SETTING = "disabled_compression_methods"
# The compression methods turned off for a write, tried in order.
WAYS = ("", "rle")
_FLOAT_TYPES = ("FLOAT", "DOUBLE", "REAL", "FLOAT4", "FLOAT8")

Counts = Mapping[str, tuple[int, int]]


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def counts(con: Any, relation: str, columns: Sequence[tuple[str, str]]) -> dict[str, tuple[int, int]]:
    """Each float column's count of -0.0 and of 0.0 among the rows of `relation` (a FROM item)."""
    floats = [name for name, kind in columns if kind.strip().upper() in _FLOAT_TYPES]
    if not floats:
        return {}
    probes = []
    for name in floats:
        column = _quote(name)
        probes.append(f"count(*) FILTER (WHERE {column} = 0 AND signbit({column}))")
        probes.append(f"count(*) FILTER (WHERE {column} = 0 AND NOT signbit({column}))")
    row = con.execute(f"SELECT {', '.join(probes)} FROM {relation}").fetchone()
    return {name: (int(row[2 * i]), int(row[2 * i + 1])) for i, name in enumerate(floats)}


def refusal(name: str, kind: str) -> str:
    return (f"column '{name}' of type {kind} holds -0.0 in rows whose zeros a DuckDB file stores with one sign,"
            " which DuckDB cannot store")


@contextlib.contextmanager
def kept(con: Any, rows: str, columns: Sequence[tuple[str, str]], table: str, catalog: str = "",
         whole: bool = True) -> Iterator[None]:
    """Around a write of `rows` (a query with `columns`) into `table`: refuse first a float column
    whose -0.0 no way of storing keeps; make the write the way that keeps them and store it.

    `con` is on the file, or has it attached as `catalog` (quoted). With `whole`, the table holds
    just those rows afterwards, and is read back once stored.
    """
    found = counts(con, f"({rows}) wend_rows", columns)
    risky = [name for name, (negative, _) in found.items() if negative]
    if not risky:
        yield
        return
    kinds = dict(columns)
    before = con.execute(f"SELECT current_setting({_literal(_SETTING)})").fetchone()[0]
    try:
        lost = _way(con, rows, risky, found, catalog)
        if lost is not None:
            raise RuntimeError(refusal(lost, kinds[lost]))
        yield
        _store(con, catalog)
        if whole:
            stored = counts(con, table, [(name, "DOUBLE") for name in risky])
            for name in risky:
                if stored[name] != found[name]:
                    raise RuntimeError(refusal(name, kinds[name]))
    finally:
        con.execute(f"SET {_SETTING} = {_literal(before)}")


def _way(con: Any, rows: str, risky: Sequence[str], found: Counts, catalog: str) -> str | None:
    """Set the way of storing that keeps every zero of the risky columns; else give the first
    column that no way keeps."""
    first_lost = None
    for way in WAYS:
        con.execute(f"SET {_SETTING} = {_literal(way)}")
        stored = _trial(con, rows, risky, catalog)
        lost = [name for name in risky if stored[name] != found[name]]
        if not lost:
            return None
        first_lost = first_lost or lost[0]
    return first_lost


def _trial(con: Any, rows: str, risky: Sequence[str], catalog: str) -> dict[str, tuple[int, int]]:
    """The zeros of the columns of the rows as a table of the file holds them once stored."""
    trial = f"{catalog + '.' if catalog else ''}main.{_quote('wend_zero_trial_' + secrets.token_hex(6))}"
    try:
        listed = ", ".join(_quote(name) for name in risky)
        con.execute(f"CREATE TABLE {trial} AS SELECT {listed} FROM ({rows}) wend_rows")
        _store(con, catalog)
        return counts(con, trial, [(name, "DOUBLE") for name in risky])
    finally:
        with contextlib.suppress(Exception):
            con.execute(f"DROP TABLE IF EXISTS {trial}")


def _store(con: Any, catalog: str) -> None:
    """Write what the file's database holds into its blocks, as closing it would."""
    con.execute(f"CHECKPOINT {catalog}" if catalog else "CHECKPOINT")
