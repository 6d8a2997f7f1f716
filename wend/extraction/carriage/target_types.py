"""Faithful column types for a Sling movement into PostgreSQL, MySQL/MariaDB or SQLite.

Left to itself Sling picks its own types on the target: booleans become char(5) on MySQL,
numbers of unknown precision decimal(24,6), unsigned integers text, and a load into SQLite
writes NULL as '' and timestamps cut to milliseconds. Given the source's columns, as
(name, DuckDB type text) pairs, `stream_typing` gives what the movement needs instead: the
target table's DDL with the closest faithful type per column, the Sling target options, and the
source query with casts for the values that Sling would otherwise rewrite (a boolean as
'true' for MySQL, a timestamp as ISO text with "Z" for SQLite, a decimal through a float).

A bare DECIMAL or NUMERIC stands for a number of unconstrained precision (PostgreSQL's plain
numeric); an empty type text for a column whose type the source does not tell.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from dataclasses import dataclass, field
from enum import Enum
from typing import Any

from sqlglot import exp

from wend.extraction.carriage.forms import SOURCE_TEXT, UNBOUNDED_DECIMAL

logger = logging.getLogger(__name__)

T = exp.DataType.Type

TYPED_TARGETS = ("postgres", "mysql", "mariadb", "sqlite")
_MYSQL_TARGETS = ("mysql", "mariadb")
# sqlglot dialects of the engines whose queries a movement may wrap.
SOURCE_DIALECTS = {
    "postgres": "postgres", "redshift": "postgres", "mysql": "mysql", "mariadb": "mysql",
    "sqlite": "sqlite", "duckdb": "duckdb",
}
MYSQL_MAX_PRECISION, MYSQL_MAX_SCALE = 65, 30
# A varchar longer than this becomes a text type on MySQL, whose rows hold 64 KiB at most.
MYSQL_MAX_VARCHAR = 1000
# Text columns on MySQL/MariaDB carry every character whatever the database's default set is.
MYSQL_CHARSET = "CHARACTER SET utf8mb4"
MYSQL_TEXT = f"longtext {MYSQL_CHARSET}"


class Cast(Enum):
    """How the source query hands a value to Sling."""

    INTEGER = "integer"  # booleans, as 1 and 0
    TEXT = "text"  # exact digits and timestamps as the source writes them


@dataclass(frozen=True)
class Kind:
    """One column's type on each target engine, and the casts the source query needs."""

    postgres: str
    mysql: str
    sqlite: str
    cast_for_mysql: Cast | None = None
    cast_for_sqlite: Cast | None = None
    # Sources whose reading by Sling passes this type through a float: the digits go as text.
    text_from: tuple[str, ...] = ()


@dataclass
class StreamTyping:
    """What a movement passes to Sling for faithful types."""

    table_ddl: str | None
    target_options: dict[str, Any] = field(default_factory=dict)
    casts: dict[str, Cast] = field(default_factory=dict)

    def source_sql(self, select: str, source_type: str, columns: Sequence[tuple[str, str]]) -> str | None:
        """The query that reads the rows for Sling, casts applied; none when no cast is needed."""
        if not self.casts:
            return None
        dialect = SOURCE_DIALECTS[source_type]
        inner = exp.to_identifier("wend_typed")
        items = []
        for name, _ in columns:
            column = exp.column(exp.to_identifier(name, quoted=True), table=inner)
            cast = self.casts.get(name)
            if cast is None:
                items.append(column)
                continue
            to = exp.DataType.build("INT" if cast is Cast.INTEGER else _text_type(dialect))
            items.append(exp.alias_(exp.Cast(this=column, to=to), exp.to_identifier(name, quoted=True)))
        # The query goes in as written: a round trip through a parser could change it.
        outer = exp.select(*items).from_(exp.to_table("wend_source").as_(inner)).sql(dialect=dialect)
        head = outer[: outer.rindex(" FROM ")]
        body = select.strip().rstrip(";").rstrip()
        return f"{head} FROM (\n{body}\n) AS wend_typed"


def _text_type(dialect: str) -> str:
    return "CHAR" if dialect == "mysql" else "TEXT"


