"""PostgreSQL as a source: what each column type arrives as and travels in.

`CARRIED` is the closed table: the DuckDB type each type arrives as, by its name in pg_type;
a column of any other type is refused before anything moves. `CASTS` gives the text form Sling is handed a value in where its own reading would change it;
`TARGET_CASTS` what a target needs on top; `CONDITIONS` how a value a target cannot store is
found on this source.
"""

from __future__ import annotations

import logging
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import (
    MAX_DECIMAL_DIGITS, MYSQL_MAX_SCALE, SOURCE_TEXT, Carry, Column, Limit, SourceCast, UncarriedType,
    empty_description, fetch, uncarried_message,
)

logger = logging.getLogger(__name__)

T = exp.DataType.Type

# The closed table: each type PostgreSQL names (pg_type.typname; a domain is its base type), as
# the DuckDB type its values arrive as. SOURCE_TEXT: the value's own text, in a text column, for
# types with no counterpart elsewhere. numeric is decided by its typmod. Any other type is refused.
CARRIED: dict[str, str] = {
    "bool": "BOOLEAN", "int2": "SMALLINT", "int4": "INTEGER", "int8": "BIGINT", "oid": "BIGINT",
    "float4": "FLOAT", "float8": "DOUBLE", "numeric": "DECIMAL",
    "text": "VARCHAR", "varchar": "VARCHAR", "bpchar": "VARCHAR",  # char(n) keeps its blanks
    "bytea": "BLOB", "date": "DATE", "timestamp": "TIMESTAMP", "timestamptz": "TIMESTAMPTZ",
    "time": "TIME", "timetz": "TIMETZ", "json": "JSON", "jsonb": "JSONB", "uuid": "UUID",
    "bit": "BIT",  # decided by its width
    **dict.fromkeys(
        (
            "interval", "varbit", "inet", "cidr", "macaddr", "macaddr8", "point", "line", "lseg",
            "box", "path", "polygon", "circle", "xml", "tsvector", "tsquery", "jsonpath", "char", "name",
        ),
        SOURCE_TEXT,
    ),
}
# Types of extensions, by (extension, pg_type name): any other extension's type is refused.
# citext's values are text; compared in DuckDB they are then case-sensitive.
EXTENSION_CARRIED: dict[tuple[str, str], str] = {("citext", "citext"): SOURCE_TEXT}
# bit(n) as MySQL's BIT(n): bit(1) a boolean, a wider one the number its bits spell; past 63
# bits its digits, as text.
BIT = "bit"
WIDEST_BIT_NUMBER = 63
# Kinds of user-made types (pg_type.typtype) and arrays (typcategory 'A'), all carried as their text.
TEXT_TYPTYPES = ("e", "c", "r", "m")  # enum, composite, range, multirange
ARRAY_CATEGORY = "A"
# Vectors of oids and column numbers, which read as arrays but mean nothing outside their database.
REFUSED = ("int2vector", "oidvector")
NUMERIC_OID = 1700

TEXT = SourceCast("CAST({c} AS TEXT)", Carry.TEXT)
# A value of a type carried as text, as the type writes it ('::1' for an inet, where its cast
# to text adds the mask). A composite with a NULL field is not NULL, though "IS NOT NULL" is
# false for it.
OWN_TEXT = SourceCast("CASE WHEN {c} IS DISTINCT FROM NULL THEN format('%s', {c}) END", Carry.TEXT)
_DAY, _STAMP = "YYYY-MM-DD", "YYYY-MM-DD HH24:MI:SS.US"


