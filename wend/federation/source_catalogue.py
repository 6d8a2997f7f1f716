"""The columns of a source table as its own catalogue reports them: type family, precision and
collation, which decide the conditions that may go to the source (see `proven`).

Read through the source's driver with bound parameters. A source, table or column the reader
cannot describe gets no entry, and no condition on it goes to the source.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Mapping
from typing import Any

import sqlglot
from sqlglot import exp

from wend.extraction.carriage.sqlite_values import Stored, table_values
from wend.extraction.masking import mask_secrets, secrets_of
from wend.federation.proven import MAX_DECIMAL_DIGITS, Family, SourceColumn

logger = logging.getLogger(__name__)

# PostgreSQL type names (pg_type.typname) by family; text types are decided by their collation.
POSTGRES_TYPES: dict[str, Family] = {
    "int2": Family.INTEGER, "int4": Family.INTEGER, "int8": Family.INTEGER,
    "numeric": Family.DECIMAL, "date": Family.DATE, "timestamp": Family.TIMESTAMP,
    "text": Family.TEXT, "varchar": Family.TEXT,
    "bool": Family.BOOLEAN, "float8": Family.FLOAT,
    "float4": Family.OTHER,  # a real meets a literal as a real, DuckDB's copy as a double
    "bpchar": Family.TEXT_WIDER,  # blank-padded: trailing blanks do not count
    "timestamptz": Family.INSTANT,
}
# libc locales whose order is the order of the bytes (of UTF-8: of the code points).
POSTGRES_BINARY_LOCALES = frozenset({"C", "POSIX", "C.UTF-8", "C.utf8"})
# Database encodings whose byte order is the code points' order, DuckDB's order of text; in
# another (WIN1252 puts '€' before 'é') those locales give a byte order of its own.
POSTGRES_CODE_POINT_ENCODINGS = frozenset({"UTF8"})

# MariaDB/MySQL information_schema DATA_TYPE by family.
MARIADB_TYPES: dict[str, Family] = {
    "tinyint": Family.INTEGER, "smallint": Family.INTEGER, "mediumint": Family.INTEGER,
    "int": Family.INTEGER, "bigint": Family.INTEGER,
    "decimal": Family.DECIMAL, "date": Family.DATE, "datetime": Family.TIMESTAMP,
    "varchar": Family.TEXT, "tinytext": Family.TEXT, "text": Family.TEXT, "mediumtext": Family.TEXT,
    "longtext": Family.TEXT,
    "char": Family.TEXT_WIDER,  # trailing blanks are dropped when read
    "float": Family.FLOAT, "double": Family.FLOAT,
}
# Collations that compare utf8mb4 text by code point, trailing blanks included (NO PAD).
MARIADB_BINARY_COLLATIONS = frozenset({"utf8mb4_nopad_bin"})
# Text in another collation finds equal every value equal byte for byte when the literal reaches
# it unchanged: in utf8mb4, which holds every character a literal has.
MARIADB_WIDER_CHARSET = "utf8mb4"
_MARIADB_NO_PAD = "_nopad_"
MARIADB_BOOLEAN = "tinyint(1)"  # arrives as a boolean

# SQLite: the family a column has when its declared affinity and every value the table stores
# agree (sqlite_values reads them, once per run), and the storage classes it may then hold.
SQLITE_AFFINITIES: dict[str, tuple[Family, frozenset[str]]] = {
    "INTEGER": (Family.INTEGER, frozenset({"integer"})),
    "TEXT": (Family.TEXT, frozenset({"text"})),
}
# Declared types of NUMERIC affinity by the word they hold, first match wins (as the carriage
# reads them): 0 and 1 arrive as a boolean; ISO days, and moments without a zone, as dates and
# timestamps, or as their text when one is no real day, ordered as their text either way. Each
# holds integers that pass the declared check (0 and 1), or text of an ISO shape.
SQLITE_NUMERIC_WORDS: tuple[tuple[str, Family, frozenset[str]], ...] = (
    ("BOOL", Family.BOOLEAN_NUMBER, frozenset({"integer"})),
    ("DATETIME", Family.MOMENT_TEXT, frozenset({"text"})),
    ("TIMESTAMP", Family.MOMENT_TEXT, frozenset({"text"})),
    ("DATE", Family.DATE, frozenset({"text"})),
)
SQLITE_BINARY_COLLATION = "BINARY"
# The database encoding whose bytes, which BINARY and CAST(... AS BLOB) compare, are in code point
# order; UTF-16 bytes are not, so text there compares equal or not, and no more.
SQLITE_CODE_POINT_ENCODING = "UTF-8"
# Built-in collations under which a value equals itself and more (letter case of ASCII, trailing
# blanks); a collation of the application's own may be anything.
SQLITE_WIDER_COLLATIONS = frozenset({"NOCASE", "RTRIM"})

# DuckDB data types by family, the parameters of a DECIMAL aside.
DUCKDB_TYPES: dict[str, Family] = {
    "TINYINT": Family.INTEGER, "SMALLINT": Family.INTEGER, "INTEGER": Family.INTEGER, "BIGINT": Family.INTEGER,
    "HUGEINT": Family.INTEGER, "UTINYINT": Family.INTEGER, "USMALLINT": Family.INTEGER,
    "UINTEGER": Family.INTEGER, "UBIGINT": Family.INTEGER,
    "DECIMAL": Family.DECIMAL, "DATE": Family.DATE, "TIMESTAMP": Family.TIMESTAMP, "VARCHAR": Family.TEXT,
    "BOOLEAN": Family.BOOLEAN, "DOUBLE": Family.FLOAT, "TIMESTAMP WITH TIME ZONE": Family.INSTANT,
}
_DUCKDB_TIMESTAMP_DIGITS = 6

_POSTGRES_COLUMNS = """
SELECT a.attname, t.typname, a.atttypmod, co.collname, co.collprovider, co.collcollate,
       COALESCE((to_jsonb(co) ->> 'collisdeterministic')::boolean, true),
       d.datcollate, COALESCE(to_jsonb(d) ->> 'datlocprovider', 'c'), pg_catalog.pg_encoding_to_char(d.encoding)
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
LEFT JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation
CROSS JOIN (SELECT * FROM pg_catalog.pg_database WHERE datname = current_database()) d
WHERE c.relname = %s AND n.nspname = COALESCE(NULLIF(%s, ''), current_schema())
  AND a.attnum > 0 AND NOT a.attisdropped