_INTEGER = Kind("integer", "int", "INTEGER")
# The fixed kinds, by sqlglot's type of the DuckDB type text.
KINDS: dict[Any, Kind] = {
    T.BOOLEAN: Kind("boolean", "tinyint(1)", "BOOLEAN", cast_for_mysql=Cast.INTEGER, cast_for_sqlite=Cast.INTEGER),
    T.TINYINT: Kind("smallint", "tinyint", "INTEGER"),
    T.SMALLINT: Kind("smallint", "smallint", "INTEGER"),
    T.INT: _INTEGER,
    T.BIGINT: Kind("bigint", "bigint", "INTEGER"),
    T.UTINYINT: Kind("smallint", "tinyint unsigned", "INTEGER"),
    T.USMALLINT: Kind("integer", "smallint unsigned", "INTEGER"),
    T.UINT: Kind("bigint", "int unsigned", "INTEGER"),
    T.UBIGINT: Kind("numeric(20,0)", "bigint unsigned", "NUMERIC(20,0)", cast_for_sqlite=Cast.TEXT, text_from=("duckdb",)),
    T.INT128: Kind("numeric(39,0)", "decimal(39,0)", "NUMERIC(39,0)", cast_for_sqlite=Cast.TEXT, text_from=("duckdb",)),
    T.UINT128: Kind("numeric(39,0)", "decimal(39,0)", "NUMERIC(39,0)", cast_for_sqlite=Cast.TEXT, text_from=("duckdb",)),
    T.FLOAT: Kind("real", "float", "REAL"),
    T.DOUBLE: Kind("double precision", "double", "REAL"),
    T.TEXT: Kind("text", MYSQL_TEXT, "TEXT"),
    T.CHAR: Kind("text", MYSQL_TEXT, "TEXT"),
    T.DATE: Kind("date", "date", "DATE", cast_for_sqlite=Cast.TEXT),
    T.TIMESTAMP: Kind("timestamp(6)", "datetime(6)", "TIMESTAMP", cast_for_sqlite=Cast.TEXT),
    T.TIMESTAMPNTZ: Kind("timestamp(6)", "datetime(6)", "TIMESTAMP", cast_for_sqlite=Cast.TEXT),
    T.DATETIME: Kind("timestamp(6)", "datetime(6)", "TIMESTAMP", cast_for_sqlite=Cast.TEXT),
    T.TIMESTAMP_S: Kind("timestamp(0)", "datetime", "TIMESTAMP", cast_for_sqlite=Cast.TEXT),
    T.TIMESTAMP_MS: Kind("timestamp(3)", "datetime(3)", "TIMESTAMP", cast_for_sqlite=Cast.TEXT),
    T.TIMESTAMP_NS: Kind("timestamp(6)", "datetime(6)", "TIMESTAMP", cast_for_sqlite=Cast.TEXT),
    # MySQL has no zoned type: the instant is kept, in UTC.
    T.TIMESTAMPTZ: Kind("timestamptz", "datetime(6)", "TIMESTAMPTZ", cast_for_sqlite=Cast.TEXT),
    T.TIMESTAMPLTZ: Kind("timestamptz", "datetime(6)", "TIMESTAMPTZ", cast_for_sqlite=Cast.TEXT),
    T.TIME: Kind("time(6)", "time(6)", "TIME", cast_for_sqlite=Cast.TEXT),
    T.TIMETZ: Kind("timetz", "time(6)", "TIMETZ", cast_for_sqlite=Cast.TEXT),
    T.JSON: Kind("json", "json", "TEXT"),  # json keeps its text as written: keys twice, blanks
    T.JSONB: Kind("jsonb", "json", "TEXT"),
    T.VARBINARY: Kind("bytea", "longblob", "BLOB"),
    T.BINARY: Kind("bytea", "longblob", "BLOB"),
    T.BLOB: Kind("bytea", "longblob", "BLOB"),
    T.UUID: Kind("uuid", f"char(36) {MYSQL_CHARSET}", "TEXT"),
}


# SQLite keeps a number in a NUMERIC column as a REAL of 15 significant digits: wider decimals
# are kept as their exact digits in a TEXT column.
SQLITE_EXACT_DIGITS = 15


def _decimal_kind(precision: int | None, scale: int | None) -> Kind:
    """Exact numbers; a bare DECIMAL keeps every digit where the target can (MySQL: 65, 30)."""
    if precision is None:
        return Kind("numeric", f"decimal({MYSQL_MAX_PRECISION},{MYSQL_MAX_SCALE})", "TEXT",
                    cast_for_sqlite=Cast.TEXT, text_from=("sqlite",))
    scale = scale or 0
    mysql_scale = min(scale, MYSQL_MAX_SCALE)
    mysql_precision = min(max(precision - scale + mysql_scale, 1), MYSQL_MAX_PRECISION)
    return Kind(f"numeric({precision},{scale})", f"decimal({mysql_precision},{mysql_scale})",
                f"NUMERIC({precision},{scale})" if precision <= SQLITE_EXACT_DIGITS else "TEXT",
                cast_for_sqlite=Cast.TEXT, text_from=("sqlite",))


def _varchar_kind(length: int | None) -> Kind:
    if length is None:
        return KINDS[T.TEXT]
    mysql = f"varchar({length}) {MYSQL_CHARSET}" if length <= MYSQL_MAX_VARCHAR else MYSQL_TEXT
    return Kind(f"varchar({length})", mysql, "TEXT")