def _moment(layout: str, zone: bool = False, marked: bool = False, carry: Carry = Carry.TEXT) -> SourceCast:
    """A date or timestamp as text in `layout` (an instant as its UTC wall time), infinities as
    such. A year before 1 is written as an astronomical year ('-0043' is 44 BC), as DuckDB reads
    it; or, `marked`, with ' (BC)' after its date, as DuckDB writes it, the years from 1 on as
    PostgreSQL writes them (a timestamp without a zone)."""
    value = "{c} AT TIME ZONE 'UTC'" if zone else "{c}"
    first = "TIMESTAMPTZ '0001-01-01 00:00:00+00'" if zone else "DATE '0001-01-01'"
    clock = layout.removeprefix(_DAY)
    after = f"to_char({value}, '{layout}')"
    if marked:
        before = f"to_char({value}, '{_DAY}') || ' (BC)'" + (f" || to_char({value}, '{clock}')" if clock else "")
        after = after if zone else "CAST({c} AS TEXT)"
    else:
        before = f"to_char(EXTRACT(YEAR FROM {value}) + 1, 'FM0000') || to_char({value}, '{layout.removeprefix('YYYY')}')"
    return SourceCast(
        f"CASE WHEN NOT isfinite({{c}}) THEN CAST({{c}} AS TEXT) WHEN {{c}} >= {first} THEN {after} ELSE {before} END",
        carry,
    )


# The casts by sqlglot type of the column's DuckDB type text.
CASTS: dict[T, SourceCast] = {
    T.DOUBLE: TEXT,
    # a real as its exact value widened to a double: its shortest text ('3.4028235e+38') lies
    # past the largest float of a reader that rounds it as a double
    T.FLOAT: SourceCast("CAST(CAST({c} AS double precision) AS TEXT)", Carry.TEXT),
    T.DECIMAL: TEXT,  # 'NaN', which no DuckDB decimal holds, must reach the reader
    T.VARBINARY: SourceCast("encode({c}, 'hex')", Carry.HEX),
    T.BIT: SourceCast("CAST(CAST({c} AS bigint) AS TEXT)", Carry.TEXT),  # "BIT(n)": the bits' number
    # Sling's own reading fails on years before 1 and after 9999
    T.DATE: _moment(_DAY),
    **dict.fromkeys((T.TIMESTAMP, T.TIMESTAMPNTZ), _moment(_STAMP)),
    T.TIMESTAMPTZ: _moment(_STAMP, zone=True, carry=Carry.UTC),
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
    # PostgreSQL reads its own text back, BC years and zone offsets with seconds included.
    "postgres": dict.fromkeys((T.DATE, T.TIMESTAMP, T.TIMESTAMPNTZ, T.TIMESTAMPTZ), TEXT),
    # SQLite keeps the text: a year before 1 as the crucible's DuckDB writes it.
    "sqlite": {
        T.DATE: _moment(_DAY, marked=True),
        **dict.fromkeys((T.TIMESTAMP, T.TIMESTAMPNTZ), _moment(_STAMP, marked=True)),
        T.TIMESTAMPTZ: _moment(_STAMP, zone=True, marked=True, carry=Carry.UTC),
    },
}
# The condition a value a target cannot store meets here; {c} is the quoted column.
CONDITIONS: dict[Limit, str] = {
    Limit.NAN: "{c} = 'NaN'",
    Limit.INFINITY: "{c} IN ('Infinity', '-Infinity')",
    Limit.NEGATIVE_ZERO: "{c} = 0 AND CAST({c} AS TEXT) LIKE '-%'",
    Limit.WIDE_FRACTION: f"{{c}} <> round({{c}}, {MYSQL_MAX_SCALE})",
    Limit.WIDE_WHOLE: "abs({c}) >= 1e35",
    Limit.YEAR_RANGE: "NOT isfinite({c}) OR {c} < '0001-01-01' OR {c} >= '10000-01-01'",
    # an instant by its UTC wall time, whatever the session's zone
    Limit.INSTANT_RANGE: (
        "NOT isfinite({c}) OR {c} < TIMESTAMPTZ '0001-01-01 00:00:00+00' OR {c} >= TIMESTAMPTZ '10000-01-01 00:00:00+00'"
    ),
}


