"""Values a database target cannot store exactly, and the checks that refuse them on the source.

MySQL and MariaDB store no NaN or infinity, store -0.0 as 0, round a decimal to 30 fractional
digits and have no zoned time of day; PostgreSQL and MySQL keep microseconds, not nanoseconds;
SQLite stores NaN as NULL and -0.0 in a REAL column as 0, and has no NaN or infinity among its
numbers. A movement that would store such a value is
refused before anything moves, with one line naming the column and its type.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from sqlglot import exp

from wend.extraction.carriage import duckdb, mysql, postgres, sqlite
from wend.extraction.carriage.forms import MYSQL_MAX_SCALE, Limit

T = exp.DataType.Type

ENGINE_NAMES = {
    "postgres": "PostgreSQL", "mysql": "MySQL", "mariadb": "MariaDB", "sqlite": "SQLite", "duckdb": "DuckDB",
}

_FLOATS = (T.FLOAT, T.DOUBLE)
_TEXTS = (T.VARCHAR, T.TEXT, T.CHAR, T.JSON)
_DATES = (T.DATE, T.TIMESTAMP, T.TIMESTAMPNTZ, T.TIMESTAMP_S, T.TIMESTAMP_MS)
_MYSQL_LIMITS = {
    **{kind: (Limit.ZERO_DATE, Limit.YEAR_RANGE) for kind in _DATES},
    T.TIMESTAMPTZ: (Limit.INSTANT_RANGE,),
    **{kind: (Limit.NAN, Limit.INFINITY, Limit.NEGATIVE_ZERO) for kind in _FLOATS},
    T.DECIMAL: (Limit.NAN, Limit.INFINITY, Limit.WIDE_FRACTION, Limit.WIDE_WHOLE),
    T.TIMETZ: (Limit.ANY,),
    T.TIMESTAMP_NS: (Limit.NANOSECONDS,),
}
# What each target dialect cannot store, by sqlglot type of the value's DuckDB type text.
LIMITS: dict[str, dict[Any, tuple[Limit, ...]]] = {
    "postgres": {
        T.TIMESTAMP_NS: (Limit.NANOSECONDS,),  # microseconds at most
        **{kind: (Limit.NUL,) for kind in _TEXTS},
        T.BOOLEAN: (Limit.NOT_BOOLEAN,),  # MySQL's tinyint(1) holds any small number
        T.TIME: (Limit.TIME_RANGE,),
        # DuckDB's dates reach further than PostgreSQL's both ways, its moments further back
        T.DATE: (Limit.ZERO_DATE, Limit.PG_DATE_RANGE),
        **{kind: (Limit.ZERO_DATE, Limit.PG_TIMESTAMP_RANGE) for kind in _DATES if kind != T.DATE},
        T.TIMESTAMPTZ: (Limit.PG_INSTANT_RANGE,),
    },
    "mysql": _MYSQL_LIMITS,
    "sqlite": {
        **{kind: (Limit.NAN, Limit.NEGATIVE_ZERO) for kind in _FLOATS},
        T.DECIMAL: (Limit.NAN, Limit.INFINITY),
        **{kind: (Limit.ZERO_DATE,) for kind in _DATES},
        # SQLite's integers hold 64 bits with a sign: a wider one would be kept as a REAL
        **{kind: (Limit.PAST_INT64,) for kind in (T.UBIGINT, T.INT128, T.UINT128, T.BIT)},
    },
    "duckdb": {
        **{kind: (Limit.ZERO_DATE,) for kind in _DATES},
        T.BOOLEAN: (Limit.NOT_BOOLEAN,),
        T.TIME: (Limit.TIME_RANGE,),  # MySQL's TIME reaches 838:59:59, and below zero
    },
}
# The condition a refused value meets, by source dialect (in each engine's module). A source
# that cannot hold such a value has no condition for it.
CONDITIONS: dict[str, dict[Limit, str]] = {
    "duckdb": duckdb.CONDITIONS, "postgres": postgres.CONDITIONS, "mysql": mysql.CONDITIONS, "sqlite": sqlite.CONDITIONS,
}


@dataclass(frozen=True)
class Refusal:
    """One check: `condition` (none: the column is refused whatever it holds), the message, and
    the column it refuses."""

    condition: str | None
    message: str
    column: str = ""


def _dialect(engine: str) -> str:
    return "mysql" if engine in ("mysql", "mariadb") else engine


def _scale(type_text: str, data_type: exp.DataType) -> int | None:
    """The declared scale of a decimal; none for a decimal of unconstrained precision."""
    if type_text.strip().upper() in ("DECIMAL", "NUMERIC"):
        return None
    sizes = [int(e.name) for e in data_type.expressions if isinstance(e, exp.DataTypeParam) and e.name.isdigit()]
    return sizes[1] if len(sizes) == 2 else (0 if len(sizes) == 1 else None)


def _fits_scale(type_text: str, data_type: exp.DataType) -> bool:
    scale = _scale(type_text, data_type)
    return scale is not None and scale <= MYSQL_MAX_SCALE


def refusals(columns: Sequence[tuple[str, str]], source_type: str, target_type: str) -> list[Refusal]:
    """The checks that refuse what the target cannot store, for a result with `columns`
    ((name, DuckDB type text) pairs) read on a `source_type` source."""
    limits_of = LIMITS.get(_dialect(target_type), {})
    conditions = CONDITIONS.get(_dialect(source_type), {})
    engine = ENGINE_NAMES.get(target_type, target_type)
    found = []
    for name, type_text in columns:
        try:
            data_type = exp.DataType.build(type_text, dialect="duckdb") if type_text else None
        except Exception:
            continue
        if data_type is None:
            continue
        column = exp.to_identifier(name, quoted=True).sql(dialect=_dialect(source_type))
        for limit in limits_of.get(data_type.this, ()):
            if limit is Limit.ANY:
                message = f"column '{name}' of type {type_text} cannot be stored exactly on {engine}"
                found.append(Refusal(None, message, name))
                continue
            if limit is Limit.WIDE_FRACTION and _fits_scale(type_text, data_type):
                continue  # a declared scale that fits
            if limit is Limit.WIDE_WHOLE and _scale(type_text, data_type) is not None:
                continue  # a declared precision, which the target's decimal keeps
            if limit is Limit.PAST_INT64 and data_type.this == T.BIT and not data_type.expressions:
                continue  # DuckDB's BIT: a string of bits, carried as its text
            condition = conditions.get(limit)
            if condition is not None:
                message = f"column '{name}' of type {type_text} holds {limit.value}, which {engine} cannot store"
                found.append(Refusal(condition.format(c=column), message, name))
    return found


def check(cursor: Any, select: str, found: Sequence[Refusal]) -> None:
    """Raise the message of the first refusal that the rows of `select` meet, reading them once."""
    for refusal in met(cursor, select, found):
        raise RuntimeError(refusal.message)


def met(cursor: Any, select: str, found: Sequence[Refusal]) -> list[Refusal]:
    """The refusals that the rows of `select` meet, in order, reading them once; those without a
    condition come first, and alone they read nothing."""
    unconditional = [refusal for refusal in found if refusal.condition is None]
    conditional = [refusal for refusal in found if refusal.condition is not None]
    if not conditional:
        return unconditional
    listed = ", ".join(f"MAX(CASE WHEN {refusal.condition} THEN 1 ELSE 0 END)" for refusal in conditional)
    cursor.execute(f"SELECT {listed} FROM ({select}) wend_limits")
    row = cursor.fetchone()
    return unconditional + [refusal for refusal, hit in zip(conditional, row) if hit]
