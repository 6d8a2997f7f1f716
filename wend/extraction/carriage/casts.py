"""The query Sling runs on a source, with casts that carry each value exactly as text.

Sling reads some source types through forms that change their values: a float NaN becomes
NULL and an infinity fails, bytes pass through UTF-8 and lose every byte past 0x7f, a zoned
timestamp loses the seconds of its session's offset, a BIT arrives as its raw bytes, a JSON
`null` becomes SQL NULL. `cast_query` wraps the query so that those columns reach Sling as text
that reads back exactly; `Carry` says which text form each carried column has. The casts
themselves are in each source engine's module.

Columns are given as (name, type text) pairs, the type text as DuckDB spells it (what
`columns.query_columns` and `columns.source_column_types` give), and a MySQL/MariaDB bit
field as "BIT(n)". On SQLite a column's type text is what its values are: "BLOB" only for a
column holding blobs alone.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence

from sqlglot import exp

from wend.extraction.carriage import mysql, postgres, sqlite
from wend.extraction.carriage.forms import SOURCE_TEXT, Carry, SourceCast

logger = logging.getLogger(__name__)

__all__ = ["Carry", "SourceCast", "cast_query", "source_cast"]

T = exp.DataType.Type

# The casts by source engine and sqlglot type of the column's type text.
SOURCE_CASTS: dict[str, dict[T, SourceCast]] = {
    "postgres": postgres.CASTS,
    "mysql": mysql.CASTS,
    "sqlite": sqlite.CASTS,
}
# The cast of a column carried as the source's own text.
TEXT_CASTS: dict[str, SourceCast] = {
    "postgres": postgres.OWN_TEXT, "mysql": SourceCast("CAST({c} AS CHAR)", Carry.TEXT), "sqlite": sqlite.TEXT,
}
# Casts a target needs beyond those, by (source engine, target engine).
TARGET_CASTS: dict[tuple[str, str], dict[T, SourceCast]] = {
    (engine, target): casts
    for engine, module in (("postgres", postgres), ("mysql", mysql), ("sqlite", sqlite))
    for target, casts in module.TARGET_CASTS.items()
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
    if type_text == SOURCE_TEXT:
        return TEXT_CASTS[engine]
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
