"""SQLite as a source: what each column arrives as and travels in.

A SQLite column holds any value, so a column's type is read from its declared type and the
storage classes of its values. `query_columns` gives the DuckDB type each column arrives as
(into DuckDB), `column_types` the same for a database target; `CASTS` the text form Sling is
handed a value in where its own reading would change it; `CONDITIONS` how a value a target
cannot store is found on this source.
"""

from __future__ import annotations

import logging
import uuid
from collections.abc import Sequence
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import (
    MYSQL_MAX_SCALE, Carry, Column, Limit, SourceCast, UnfitValues, duckdb_type_of, fetch,
)

logger = logging.getLogger(__name__)

T = exp.DataType.Type

# --- into DuckDB --------------------------------------------------------------------------------

# SQLite declared types by affinity word, first match wins; "" and NUMERIC are decided by values.
DECLARED_TYPES = (
    ("INT", "BIGINT"), ("CHAR", "VARCHAR"), ("CLOB", "VARCHAR"), ("TEXT", "VARCHAR"),
    ("REAL", "DOUBLE"), ("FLOA", "DOUBLE"), ("DOUB", "DOUBLE"), ("BOOL", "BOOLEAN"),
    ("DATETIME", "TIMESTAMP"), ("TIMESTAMP", "TIMESTAMP"), ("DATE", "DATE"),
)
_NUMERIC = ("NUM", "DEC")
# Declared moments whose values SQLite keeps as text in any form: text in another form stays text.
_MOMENTS = ("DATE", "TIMESTAMP")
# The widest integer a DOUBLE holds exactly.
_EXACT_IN_DOUBLE = 2**53

# --- between databases ------------------------------------------------------------------------

# A column without a declared type, by the storage classes its values have.
STORED_TYPES = {
    frozenset({"integer"}): "BIGINT", frozenset({"real"}): "DOUBLE", frozenset({"integer", "real"}): "DECIMAL",
    frozenset({"text"}): "VARCHAR", frozenset({"blob"}): "BLOB", frozenset(): "VARCHAR",
}

# --- travel -----------------------------------------------------------------------------------

# SQLite's own CAST of a REAL keeps 15 digits; '%!.17g' gives every digit of the double.
TEXT = SourceCast(
    "CASE typeof({c}) WHEN 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END", Carry.TEXT,
)
# The casts by sqlglot type of the column's type text, which on SQLite is what its values are:
# "BLOB" only for a column holding blobs alone.
CASTS: dict[T, SourceCast] = {
    T.VARBINARY: SourceCast("CASE WHEN {c} IS NOT NULL THEN hex({c}) END", Carry.HEX),  # hex(NULL) is ''
    T.DOUBLE: TEXT,
    T.FLOAT: TEXT,
    T.DATE: TEXT,  # the reader keeps text that is no ISO date as text
    T.TIMESTAMP: TEXT,
    T.TIMESTAMPNTZ: TEXT,  # DuckDB's TIMESTAMP
}
TARGET_CASTS: dict[str, dict[T, SourceCast]] = {}
# The condition a value a target cannot store meets here; {c} is the quoted column. SQLite's
# numbers: a text's digits past the point, a REAL too small for 30 digits.
CONDITIONS: dict[Limit, str] = {
    Limit.INFINITY: "typeof({c}) = 'real' AND abs({c}) = 9e999",
    Limit.NUL: "typeof({c}) = 'text' AND instr(CAST({c} AS BLOB), X'00') > 0",
    Limit.WIDE_FRACTION: (
        f"(typeof({{c}}) = 'real' AND {{c}} <> 0 AND abs({{c}}) < 1e-{MYSQL_MAX_SCALE})"
        f" OR (typeof({{c}}) = 'text' AND instr({{c}}, '.') > 0"
        f" AND length(rtrim(substr({{c}}, instr({{c}}, '.') + 1), '0')) > {MYSQL_MAX_SCALE})"
    ),
}


