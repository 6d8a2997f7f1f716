"""DuckDB's side of a Sling transfer, done in this process.

Sling's own way into and out of DuckDB drives a `duckdb` program through a pipe that stalls on
long values and on target failures, reads file paths as URLs, and narrows decimals. So a
transfer into a DuckDB file has Sling write the rows into a private folder as JSON lines (NULL
and '' stay apart, decimals stay text), which DuckDB reads here into the table with the
source's column types; a transfer out of a DuckDB file has DuckDB write the query's rows there
as CSV, which Sling loads. The private folder is owner-only and removed after every run.
"""

from __future__ import annotations

import contextlib
import logging
import os
import re
import shutil
import tempfile
import uuid
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from sqlglot import exp

from wend.extraction.source_casts import Carry

logger = logging.getLogger(__name__)

MAX_DECIMAL_DIGITS = 38
# Characters that Sling reads as themselves in a file URL.
_PLAIN_PATH = re.compile(r"[A-Za-z0-9_./+=,@~-]+\Z")
# The largest line DuckDB reads from a JSON-lines file: one row with all its values. DuckDB
# sets aside twice this much per read, within its memory limit.
_MAX_ROW_BYTES = 64 << 20

# PostgreSQL type oids, as DuckDB types; numeric (1700) is decided by its typmod or its values.
_POSTGRES_TYPES = {
    16: "BOOLEAN", 20: "BIGINT", 21: "SMALLINT", 23: "INTEGER", 26: "BIGINT", 700: "FLOAT",
    701: "DOUBLE", 1082: "DATE", 1114: "TIMESTAMP", 1184: "TIMESTAMPTZ", 1083: "TIME",
    1266: "TIMETZ", 114: "JSON", 3802: "JSON", 2950: "UUID", 17: "BLOB",
}
_POSTGRES_NUMERIC = 1700
# MySQL/MariaDB field type codes as DuckDB types, signed and unsigned.
_MYSQL_TYPES = {
    1: ("TINYINT", "UTINYINT"), 2: ("SMALLINT", "USMALLINT"), 9: ("INTEGER", "UINTEGER"),
    3: ("INTEGER", "UINTEGER"), 8: ("BIGINT", "UBIGINT"), 4: ("FLOAT", "FLOAT"),
    5: ("DOUBLE", "DOUBLE"), 10: ("DATE", "DATE"), 14: ("DATE", "DATE"), 12: ("TIMESTAMP", "TIMESTAMP"),
    7: ("TIMESTAMP", "TIMESTAMP"), 13: ("INTEGER", "INTEGER"), 245: ("JSON", "JSON"),
}
_MYSQL_DECIMALS = (0, 246)
_MYSQL_UNSIGNED = 32
_MYSQL_BIT = 16
# String field types, which hold bytes under the binary character set.
_MYSQL_STRINGS = (15, 249, 250, 251, 252, 253, 254)
_MYSQL_BINARY_CHARSET = 63
# SQLite declared types by affinity word, first match wins; "" and NUMERIC are decided by values.
_SQLITE_TYPES = (
    ("INT", "BIGINT"), ("CHAR", "VARCHAR"), ("CLOB", "VARCHAR"), ("TEXT", "VARCHAR"),
    ("REAL", "DOUBLE"), ("FLOA", "DOUBLE"), ("DOUB", "DOUBLE"), ("BOOL", "BOOLEAN"),
    ("DATETIME", "TIMESTAMP"), ("TIMESTAMP", "TIMESTAMP"), ("DATE", "DATE"),
)
_SQLITE_NUMERIC = ("NUM", "DEC")
# Declared moments whose values SQLite keeps as text in any form: text in another form stays text.
_SQLITE_MOMENTS = ("DATE", "TIMESTAMP")
# The widest integer a DOUBLE holds exactly.
_EXACT_IN_DOUBLE = 2**53