"""
_MARIADB_COLUMNS = """
SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_PRECISION, NUMERIC_SCALE, DATETIME_PRECISION, COLLATION_NAME,
       CHARACTER_SET_NAME, COLUMN_TYPE
FROM information_schema.COLUMNS
WHERE TABLE_SCHEMA = COALESCE(NULLIF(%s, ''), DATABASE()) AND TABLE_NAME = %s
"""
_DUCKDB_COLUMNS = """
SELECT column_name, data_type, numeric_precision, numeric_scale FROM information_schema.columns
WHERE table_schema = COALESCE(NULLIF(?, ''), current_schema()) AND table_name = ?
ORDER BY ordinal_position
"""
_DUCKDB_TABLE = """
SELECT sql FROM duckdb_tables() WHERE schema_name = COALESCE(NULLIF(?, ''), current_schema()) AND table_name = ?
"""
_POSTGRES_DEFAULT_COLLATION = "default"
_POSTGRES_LIBC = "c"
_POSTGRES_TIMESTAMP_DIGITS = 6


def read_columns(source_config: Mapping[str, Any], schema: str, table: str) -> dict[str, SourceColumn]:
    """The table's columns by name; empty when the source's catalogue cannot be read."""
    adapter_type = str(source_config.get("type"))
    reader = _READERS.get(adapter_type)
    if reader is None:
        return {}
    from wend.connections import connect_source

    try:
        conn = connect_source(adapter_type, source_config)
    except Exception as exc:
        logger.debug("No catalogue of the source (%s)", mask_secrets(str(exc), secrets_of(source_config)))
        return {}
    try:
        return {column.name: column for column in reader(conn, schema or "", table)}
    except Exception as exc:
        logger.debug("No catalogue of the source (%s)", mask_secrets(str(exc), secrets_of(source_config)))
        return {}
    finally:
        with contextlib.suppress(Exception):
            conn.rollback()
        conn.close()


def columns_on(conn: Any, adapter_type: str, schema: str, table: str) -> dict[str, SourceColumn]:
    """The table's columns read through a connection the caller holds; empty when they cannot be."""
    reader = _READERS.get(adapter_type)
    if reader is None:
        return {}
    try:
        return {column.name: column for column in reader(conn, schema or "", table)}
    except Exception as exc:
        logger.debug("No catalogue of %s (%s)", table, type(exc).__name__)
        with contextlib.suppress(Exception):
            conn.rollback()  # the failed read ends the caller's transaction on PostgreSQL
        return {}


