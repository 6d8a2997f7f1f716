"""The query Sling runs on a source, with casts that carry each value exactly as text.

Sling reads some source types through forms that change their values: a float NaN becomes
NULL and an infinity fails, bytes pass through UTF-8 and lose every byte past 0x7f, a zoned
timestamp loses the seconds of its session's offset, a BIT arrives as its raw bytes, a JSON
`null` becomes SQL NULL. `cast_query` wraps the query so that those columns reach Sling as text
that reads back exactly; `Carry` says which text form each carried column has.

Columns are given as (name, type text) pairs, the type text as DuckDB spells it (what
`source_columns.query_columns` and `column_types.source_column_types` give), and a MySQL/MariaDB bit
field as "BIT(n)". On SQLite a column's type text is what its values are (sqlite_columns):
"BLOB" only for a column holding blobs alone, and every other value goes as it is stored.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from enum import Enum

from sqlglot import exp

from wend.extraction import sqlite_columns

logger = logging.getLogger(__name__)

T = exp.DataType.Type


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


_PG_TEXT = SourceCast("CAST({c} AS TEXT)", Carry.TEXT)
# Every SQLite value as it is stored, which Sling writes exactly (sqlite_columns).
_SQLITE_TEXT = SourceCast(sqlite_columns.CARRIED_SQL, Carry.TEXT)

# The casts by source engine and sqlglot type of the column's type text.
SOURCE_CASTS: dict[str, dict[T, SourceCast]] = {
    "postgres": {
        T.DOUBLE: _PG_TEXT,
        T.FLOAT: _PG_TEXT,
        T.DECIMAL: _PG_TEXT,  # 'NaN', which no DuckDB decimal holds, must reach the reader
        T.VARBINARY: SourceCast("encode({c}, 'hex')", Carry.HEX),
        T.TIMESTAMPTZ: SourceCast(
            "CASE WHEN NOT isfinite({c}) THEN CAST({c} AS TEXT)"
            " WHEN {c} >= TIMESTAMPTZ '0001-01-01 00:00:00+00'"
            " THEN to_char({c} AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')"
            " ELSE to_char(EXTRACT(YEAR FROM {c} AT TIME ZONE 'UTC') + 1, 'FM0000')"
            " || to_char({c} AT TIME ZONE 'UTC', '-MM-DD HH24:MI:SS.US') END",
            Carry.UTC,
        ),
        T.TIME: _PG_TEXT,
        T.TIMETZ: _PG_TEXT,
        T.JSON: _PG_TEXT,
        T.JSONB: _PG_TEXT,
    },
    "mysql": {
        T.BIT: SourceCast("CAST({c} + 0 AS CHAR)", Carry.TEXT),
        T.VARBINARY: SourceCast("HEX({c})", Carry.HEX),
    },
    "sqlite": {
        T.VARBINARY: SourceCast(sqlite_columns.HEX_SQL, Carry.HEX),
        **dict.fromkeys(
            (T.BIGINT, T.DOUBLE, T.FLOAT, T.DECIMAL, T.BOOLEAN, T.DATE, T.TIMESTAMP, T.TIMESTAMPNTZ, T.JSON,
             T.VARCHAR, T.TEXT),
            _SQLITE_TEXT,
        ),
    },
}
# Casts a target needs beyond those, by (source engine, target engine). MySQL's driver under Sling
# writes the first moment of year 1 (the zero time of Sling's own language) as the zero date
# '0000-00-00': dates and timestamps reach MySQL as their text.
_PG_MOMENT = (
    "CASE WHEN isfinite({{c}}) AND {{c}} >= DATE '0001-01-01' THEN to_char({{c}}, '{layout}')"
    " ELSE CAST({{c}} AS TEXT) END"
)
TARGET_CASTS: dict[tuple[str, str], dict[T, SourceCast]] = {
    ("postgres", "mysql"): {
        T.DATE: SourceCast(_PG_MOMENT.format(layout="YYYY-MM-DD"), Carry.TEXT),
        **dict.fromkeys(
            (T.TIMESTAMP, T.TIMESTAMPNTZ), SourceCast(_PG_MOMENT.format(layout="YYYY-MM-DD HH24:MI:SS.US"), Carry.TEXT),
        ),
    },
    ("mysql", "mysql"): {
        T.DATE: SourceCast("CAST({c} AS CHAR)", Carry.TEXT),
        **dict.fromkeys((T.TIMESTAMP, T.TIMESTAMPNTZ), SourceCast("CAST({c} AS CHAR)", Carry.TEXT)),
    },
}
# The engines whose queries get casts, as the table names them, and their sqlglot dialects.
_ENGINES = {"postgres": "postgres", "mysql": "mysql", "mariadb": "mysql", "sqlite": "sqlite"}
_DIALECTS = {"postgres": "postgres", "mysql": "mysql", "sqlite": "sqlite"}


def source_cast(source_type: str, type_text: str, target_type: str = "") -> SourceCast | None:
    """The cast a column of this type needs on the source; none when Sling reads it exactly.

    With `target_type`, a database target's own needs (TARGET_CASTS) come first.
    """
    engine = _ENGINES.get(source_type)
    if engine is None or not type_text:
        return None
    try:
        kind = exp.DataType.build(type_text, dialect="duckdb").this
    except Exception:
        return None
    target = _ENGINES.get(target_type, "")
    return TARGET_CASTS.get((engine, target), {}).get(kind) or SOURCE_CASTS[engine].get(kind)


def cast_query(
    source_type: str, columns: Sequence[tuple[str, str]], query: str,
) -> tuple[str | None, dict[str, Carry]]:
    """The query Sling runs on the source, and the carried columns by name with their form.

    `source_type` is the output's adapter type; `columns` are the (name, type text) pairs of
    what `query` returns, in order. The query is wrapped as written, never re-parsed; without
    any column to carry the result is (None, {}) and the query runs as it is.
    """
    engine = _ENGINES.get(source_type)
    if engine is None:
        return None, {}
    casts = {name: cast for name, type_text in columns if (cast := source_cast(source_type, type_text))}
    if not casts:
        return None, {}
    names = [name for name, _ in columns]
    if len(set(names)) != len(names):
        raise RuntimeError("The query returns two columns of one name, which cannot be carried apart")
    return _wrapped(engine, names, casts, query), {name: cast.carry for name, cast in casts.items()}


def _wrapped(engine: str, names: Sequence[str], casts: Mapping[str, SourceCast], query: str) -> str:
    dialect = _DIALECTS[engine]
    items = []
    for name in names:
        quoted = exp.to_identifier(name, quoted=True).sql(dialect=dialect)
        column = f"wend_src.{quoted}"
        cast = casts.get(name)
        items.append(column if cast is None else f"{cast.sql.format(c=column)} AS {quoted}")
    body = query.strip().rstrip(";").rstrip()
    return f"SELECT {', '.join(items)} FROM (\n{body}\n) AS wend_src"