# How the values of a column of unknown type are read, in order: the first pattern that every
# value matches gives the type. Integers and plain decimals are settled by their digits.
_INTEGER = r"-?[0-9]+"
_DECIMAL = r"-?[0-9]*\.?[0-9]+"
_CLOCK = r"[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?"
_UTC = r"( ?(Z|[-+]00(:?00)?))?"
_VALUE_TYPES = (
    (r"[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?", "DOUBLE"),
    (r"true|false", "BOOLEAN"),
    (r"[0-9]{4}-[0-9]{2}-[0-9]{2}([T ]00:00:00(\.0+)?" + _UTC + ")?", "DATE"),
    (r"[0-9]{4}-[0-9]{2}-[0-9]{2}" + _CLOCK + _UTC, "TIMESTAMP"),
    (r"[0-9]{4}-[0-9]{2}-[0-9]{2}" + _CLOCK + r" ?[-+][0-9]{2}(:?[0-9]{2})?", "TIMESTAMPTZ"),
)
# Sling writes dates and timestamps with a time zone, UTC for values without one.
_FROM_UTC = {"DATE", "TIMESTAMP"}
_MOMENTS = {"DATE", "TIME", "TIMESTAMP", "TIMESTAMPTZ"}
# The ISO forms in which a moment carried as text is read as its type; other text stays text.
_ISO_FORMS = {
    "DATE": r"-?[0-9]{4,}-[0-9]{2}-[0-9]{2}",
    "TIMESTAMP": r"-?[0-9]{4,}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?)?(Z|[-+][0-9]{2}(:?[0-9]{2})?)?",
}
# Numeric values that no DuckDB decimal holds, as PostgreSQL writes them.
_NOT_NUMBERS = ("NaN", "Infinity", "-Infinity")


class UnfitValues(RuntimeError):
    """A source column holds values that no one DuckDB type holds together."""


@dataclass(frozen=True)
class Column:
    """A column of a transfer: its name and DuckDB type.

    Without a type, the column's values decide it; a `numeric` column is a decimal whose
    precision the values decide, with at least `scale` digits after the point.
    """

    name: str
    duckdb_type: str | None = None
    numeric: bool = False
    scale: int = 0
    embedded_json: bool = False  # Sling writes the values as JSON, not as text holding JSON
    source_type: str = ""  # the type text for the source's casts, when not `duckdb_type`
    carry: Carry | None = None  # the text form the source query gives the values in
    or_text: bool = False  # text that is not in the type's ISO form keeps the column as text

    @property
    def cast_type(self) -> str:
        """The column's type text as `source_casts.cast_query` takes it."""
        return self.source_type or self.duckdb_type or ("DECIMAL" if self.numeric else "")


def quote(name: str) -> str:
    return exp.to_identifier(name, quoted=True).sql(dialect="duckdb")


def _literal(text: str) -> str:
    return exp.Literal.string(text).sql(dialect="duckdb")


def table_parts(name: str) -> tuple[str, str]:
    """The schema (empty for none) and the table of a table name as Sling took it."""
    try:
        table = exp.to_table(name, dialect="duckdb")
    except Exception:
        raise RuntimeError(f"'{name}' is not a table name") from None
    if not table.name or table.catalog:
        raise RuntimeError(f"'{name}' is not a table name")
    return table.db, table.name


def table_name(name: str) -> tuple[str, str]:
    """The quoted schema (empty for none) and the quoted table of a table name."""
    schema, table = table_parts(name)
    return (quote(schema) if schema else ""), quote(table)


def sling_name(name: str) -> str:
    """A column name as Sling writes it into a database: all-capital names in lower case."""
    return name.lower() if name.isupper() else name


@contextlib.contextmanager
def private_folder() -> Iterator[str]:
    """A new owner-only folder for the files of one transfer, removed with them afterwards."""
    folder = tempfile.mkdtemp(prefix="wend_ferry_")
    try:
        if not _PLAIN_PATH.match(folder):
            raise RuntimeError(
                f"The temporary folder '{folder}' holds characters that Sling cannot read in a file URL;"
                " set TMPDIR to a plain path"
            )
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_path(path: str) -> None:
    """Refuse a DuckDB file path that DuckDB itself would misread, before anything moves."""
    if not path or path == ":memory:":
        raise RuntimeError("A transfer needs a DuckDB file: no path given")
    if "?" in path:
        raise RuntimeError(f"DuckDB cannot use the file '{path}': DuckDB reads '?' in a path as the start of options")


