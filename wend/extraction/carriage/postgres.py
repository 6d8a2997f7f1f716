"""PostgreSQL as a source: what each column type arrives as and travels in.

`DUCKDB_TYPES` gives the DuckDB type of a result column by its type oid (into DuckDB);
`CASTS` the text form Sling is handed a value in where its own reading would change it;
`TARGET_CASTS` what a target needs on top; `CONDITIONS` how a value a target cannot store is
found on this source.
"""

from __future__ import annotations

import logging
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import (
    MYSQL_MAX_SCALE, Carry, Column, Limit, SourceCast, decimal_column, duckdb_type_of, empty_description, fetch,
)

logger = logging.getLogger(__name__)

T = exp.DataType.Type

# PostgreSQL type oids, as DuckDB types; numeric (1700) is decided by its typmod or its values.
DUCKDB_TYPES = {
    16: "BOOLEAN", 20: "BIGINT", 21: "SMALLINT", 23: "INTEGER", 26: "BIGINT", 700: "FLOAT",
    701: "DOUBLE", 1082: "DATE", 1114: "TIMESTAMP", 1184: "TIMESTAMPTZ", 1083: "TIME",
    1266: "TIMETZ", 114: "JSON", 3802: "JSON", 2950: "UUID", 17: "BLOB",
}
NUMERIC_OID = 1700

TEXT = SourceCast("CAST({c} AS TEXT)", Carry.TEXT)
# The casts by sqlglot type of the column's DuckDB type text.
CASTS: dict[T, SourceCast] = {
    T.DOUBLE: TEXT,
    T.FLOAT: TEXT,
    T.DECIMAL: TEXT,  # 'NaN', which no DuckDB decimal holds, must reach the reader
    T.VARBINARY: SourceCast("encode({c}, 'hex')", Carry.HEX),
    T.TIMESTAMPTZ: SourceCast(
        "CASE WHEN NOT isfinite({c}) THEN CAST({c} AS TEXT)"
        " WHEN {c} >= TIMESTAMPTZ '0001-01-01 00:00:00+00'"
        " THEN to_char({c} AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')"
        " ELSE to_char(EXTRACT(YEAR FROM {c} AT TIME ZONE 'UTC') + 1, 'FM0000')"
        " || to_char({c} AT TIME ZONE 'UTC', '-MM-DD HH24:MI:SS.US') END",
        Carry.UTC,
    ),
    T.TIME: TEXT,
    T.TIMETZ: TEXT,
    T.JSON: TEXT,
    T.JSONB: TEXT,
}
# MySQL's driver under Sling writes the first moment of year 1 (the zero time of Sling's own
# language) as the zero date '0000-00-00': dates and timestamps reach MySQL as their text.
_MOMENT = (
    "CASE WHEN isfinite({{c}}) AND {{c}} >= DATE '0001-01-01' THEN to_char({{c}}, '{layout}')"
    " ELSE CAST({{c}} AS TEXT) END"
)
TARGET_CASTS: dict[str, dict[T, SourceCast]] = {
    "mysql": {
        T.DATE: SourceCast(_MOMENT.format(layout="YYYY-MM-DD"), Carry.TEXT),
        **dict.fromkeys(
            (T.TIMESTAMP, T.TIMESTAMPNTZ), SourceCast(_MOMENT.format(layout="YYYY-MM-DD HH24:MI:SS.US"), Carry.TEXT),
        ),
    },
}

# The condition a value a target cannot store meets here; {c} is the quoted column.
CONDITIONS: dict[Limit, str] = {
    Limit.NAN: "{c} = 'NaN'",
    Limit.INFINITY: "{c} IN ('Infinity', '-Infinity')",
    Limit.NEGATIVE_ZERO: "{c} = 0 AND CAST({c} AS TEXT) LIKE '-%'",
    Limit.WIDE_FRACTION: f"{{c}} <> round({{c}}, {MYSQL_MAX_SCALE})",
}


def query_columns(conn: Any, query: str) -> list[Column]:
    """The columns of a query's result with the DuckDB types they arrive as, by type oid."""
    description, _ = empty_description(conn, query)
    columns = []
    for col in description:
        if col.type_code == NUMERIC_OID:
            columns.append(decimal_column(col.name, col.precision, col.scale))
        else:
            duckdb_type = DUCKDB_TYPES.get(col.type_code, "VARCHAR")
            columns.append(Column(col.name, duckdb_type, embedded_json=duckdb_type == "JSON"))
    return columns


def column_types(conn: Any, select: str, schema: str = "") -> list[tuple[str, str]]:
    """The (name, DuckDB type text) columns of a query's result, by the types' own names."""
    if schema:
        fetch(conn, f"SET search_path TO {exp.to_identifier(schema, quoted=True).sql(dialect='postgres')}")
    description, _ = empty_description(conn, select)
    return [(col.name, duckdb_type_of(getattr(col, "type_display", ""), "postgres")) for col in description]