def _rows(conn: Any, sql: str, params: tuple) -> list[tuple]:
    cursor = conn.cursor()
    try:
        cursor.execute(sql, params)
        return [tuple(row) for row in cursor.fetchall()]
    finally:
        cursor.close()


def _postgres(conn: Any, schema: str, table: str) -> list[SourceColumn]:
    # The names as the database holds them, as the extraction query names them.
    columns = []
    rows = _rows(conn, _POSTGRES_COLUMNS, (table, schema))
    for name, typname, typmod, collname, provider, collcollate, deterministic, datcollate, datprovider, encoding in rows:
        family = POSTGRES_TYPES.get(typname)
        if family is None:
            continue
        if family is Family.DECIMAL:
            if typmod is None or typmod < 4:
                columns.append(SourceColumn(name, Family.NUMERIC))
                continue
            precision, scale = ((typmod - 4) >> 16) & 0xFFFF, (typmod - 4) & 0xFFFF
            if not 0 < precision <= MAX_DECIMAL_DIGITS or scale > precision:
                continue
            columns.append(SourceColumn(name, family, precision, scale))
        elif family is Family.TIMESTAMP:
            columns.append(SourceColumn(name, family, scale=typmod if typmod >= 0 else _POSTGRES_TIMESTAMP_DIGITS))
        elif family is Family.TEXT:
            if collname == _POSTGRES_DEFAULT_COLLATION:
                provider, collcollate = datprovider, datcollate
            if (provider == _POSTGRES_LIBC and collcollate in POSTGRES_BINARY_LOCALES
                    and encoding in POSTGRES_CODE_POINT_ENCODINGS):
                family = Family.TEXT
            elif deterministic:
                family = Family.TEXT_EQUALITY  # equal only when the bytes are equal
            else:
                family = Family.TEXT_WIDER  # equal when the bytes are equal, and more
            columns.append(SourceColumn(name, family, collation=str(collname)))
        elif family is Family.TEXT_WIDER:  # bpchar
            columns.append(SourceColumn(name, family, collation=str(collname), padded=True))
        else:
            columns.append(SourceColumn(name, family))
    return columns


def _mariadb(conn: Any, schema: str, table: str) -> list[SourceColumn]:
    columns = []
    for name, data_type, precision, scale, fraction, collation, charset, column_type in _rows(
        conn, _MARIADB_COLUMNS, (schema, table),
    ):
        family = MARIADB_TYPES.get(str(data_type).lower())
        if family is None:
            continue
        if str(column_type).lower() == MARIADB_BOOLEAN:
            columns.append(SourceColumn(name, Family.BOOLEAN_NUMBER))
        elif family is Family.DECIMAL:
            if not precision or int(precision) > MAX_DECIMAL_DIGITS:
                continue
            columns.append(SourceColumn(name, family, int(precision), int(scale or 0)))
        elif family is Family.TIMESTAMP:
            columns.append(SourceColumn(name, family, scale=int(fraction or 0)))
        elif family in (Family.TEXT, Family.TEXT_WIDER):
            if family is Family.TEXT and collation in MARIADB_BINARY_COLLATIONS:
                family = Family.TEXT
            elif charset != MARIADB_WIDER_CHARSET or (family is Family.TEXT_WIDER and _MARIADB_NO_PAD in collation):
                family = Family.TEXT_OTHER  # char(n) under NO PAD: its blanks are gone when read
            else:
                family = Family.TEXT_WIDER
            columns.append(SourceColumn(name, family, collation=str(collation)))
        else:
            columns.append(SourceColumn(name, family))
    return columns


def _duckdb(conn: Any, schema: str, table: str) -> list[SourceColumn]:
    found = _rows(conn, _DUCKDB_TABLE, (schema, table))
    # A collation is written in the table's statement only; a view's columns have none known.
    collations = _declared_collations(found[0][0], "duckdb") if found else {}
    columns = []
    for name, data_type, precision, scale in _rows(conn, _DUCKDB_COLUMNS, (schema, table)):
        family = DUCKDB_TYPES.get(str(data_type).partition("(")[0], Family.OTHER)
        if family is Family.DECIMAL:
            columns.append(SourceColumn(name, family, int(precision), int(scale)))
        elif family is Family.TIMESTAMP:
            columns.append(SourceColumn(name, family, scale=_DUCKDB_TIMESTAMP_DIGITS))
        elif family is Family.TEXT:
            collation = collations.get(name.lower(), "")
            columns.append(SourceColumn(name, Family.TEXT if collation == "" else Family.TEXT_WIDER,
                                        collation=collation))
        else:
            columns.append(SourceColumn(name, family))
    return columns