def ensure_parent(path: str) -> None:
    """Create the missing folders above a database file."""
    parent = os.path.dirname(os.path.abspath(path))
    os.makedirs(parent, exist_ok=True)


def _connect(path: str, read_only: bool = False):
    import duckdb

    if read_only and not os.path.isfile(path):
        raise RuntimeError(f"DuckDB file '{path}' does not exist")
    return duckdb.connect(path, read_only=read_only)


# --- the source's column types ------------------------------------------------------------------


def has_driver(source_config: Mapping[str, Any]) -> bool:
    """Whether the column types of the source's queries can be read through its driver."""
    return str(source_config.get("type")) in _DESCRIBERS


def query_columns(source_config: Mapping[str, Any], query: str) -> list[Column] | None:
    """The columns of a query's result with DuckDB types, read through the source's driver.

    None when there is no driver for the source: then the values decide every type.
    """
    adapter_type = str(source_config.get("type"))
    describe = _DESCRIBERS.get(adapter_type)
    if describe is None:
        return None
    from kiln.adapters import connect

    conn = connect(adapter_type, source_config)
    try:
        return describe(conn, query)
    finally:
        with contextlib.suppress(Exception):
            conn.rollback()
        conn.close()


def _empty_description(conn: Any, query: str) -> tuple[Any, Any]:
    cursor = conn.cursor()
    try:
        cursor.execute(f"SELECT * FROM ({query}) wend_columns WHERE 1 = 0")
        return list(cursor.description or []), getattr(getattr(cursor, "_result", None), "fields", None)
    finally:
        cursor.close()


def _postgres_columns(conn: Any, query: str) -> list[Column]:
    description, _ = _empty_description(conn, query)
    columns = []
    for col in description:
        if col.type_code == _POSTGRES_NUMERIC:
            columns.append(_decimal(col.name, col.precision, col.scale))
        else:
            duckdb_type = _POSTGRES_TYPES.get(col.type_code, "VARCHAR")
            columns.append(Column(col.name, duckdb_type, embedded_json=duckdb_type == "JSON"))
    return columns


def _mysql_columns(conn: Any, query: str) -> list[Column]:
    description, fields = _empty_description(conn, query)
    columns = []
    for index, col in enumerate(description):
        field = fields[index] if fields and index < len(fields) else None
        unsigned = bool(field is not None and field.flags & _MYSQL_UNSIGNED)
        if col[1] in _MYSQL_DECIMALS:
            scale = int(col[5] or 0)
            precision = int(col[3] or 0) - (1 if scale else 0) - (0 if unsigned else 1)
            columns.append(_decimal(col[0], precision, scale))
        elif col[1] == _MYSQL_BIT:  # BIT(1) as a boolean, a wider one as its unsigned number
            width = int(col[3] or 1)
            columns.append(Column(col[0], "BOOLEAN" if width == 1 else "UBIGINT", source_type=f"BIT({width})"))
        elif col[1] in _MYSQL_STRINGS and getattr(field, "charsetnr", None) == _MYSQL_BINARY_CHARSET:
            columns.append(Column(col[0], "BLOB"))
        else:
            signed, bare = _MYSQL_TYPES.get(col[1], ("VARCHAR", "VARCHAR"))
            columns.append(Column(col[0], bare if unsigned else signed))
    return columns