def query_columns(conn: Any, query: str) -> list[Column]:
    """The columns of a query's result with the DuckDB types they arrive as (into DuckDB)."""
    columns = []
    for name, type_name, duckdb_type, sizes in _described(conn, query):
        if duckdb_type == "DECIMAL" and sizes:
            columns.append(_decimal_column(name, *sizes))
        elif duckdb_type == "DECIMAL":
            columns.append(Column(name, numeric=True))
        elif duckdb_type == SOURCE_TEXT:
            columns.append(Column(name, "VARCHAR", source_type=SOURCE_TEXT))
        elif type_name == BIT:
            columns.append(Column(name, "BOOLEAN" if sizes == (1,) else "BIGINT", source_type=duckdb_type))
        elif duckdb_type == "JSONB":  # DuckDB's JSON keeps jsonb's text
            columns.append(Column(name, "JSON", embedded_json=True, source_type="JSONB"))
        else:
            columns.append(Column(name, duckdb_type, embedded_json=duckdb_type == "JSON"))
    return columns


def column_types(conn: Any, select: str, schema: str = "") -> list[tuple[str, str]]:
    """The (name, DuckDB type text) columns of a query's result, for a database target."""
    if schema:
        fetch(conn, f"SET search_path TO {exp.to_identifier(schema, quoted=True).sql(dialect='postgres')}")
    columns = []
    for name, type_name, duckdb_type, sizes in _described(conn, select):
        if duckdb_type == "DECIMAL" and sizes:
            duckdb_type = "DECIMAL({},{})".format(*sizes)
        elif duckdb_type == "VARCHAR" and type_name == "varchar" and sizes:
            duckdb_type = f"VARCHAR({sizes[0]})"
        columns.append((name, duckdb_type))
    return columns


def _described(conn: Any, query: str) -> list[tuple[str, str, str, tuple[int, ...]]]:
    """Each result column: its name, its type's name, the type it arrives as from the closed table,
    and its sizes (a numeric's precision and scale, a varchar's length); a type outside the table
    is refused, naming the column."""
    description, _ = empty_description(conn, query)
    if not description:
        return []
    oids = sorted({int(col.type_code) for col in description})
    catalogue = {
        row[0]: row[1:] for row in fetch(
            conn, "SELECT CAST(t.oid AS integer), t.typname, t.typtype, t.typcategory, e.extname"
            " FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_type'::regclass"
            " AND d.objid = t.oid AND d.deptype = 'e' LEFT JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid"
            f" WHERE t.oid IN ({', '.join(str(oid) for oid in oids)})",
        )
    }
    found, refused = [], {}
    for col in description:
        type_name, typtype, category, extension = catalogue.get(int(col.type_code), (str(col.type_code), "", "", None))
        if extension:
            duckdb_type = EXTENSION_CARRIED.get((extension, type_name))
        else:
            duckdb_type = CARRIED.get(type_name)
        if duckdb_type is None and type_name not in REFUSED and (typtype in TEXT_TYPTYPES or category == ARRAY_CATEGORY):
            duckdb_type = SOURCE_TEXT
        if duckdb_type is None:
            refused[col.name] = uncarried_message(col.name, type_name)
            continue
        sizes: tuple[int, ...] = ()
        if type_name == "numeric" and col.precision:
            sizes = _decimal_sizes(int(col.precision), int(col.scale or 0))
        elif type_name == "varchar" and col.display_size:
            sizes = (int(col.display_size),)
        elif type_name == BIT:
            width = int(col.display_size or 0)
            duckdb_type = f"BIT({width})" if 0 < width <= WIDEST_BIT_NUMBER else SOURCE_TEXT
            sizes = (width,)
        found.append((col.name, type_name, duckdb_type, sizes))
    if refused:
        raise UncarriedType(refused, [name for name, *_ in found], [col.name for col in description])
    return found


def _decimal_sizes(precision: int, scale: int) -> tuple[int, int]:
    """A numeric's typmod as a decimal that holds the same values: numeric(3,-3) holds 999000
    (decimal(6,0)), numeric(3,5) holds 0.00999 (decimal(5,5))."""
    if scale < 0:
        return precision - scale, 0
    return max(precision, scale), scale


def _decimal_column(name: str, precision: int, scale: int) -> Column:
    if precision <= MAX_DECIMAL_DIGITS:
        return Column(name, f"DECIMAL({precision},{scale})")
    return Column(name, numeric=True, scale=scale)