def kind_of(duckdb_type: str) -> Kind | None:
    """The kind of one DuckDB type text; none for a type with no faithful form here."""
    text = (duckdb_type or "").strip()
    if not text:
        return None
    if text.upper() in UNBOUNDED_DECIMAL:
        return _decimal_kind(None, None)
    if text == SOURCE_TEXT:
        return KINDS[T.TEXT]
    try:
        data_type = exp.DataType.build(text, dialect="duckdb")
    except Exception:
        return None
    sizes = [int(e.name) for e in data_type.expressions if isinstance(e, exp.DataTypeParam) and e.name.isdigit()]
    if data_type.this == T.DECIMAL:
        return _decimal_kind(*(sizes + [None, None])[:2])
    if data_type.this == T.VARCHAR:
        return _varchar_kind(sizes[0] if sizes else None)
    if data_type.this == T.BIT and sizes:  # a MySQL bit field: BIT(1) a boolean, a wider one a number
        return KINDS[T.BOOLEAN if sizes[0] == 1 else T.BIGINT if sizes[0] < 64 else T.UBIGINT]
    return KINDS.get(data_type.this)


def _plain_names(columns: Sequence[tuple[str, str]]) -> bool:
    names = [name for name, _ in columns]
    return bool(names) and all(isinstance(n, str) and n and "\x00" not in n for n in names) and len(set(names)) == len(names)


def stream_typing(
    columns: Sequence[tuple[str, str]], target_type: str, source_type: str = "",
) -> StreamTyping | None:
    """Faithful typing of one stream from the source's (name, DuckDB type text) columns.

    None when the target is not typed here or no column is known; the movement then leaves the
    typing to Sling. A column whose type is unknown or has no faithful form here leaves the DDL
    to Sling too, but the casts and options still apply.
    """
    if target_type not in TYPED_TARGETS or not _plain_names(columns):
        return None
    kinds = {name: kind_of(duckdb_type) for name, duckdb_type in columns}
    if not any(kinds.values()):
        return None
    casts: dict[str, Cast] = {}
    for name, kind in kinds.items():
        if kind is None:
            continue
        cast = None
        if target_type in _MYSQL_TARGETS:
            cast = kind.cast_for_mysql
        elif target_type == "sqlite":
            cast = kind.cast_for_sqlite
        if cast is None and source_type in kind.text_from:
            cast = Cast.TEXT
        if cast is not None and source_type in SOURCE_DIALECTS:
            casts[name] = cast
    options: dict[str, Any] = {}
    if target_type == "sqlite":
        # Sling's bulk path into SQLite writes NULL as '' and timestamps cut to milliseconds.
        options["use_bulk"] = False
    table_ddl = None
    if not all(kinds.values()):
        # Without our DDL Sling types the columns from the values it reads: a number handed
        # over as text would land as text.
        casts = {name: cast for name, cast in casts.items() if cast is Cast.INTEGER or target_type == "sqlite"}
    else:
        table_ddl = _table_ddl(target_type, [(name, kinds[name]) for name, _ in columns])
        options["table_ddl"] = table_ddl
    return StreamTyping(table_ddl=table_ddl, target_options=options, casts=casts)


def _table_ddl(target_type: str, kinds: Sequence[tuple[str, Kind]]) -> str:
    """CREATE TABLE with Sling's {table} placeholder, which it fills for its temporary table too."""
    dialect = "mysql" if target_type in _MYSQL_TARGETS else target_type
    attribute = "mysql" if target_type in _MYSQL_TARGETS else target_type
    listed = ", ".join(
        f"{exp.to_identifier(name, quoted=True).sql(dialect=dialect)} {getattr(kind, attribute)}"
        for name, kind in kinds
    )
    return f"CREATE TABLE {{table}} ({listed})"


# --- seed files -------------------------------------------------------------------------------

# How Sling reads a seed's values, by the column's DuckDB type; the table's own types come from
# its DDL. Exact numbers, dates and timestamps go as text that the target parses itself.
_SEED_SLING_TYPES = {"BOOLEAN": "bool", "BIGINT": "bigint", "DOUBLE": "float"}
_SEED_INTEGER_FLAGS = ("mysql", "mariadb", "sqlite")


def seed_stream_options(columns: Sequence[tuple[str, str]], target_type: str) -> dict[str, Any]:
    """Stream options that give a seed's table on the target the (name, DuckDB type) columns
    decided from its values, every value read as written; empty for a target not typed here.

    Booleans go as 1 and 0 where the loader would write 'true' into a tinyint(1) or text.
    """
    typing = stream_typing(columns, target_type)
    if typing is None or typing.table_ddl is None:
        return {}
    sling_types = {}
    for name, duckdb_type in columns:
        sling_type = _SEED_SLING_TYPES.get(duckdb_type, "text")
        if duckdb_type == "BOOLEAN" and target_type in _SEED_INTEGER_FLAGS:
            sling_type = "smallint"
        sling_types[name] = sling_type
    return {"columns": sling_types, "target_options": dict(typing.target_options)}