def _sqlite_columns(conn: Any, query: str) -> list[Column]:
    view = f"wend_columns_{uuid.uuid4().hex}"
    cursor = conn.cursor()
    try:
        cursor.execute(f"CREATE TEMP VIEW {view} AS {query}")
        cursor.execute(f"PRAGMA temp.table_info({view})")
        rows = cursor.fetchall()
        cursor.execute(f"DROP VIEW temp.{view}")
    finally:
        cursor.close()
    stored = _sqlite_stored(conn, query, [row[1] for row in rows])
    columns = []
    for row in rows:
        name, declared = row[1], str(row[2] or "").upper()
        classes, least, most = stored[name]
        found = next((duck for word, duck in _SQLITE_TYPES if word in declared), None)
        if "blob" in classes:
            if classes != {"blob"}:
                raise UnfitValues(f"column '{name}' holds BLOB values beside other values, which no DuckDB type holds together")
            columns.append(Column(name, "BLOB"))
        elif found == "BIGINT" and "real" in classes:  # integers past 2^63, which SQLite keeps as REAL
            if least is not None and max(-least, most) > _EXACT_IN_DOUBLE:
                raise UnfitValues(
                    f"column '{name}' holds REAL values beside integers past 2^53, which no DuckDB type holds together"
                )
            columns.append(Column(name, "DOUBLE"))
        elif found is None and any(word in declared for word in _SQLITE_NUMERIC):
            columns.append(Column(name, numeric=True))
        else:
            columns.append(Column(name, found, or_text=found in _SQLITE_MOMENTS))
    return columns


def _sqlite_stored(conn: Any, query: str, names: Sequence[str]) -> dict[str, tuple[set[str], Any, Any]]:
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


def _decimal(name: str, precision: Any, scale: Any) -> Column:
    if precision and 0 < int(precision) <= MAX_DECIMAL_DIGITS:
        return Column(name, f"DECIMAL({int(precision)},{int(scale or 0)})")
    return Column(name, numeric=True, scale=int(scale or 0))


_DESCRIBERS = {
    "postgres": _postgres_columns,
    "mysql": _mysql_columns,
    "mariadb": _mysql_columns,
    "sqlite": _sqlite_columns,
}


# --- into a DuckDB file ----------------------------------------------------------------------


def load_rows(
    duckdb_path: str, table: str, data_path: str, data_format: str, columns: Sequence[Column] | None,
) -> int | None:
    """Replace `table` of the DuckDB file by the rows of a file that Sling wrote.

    `columns` give the names (as the file has them) and types; without them the file's own
    columns are read and their values decide the types. The rows the table holds afterwards, or
    none when the file holds no rows and there are no columns to make an empty table of.
    """
    schema, name = table_name(table)
    has_rows = os.path.isfile(data_path) and os.path.getsize(data_path) > 0
    if not has_rows and columns is None:
        return None
    ensure_parent(duckdb_path)
    con = _connect(duckdb_path)
    try:
        con.execute("SET TimeZone = 'UTC'")
        if has_rows:
            if columns is None:
                found = con.execute(f"DESCRIBE SELECT * FROM {_reader(data_path, data_format, None)}").fetchall()
                columns = [Column(row[0]) for row in found]
            raw = _reader(data_path, data_format, columns)
            typed = _decide_types(con, raw, columns)
        else:
            raw = ""
            typed = [(column, column.duckdb_type or _least_type(column)) for column in columns]
        target = f"{schema}.{name}" if schema else name
        listed = ", ".join(
            f"{_cast(column, duck_type)} AS {quote(sling_name(column.name))}" for column, duck_type in typed
        )
        con.execute("BEGIN")
        try:
            if schema:
                con.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
            if raw:
                con.execute(f"CREATE OR REPLACE TABLE {target} AS SELECT {listed} FROM {raw}")
            else:
                definition = ", ".join(f"{quote(sling_name(c.name))} {t}" for c, t in typed)
                con.execute(f"CREATE OR REPLACE TABLE {target} ({definition})")
            con.execute("COMMIT")
        except Exception as exc:
            with contextlib.suppress(Exception):
                con.execute("ROLLBACK")
            if raw and _quotes_values(exc):
                _raise_unfit(con, raw, typed)
            raise
        return int(con.execute(f"SELECT COUNT(*) FROM {target}").fetchone()[0])
    finally:
        con.close()