def _sqlite(conn: Any, schema: str, table: str) -> list[SourceColumn]:
    schema = schema or "main"
    declared = _rows(conn, "SELECT name, type FROM pragma_table_info(?, ?)", (table, schema))
    collations = _sqlite_collations(conn, schema, table)
    kinds = {name: _sqlite_kind(str(declared_type or "")) for name, declared_type in declared}
    stored = table_values(conn, schema, table).stored if any(kinds.values()) else {}
    in_code_points = [row[0] for row in _rows(conn, "PRAGMA encoding", ())] == [SQLITE_CODE_POINT_ENCODING]
    columns = []
    for name, _ in declared:
        family, allowed = kinds[name] or (Family.OTHER, frozenset())
        if family is not Family.OTHER and not _sqlite_holds(family, allowed, stored.get(name.lower())):
            family = Family.OTHER
        collation = collations.get(name.lower(), "")
        if family is Family.TEXT and collation != SQLITE_BINARY_COLLATION:
            if name.lower() not in collations:  # a view's column: its collation is not known
                family = Family.OTHER
            else:
                family = Family.TEXT_WIDER if collation in SQLITE_WIDER_COLLATIONS else Family.TEXT_OTHER
        if family in (Family.DATE, Family.MOMENT_TEXT) and collation != SQLITE_BINARY_COLLATION:
            family = Family.OTHER
        if family in (Family.TEXT, Family.TEXT_WIDER, Family.TEXT_OTHER) and not in_code_points:
            family = Family.TEXT_EQUALITY if family is Family.TEXT else Family.OTHER
        columns.append(SourceColumn(name, family, collation=collation))
    return columns


def _sqlite_holds(family: Family, allowed: frozenset[str], stored: Stored | None) -> bool:
    """Whether every value of the column is of the family: of its storage classes, and 0 or 1
    for a boolean, an ISO day or moment for a date or timestamp."""
    if stored is None or not stored.classes <= allowed:
        return False
    if family is Family.BOOLEAN_NUMBER:
        return not stored.unchecked
    return not stored.shapeless if family in (Family.DATE, Family.MOMENT_TEXT) else True


def _sqlite_kind(declared: str) -> tuple[Family, frozenset[str]] | None:
    """The family a declared type may have, and the kinds of value it then holds."""
    affinity = _sqlite_affinity(declared)
    if affinity in SQLITE_AFFINITIES:
        return SQLITE_AFFINITIES[affinity]
    if affinity == "NUMERIC":
        for word, family, allowed in SQLITE_NUMERIC_WORDS:
            if word in declared.upper():
                return family, allowed
    return None


def _sqlite_affinity(declared: str) -> str:
    """SQLite's rules for a declared type's affinity, in their order."""
    upper = declared.upper()
    if "INT" in upper:
        return "INTEGER"
    if any(word in upper for word in ("CHAR", "CLOB", "TEXT")):
        return "TEXT"
    if "BLOB" in upper or not upper:
        return "BLOB"
    if any(word in upper for word in ("REAL", "FLOA", "DOUB")):
        return "REAL"
    return "NUMERIC"


def _sqlite_collations(conn: Any, schema: str, table: str) -> dict[str, str]:
    """Each column's collation by lower-case name ('BINARY' when none is written); empty for a
    view or a statement the parser cannot read."""
    master = exp.to_identifier(schema, quoted=True).sql(dialect="sqlite")
    found = _rows(conn, f"SELECT sql FROM {master}.sqlite_master WHERE type = 'table' AND name = ?", (table,))
    if not found:
        return {}
    declared = _declared_collations(found[0][0], "sqlite")
    return {name: (collation or SQLITE_BINARY_COLLATION).upper() for name, collation in declared.items()}


def _declared_collations(statement: str | None, dialect: str) -> dict[str, str]:
    """The collation written for each column of a CREATE TABLE statement, by lower-case name
    ('' for none); empty when the parser cannot read the statement."""
    try:
        parsed = sqlglot.parse_one(statement or "", read=dialect)
    except Exception:
        return {}
    collations = {}
    for definition in parsed.find_all(exp.ColumnDef):
        collation = ""
        for constraint in definition.constraints:
            if isinstance(constraint.args.get("kind"), exp.CollateColumnConstraint):
                collation = constraint.args["kind"].this.name
        collations[definition.name.lower()] = collation
    return collations


_READERS = {
    "duckdb": _duckdb,
    "postgres": _postgres,
    "mysql": _mariadb,
    "mariadb": _mariadb,
    "sqlite": _sqlite,
}