def query_columns(conn: Any, query: str) -> list[Column]:
    """The columns of a query's result with the DuckDB types they arrive as."""
    view = f"wend_columns_{uuid.uuid4().hex}"
    cursor = conn.cursor()
    try:
        cursor.execute(f"CREATE TEMP VIEW {view} AS {query}")
        cursor.execute(f"PRAGMA temp.table_info({view})")
        rows = cursor.fetchall()
        cursor.execute(f"DROP VIEW temp.{view}")
    finally:
        cursor.close()
    stored = _stored(conn, query, [row[1] for row in rows])
    columns = []
    for row in rows:
        name, declared = row[1], str(row[2] or "").upper()
        classes, least, most = stored[name]
        found = next((duck for word, duck in DECLARED_TYPES if word in declared), None)
        if "blob" in classes:
            if classes != {"blob"}:
                raise UnfitValues(
                    f"column '{name}' holds BLOB values beside other values, which no DuckDB type holds together"
                )
            columns.append(Column(name, "BLOB"))
        elif found == "BIGINT" and "real" in classes:  # integers past 2^63, which SQLite keeps as REAL
            if least is not None and max(-least, most) > _EXACT_IN_DOUBLE:
                raise UnfitValues(
                    f"column '{name}' holds REAL values beside integers past 2^53, which no DuckDB type holds together"
                )
            columns.append(Column(name, "DOUBLE"))
        elif found is None and any(word in declared for word in _NUMERIC):
            columns.append(Column(name, numeric=True))
        else:
            columns.append(Column(name, found, or_text=found in _MOMENTS))
    return columns


def _stored(conn: Any, query: str, names: Sequence[str]) -> dict[str, tuple[set[str], Any, Any]]:
    """Each column's storage classes, and its least and greatest integer, read in one pass."""
    if not names:
        return {}
    probes = []
    for name in names:
        column = exp.to_identifier(name, quoted=True).sql(dialect="sqlite")
        integer = f"FILTER (WHERE typeof({column}) = 'integer')"
        probes += [f"group_concat(DISTINCT typeof({column}))", f"min({column}) {integer}", f"max({column}) {integer}"]
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT {', '.join(probes)} FROM ({query}) wend_stored")
        row = cursor.fetchone()
    finally:
        cursor.close()
    return {
        name: (set((row[3 * i] or "").split(",")) - {"", "null"}, row[3 * i + 1], row[3 * i + 2])
        for i, name in enumerate(names)
    }


def column_types(conn: Any, select: str) -> list[tuple[str, str]]:
    """Declared types through a temporary view; an expression's column has none, and its values decide."""
    view = "wend_columns_view"
    fetch(conn, f"DROP VIEW IF EXISTS temp.{view}")
    fetch(conn, f"CREATE TEMP VIEW {view} AS {select}")
    try:
        rows = fetch(conn, f"PRAGMA temp.table_info({view})")
    finally:
        fetch(conn, f"DROP VIEW IF EXISTS temp.{view}")
    columns = [(row[1], duckdb_type_of(row[2], "sqlite")) for row in rows]
    unknown = [name for name, column_type in columns if not column_type]
    if unknown:
        stored = _storage_classes(conn, select, unknown)
        columns = [(name, column_type or stored[name]) for name, column_type in columns]
    return columns


def _storage_classes(conn: Any, select: str, names: Sequence[str]) -> dict[str, str]:
    """The type of each expression column of a query, read from the values it gives."""
    quoted = [exp.to_identifier(name, quoted=True).sql(dialect="sqlite") for name in names]
    listed = ", ".join(f"group_concat(DISTINCT typeof({column}))" for column in quoted)
    [row] = fetch(conn, f"SELECT {listed} FROM ({select}) wend_stored")
    found = {}
    for name, classes in zip(names, row):
        kinds = frozenset((classes or "").split(",")) - {"null", ""}
        found[name] = STORED_TYPES.get(kinds, "")
    return found