def _cast(column: Column, duck_type: str, attempt: bool = False) -> str:
    """The expression that turns the text of a column's value into its type."""
    cast = "TRY_CAST" if attempt else "CAST"
    name = quote(column.name)
    if column.carry is Carry.HEX:
        return f"from_hex({name})"
    if column.carry is Carry.UTC:  # UTC wall time, read in this session's UTC
        return f"{cast}({name} AS TIMESTAMPTZ)"
    if duck_type in _MOMENTS:
        # Sling writes a SQLite TIMESTAMP column's value as a JSON text inside the text: "\"...\""
        name = f"trim({name}, '\"')"
    if duck_type in _FROM_UTC or duck_type == "TIMESTAMPTZ":
        # "2024-01-31 08:05:03 +00": no blank before the offset, which DuckDB reads as a zone name
        name = f"regexp_replace({name}, ' ([-+][0-9:]+)$', '\\1')"
    if duck_type in _FROM_UTC:
        return f"{cast}(timezone('UTC', {cast}({name} AS TIMESTAMPTZ)) AS {duck_type})"
    if duck_type == "TIME":  # Sling writes a time of day as a quoted moment of the year 0
        name = f"regexp_extract({name}, '[0-9]{{2}}:[0-9]{{2}}:[0-9]{{2}}(\\.[0-9]+)?')"
    return f"{cast}({name} AS {duck_type})"


def _reader(data_path: str, data_format: str, columns: Sequence[Column] | None) -> str:
    """The table function that reads the file; with `columns`, every value as text."""
    path = _literal(data_path)
    if data_format == "csv":
        return f"read_csv({path}, header = true, all_varchar = true, quote = '\"', escape = '\"')"
    read = f"read_json({path}, format = 'newline_delimited', maximum_object_size = {_MAX_ROW_BYTES}"
    if columns is None:
        return read + ")"
    struct = ", ".join(
        f"{_literal(column.name)}: '{'JSON' if column.embedded_json else 'VARCHAR'}'" for column in columns
    )
    return f"{read}, columns = {{{struct}}})"


def _least_type(column: Column) -> str:
    if column.numeric:
        return f"DECIMAL({MAX_DECIMAL_DIGITS},{min(column.scale, MAX_DECIMAL_DIGITS)})"
    return "VARCHAR"


def _decide_types(con: Any, raw: str, columns: Sequence[Column]) -> list[tuple[Column, str]]:
    """Each column with its DuckDB type: as given, else by its values, read in one pass.

    A moment carried as text whose values are not all in the type's ISO form stays text.
    """
    open_columns = [column for column in columns if column.duckdb_type is None]
    textual = [column for column in columns if column.or_text and column.duckdb_type in _ISO_FORMS]
    if not open_columns and not textual:
        return [(column, str(column.duckdb_type)) for column in columns]
    probes = []
    for column in textual:
        name = quote(column.name)
        probes.append(
            f"bool_and(regexp_full_match({name}, '{_ISO_FORMS[str(column.duckdb_type)]}')"
            f" AND {_cast(column, str(column.duckdb_type), True)} IS NOT NULL) FILTER (WHERE {name} IS NOT NULL)"
        )
    for column in open_columns:
        text = f"CAST({quote(column.name)} AS VARCHAR)"
        digits = f"regexp_replace({text}, '^-?0*', '')"
        probes.append(f"max(length(split_part({digits}, '.', 1)))")
        probes.append(f"max(length(split_part({text}, '.', 2)))")
        probes.append(
            f"bool_and(regexp_full_match({text}, '{_INTEGER}') AND TRY_CAST({text} AS BIGINT) IS NOT NULL)"
            f" FILTER (WHERE {text} IS NOT NULL)"
        )
        probes.append(f"bool_and(regexp_full_match({text}, '{_DECIMAL}'))")
        for pattern, _ in _VALUE_TYPES:
            probes.append(f"bool_and(regexp_full_match({text}, '{pattern}'))")
        probes.append(f"max({text}) FILTER (WHERE {text} IN {_not_numbers()})")
    row = con.execute(f"SELECT {', '.join(probes)} FROM {raw}").fetchone()
    decided = {}
    for column, iso in zip(textual, row):
        if iso is False:
            logger.warning("column '%s' holds text that is no ISO %s: it stays text", column.name, column.duckdb_type)
            decided[column.name] = "VARCHAR"
    row = row[len(textual):]
    width = 5 + len(_VALUE_TYPES)
    for index, column in enumerate(open_columns):
        whole, fraction, integer, decimal, *others, word = row[index * width:(index + 1) * width]
        decided[column.name] = _type_of_values(column, whole or 0, fraction or 0, integer, decimal, others, word)
    return [(column, decided.get(column.name) or str(column.duckdb_type)) for column in columns]


def _not_numbers() -> str:
    return "(" + ", ".join(_literal(word) for word in _NOT_NUMBERS) + ")"


def _type_of_values(
    column: Column, whole: int, fraction: int, integer: Any, decimal: Any, others: list, word: str | None = None,
) -> str:
    """The type of a column's values; `whole` and `fraction` count the digits of plain numbers,
    `word` is a value such as 'NaN' that no decimal holds."""
    if integer is None:  # no value at all
        return _least_type(column)
    scale = max(fraction, column.scale)
    fits = whole + scale <= MAX_DECIMAL_DIGITS
    if column.numeric:
        if decimal and fits:
            return f"DECIMAL({MAX_DECIMAL_DIGITS},{scale})"
        if word:
            raise RuntimeError(f"column '{column.name}' holds {word}, which DuckDB's DECIMAL cannot hold")
        raise RuntimeError(
            f"column '{column.name}' holds a number that DuckDB's widest decimal,"
            f" DECIMAL({MAX_DECIMAL_DIGITS},{scale}), cannot hold"
        )
    if integer:  # and within BIGINT's range
        return "BIGINT"
    if decimal and fits:
        return f"DECIMAL({MAX_DECIMAL_DIGITS},{scale})"
    for (_, duck_type), matched in zip(_VALUE_TYPES, others):
        if matched:
            return duck_type
    return "VARCHAR"


def _quotes_values(exc: Exception) -> bool:
    """Whether DuckDB's error is about a value, whose text it quotes."""
    import duckdb

    return isinstance(exc, (duckdb.ConversionException, duckdb.InvalidInputException))


def _raise_unfit(con: Any, raw: str, typed: Sequence[tuple[Column, str]]) -> None:
    """Name the first column holding a value its type cannot hold, quoting no value."""
    for column, duck_type in typed:
        name = quote(column.name)
        try:
            bad = con.execute(
                f"SELECT COUNT(*) FROM {raw} WHERE {name} IS NOT NULL AND {_cast(column, duck_type, True)} IS NULL"
            ).fetchone()[0]
        except Exception:
            continue
        if bad:
            word = None
            if duck_type.startswith("DECIMAL"):
                word = con.execute(
                    f"SELECT max(CAST({name} AS VARCHAR)) FROM {raw} WHERE CAST({name} AS VARCHAR) IN {_not_numbers()}"
                ).fetchone()[0]
            if word:
                raise RuntimeError(f"column '{column.name}' holds {word}, which DuckDB's {duck_type} cannot hold") from None
            raise RuntimeError(
                f"column '{column.name}' holds {bad} value(s) that DuckDB's {duck_type} cannot hold"
            ) from None
    raise RuntimeError("DuckDB could not read the rows that Sling wrote") from None


def drop_table(duckdb_path: str, table: str) -> None:
    """Drop a table of the DuckDB file, if the file and the table exist."""
    if not os.path.isfile(duckdb_path):
        return
    schema, name = table_name(table)
    con = _connect(duckdb_path)
    try:
        con.execute(f"DROP TABLE IF EXISTS {schema + '.' if schema else ''}{name}")
    finally:
        con.close()


# --- out of a DuckDB file --------------------------------------------------------------------


def write_csv(
    duckdb_path: str,
    query: str,
    data_path: str,
    null_marker: str,
    typing: Callable[[list[tuple[str, str]], str], tuple[str, dict[str, Any]]],
) -> dict[str, Any]:
    """Write the rows of a query on the DuckDB file into a CSV file; the stream options for them.

    `typing` is given the result's (name, DuckDB type) columns and the query, and gives the
    query to write out (with any casts it needs) and the stream options that type the target.
    NULL is written as `null_marker`, so that it stays apart from ''.
    """
    con = _connect(duckdb_path, read_only=True)
    try:
        query, options = typing(_describe(con, query), query)
        listed = ", ".join(
            # Booleans as 1 and 0, which every target's loader reads, MariaDB's too.
            f"CAST({quote(name)} AS TINYINT) AS {quote(name)}" if duckdb_type == "BOOLEAN" else quote(name)
            for name, duckdb_type in _describe(con, query)
        )
        con.execute(
            f"COPY (SELECT {listed} FROM ({query}) wend_result) TO {_literal(data_path)}"
            f" (FORMAT csv, HEADER true, NULLSTR {_literal(null_marker)}, QUOTE '\"', ESCAPE '\"')"
        )
        return options
    finally:
        con.close()


def _describe(con: Any, query: str) -> list[tuple[str, str]]:
    return [(row[0], row[1]) for row in con.execute(f"DESCRIBE SELECT * FROM ({query}) wend_result").fetchall()]


# --- from one DuckDB file into another -------------------------------------------------------


def copy_rows(
    source_path: str,
    query: str,
    target_path: str,
    table: str,
    mode: str = "full-refresh",
    primary_key: Sequence[str] = (),
    update_key: str | None = None,
) -> None:
    """Write the rows of a query on one DuckDB file into a table of another, in one transaction.

    The modes act as Sling's do: "full-refresh" replaces the table, "truncate" empties it first,
    "incremental" adds the rows past the table's newest `update_key` and replaces the rows whose
    `primary_key` they share; any other mode appends. A missing table is created.
    """
    raw_schema, raw_name = table_parts(table)
    schema, name = table_name(table)
    ensure_parent(target_path)
    same = os.path.exists(target_path) and os.path.samefile(source_path, target_path)
    con = _connect(":memory:")
    try:
        con.execute(f"ATTACH {_literal(source_path)} AS wend_source" + ("" if same else " (READ_ONLY)"))
        if not same:
            con.execute(f"ATTACH {_literal(target_path)} AS wend_target")
        con.execute("USE wend_source")
        catalog = "wend_source" if same else "wend_target"
        target = f"{catalog}.{schema or 'main'}.{name}"
        exists = con.execute(
            "SELECT COUNT(*) FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND table_name = ?",
            [catalog, raw_schema or "main", raw_name],
        ).fetchone()[0]
        rows = f"SELECT * FROM ({query}) wend_rows"
        if exists and mode == "incremental" and update_key:
            key = quote(update_key)
            rows += f" WHERE {key} > (SELECT MAX({key}) FROM {target}) OR NOT EXISTS (SELECT 1 FROM {target})"
        con.execute("BEGIN")
        try:
            if schema:
                con.execute(f"CREATE SCHEMA IF NOT EXISTS {catalog}.{schema}")
            if not exists or mode == "full-refresh":
                con.execute(f"CREATE OR REPLACE TABLE {target} AS {rows}")
            else:
                if mode == "truncate":
                    con.execute(f"DELETE FROM {target}")
                elif mode == "incremental" and primary_key:
                    keys = ", ".join(quote(key) for key in primary_key)
                    con.execute(f"CREATE TEMP TABLE wend_new AS {rows}")
                    rows = "SELECT * FROM wend_new"
                    con.execute(f"DELETE FROM {target} WHERE ({keys}) IN (SELECT {keys} FROM wend_new)")
                con.execute(f"INSERT INTO {target} BY NAME {rows}")
            con.execute("COMMIT")
        except BaseException:
            with contextlib.suppress(Exception):
                con.execute("ROLLBACK")
            raise
    finally:
        con.close()
