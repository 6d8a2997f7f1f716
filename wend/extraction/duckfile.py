"""DuckDB's side of a Sling transfer, done in this process.

Sling's own way into and out of DuckDB drives a `duckdb` program through a pipe that stalls on
long values and on target failures, reads file paths as URLs, and narrows decimals. So a
transfer into a DuckDB file has Sling write the rows into a private folder as JSON lines (NULL
and '' stay apart, decimals stay text), which DuckDB reads here into the table with the
source's column types (carriage.columns); a transfer out of a DuckDB file has DuckDB write the
query's rows there as JSON lines of exact text (duck_export), which Sling loads. The private
folder is owner-only and removed after every run.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from sqlglot import exp

from wend.connections import connect_duckdb
from wend.extraction import run_files, zero_signs
from wend.extraction.carriage import target_limits
from wend.extraction.carriage.forms import MAX_DECIMAL_DIGITS, Carry, Column
from wend.patterns import lazy

logger = logging.getLogger(__name__)

# Characters that Sling reads as themselves in a file URL.
_PLAIN_PATH = lazy(r"[A-Za-z0-9_./+=,@~-]+\Z")
# The largest line DuckDB reads from a JSON-lines file: one row with all its values. DuckDB
# sets aside twice this much per read, within its memory limit.
_MAX_ROW_BYTES = 64 << 20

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
# Numeric values that no DuckDB decimal holds, as PostgreSQL writes them.
_NOT_NUMBERS = ("NaN", "Infinity", "-Infinity")


def quote(name: str) -> str:
    return exp.to_identifier(name, quoted=True).sql(dialect="duckdb")


def _literal(text: str) -> str:
    return exp.Literal.string(text).sql(dialect="duckdb")


def table_parts(name: str) -> tuple[str, str]:
    """The schema (empty for none) and the table of a table name as Sling took it."""
    from wend.extraction.names import object_parts

    try:
        parts = object_parts(name, "duckdb")
    except Exception:
        raise RuntimeError(f"'{name}' is not a table name") from None
    if not parts[1]:
        raise RuntimeError(f"'{name}' is not a table name")
    return parts


def table_name(name: str) -> tuple[str, str]:
    """The quoted schema (empty for none) and the quoted table of a table name."""
    schema, table = table_parts(name)
    return (quote(schema) if schema else ""), quote(table)


def sling_name(name: str) -> str:
    """A column name as it is written into a table: as the source has it, on every route."""
    return name


@contextlib.contextmanager
def private_folder() -> Iterator[str]:
    """A new owner-only folder for the files of one transfer, removed with them afterwards, or
    by the next run if this one is killed (run_files)."""
    folder = run_files.make_dir("ferry")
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
    fault = duckdb_path_fault(path)
    if fault is not None:
        raise RuntimeError(f"DuckDB cannot use the file '{path}': {fault}")


def duckdb_path_fault(path: str) -> str | None:
    """Why DuckDB cannot open the file `path`; none when it can."""
    return "DuckDB reads '?' in a path as the start of options" if "?" in path else None


def ensure_parent(path: str) -> None:
    """Create the missing folders above a database file."""
    parent = os.path.dirname(os.path.abspath(path))
    os.makedirs(parent, exist_ok=True)


def _connect(path: str, read_only: bool = False):
    if read_only and not os.path.isfile(path):
        raise RuntimeError(f"DuckDB file '{path}' does not exist")
    return connect_duckdb(path, read_only=read_only)


# Connections this process keeps open on a DuckDB file (the stash's, a crucible's), by real
# path. A transfer on such a file works in a session of its own on that connection: opening the
# file again would read the database anew and write it out when it closes, and DuckDB refuses
# to attach a file that a connection of this process has open.
_HELD: dict[str, Any] = {}


@contextlib.contextmanager
def holding(path: str, conn: Any) -> Iterator[None]:
    """Let the transfers on the DuckDB file `path` work on `conn`, open on it, while the block runs."""
    key = os.path.realpath(path)
    _HELD[key] = conn
    try:
        yield
    finally:
        if _HELD.get(key) is conn:
            del _HELD[key]


def _held(path: str) -> Any:
    return _HELD.get(os.path.realpath(path)) if path and path != ":memory:" else None


@contextlib.contextmanager
def session(path: str, read_only: bool = False) -> Iterator[Any]:
    """A DuckDB connection on the file, of its own: a session on the held connection, else a new
    connection; closed after the block."""
    held = _held(path)
    con = held.cursor() if held is not None else _connect(path, read_only)
    try:
        yield con
    finally:
        con.close()


# --- into a DuckDB file ----------------------------------------------------------------------


def load_rows(
    duckdb_path: str, table: str, data_path: str, data_format: str, columns: Sequence[Column] | None,
    refused: dict[str, str] | None = None,
) -> int | None:
    """Replace `table` of the DuckDB file by the rows of a file that Sling wrote.

    `columns` give the names (as the file has them) and types; without them the file's own
    columns are read and their values decide the types. The rows the table holds afterwards, or
    none when the file holds no rows and there are no columns to make an empty table of.

    A column holding values that its type cannot hold, or -0.0 the file cannot keep, fails the
    load; given `refused`, such columns are left out of the table instead (while another column
    is left), each one's refusal put into `refused` by name.
    """
    schema, name = table_name(table)
    has_rows = os.path.isfile(data_path) and os.path.getsize(data_path) > 0
    if not has_rows and columns is None:
        return None
    ensure_parent(duckdb_path)
    with session(duckdb_path) as con:
        con.execute("SET TimeZone = 'UTC'")
        if has_rows:
            if columns is None:
                found = con.execute(f"DESCRIBE SELECT * FROM {_reader(data_path, data_format, None)}").fetchall()
                columns = [Column(row[0]) for row in found]
            raw = _reader(data_path, data_format, columns)
            typed = _decide_types(con, raw, columns, refused)
        else:
            raw = ""
            typed = [(column, column.duckdb_type or _least_type(column)) for column in columns]
        target = f"{schema}.{name}" if schema else name
        while True:
            try:
                _create(con, schema, target, raw, typed)
                break
            except zero_signs.SignLost as exc:
                if refused is None or len(typed) <= 1:
                    raise
                refused[exc.column] = str(exc)
            except Exception as exc:
                if not (raw and _quotes_values(exc)):
                    raise
                unfit = _unfit(con, raw, typed)
                if refused is None or not unfit or len(unfit) >= len(typed):
                    _raise_unfit(unfit)
                refused.update(unfit)
            typed = [(column, kind) for column, kind in typed if column.name not in refused]
        return int(con.execute(f"SELECT COUNT(*) FROM {target}").fetchone()[0])


def _create(con: Any, schema: str, target: str, raw: str, typed: Sequence[tuple[Column, str]]) -> None:
    """Create the table of the typed columns: from the rows of `raw`, or empty without them."""
    listed = ", ".join(
        f"{_cast(column, duck_type)} AS {quote(sling_name(column.name))}" for column, duck_type in typed
    )
    written = [(sling_name(column.name), duck_type) for column, duck_type in typed]
    rows = f"SELECT {listed} FROM {raw}" if raw else ""
    with zero_signs.kept(con, rows, written, target) if raw else contextlib.nullcontext():
        con.execute("BEGIN")
        try:
            if schema:
                con.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
            if raw:
                con.execute(f"CREATE OR REPLACE TABLE {target} AS {rows}")
            else:
                definition = ", ".join(f"{quote(name)} {t}" for name, t in written)
                con.execute(f"CREATE OR REPLACE TABLE {target} ({definition})")
            con.execute("COMMIT")
        except BaseException:
            with contextlib.suppress(Exception):
                con.execute("ROLLBACK")
            raise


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


def _decide_types(
    con: Any, raw: str, columns: Sequence[Column], refused: dict[str, str] | None = None,
) -> list[tuple[Column, str]]:
    """Each column with its DuckDB type: as given, else by its values, read in one pass. Given
    `refused`, a column whose values no DuckDB type holds is left out, its refusal put there
    (while another column is left)."""
    open_columns = [column for column in columns if column.duckdb_type is None]
    if not open_columns:
        return [(column, str(column.duckdb_type)) for column in columns]
    probes = []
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
    decided, unfit = {}, {}
    width = 5 + len(_VALUE_TYPES)
    for index, column in enumerate(open_columns):
        whole, fraction, integer, decimal, *others, word = row[index * width:(index + 1) * width]
        try:
            decided[column.name] = _type_of_values(column, whole or 0, fraction or 0, integer, decimal, others, word)
        except RuntimeError as exc:
            if refused is None:
                raise
            unfit[column.name] = str(exc)
    if unfit and len(unfit) >= len(columns):
        raise RuntimeError(next(iter(unfit.values())))
    if refused is not None:
        refused.update(unfit)
    return [(column, decided.get(column.name) or str(column.duckdb_type)) for column in columns
            if column.name not in unfit]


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


def _unfit(con: Any, raw: str, typed: Sequence[tuple[Column, str]]) -> dict[str, str]:
    """The columns holding a value their type cannot hold, each with its refusal (quoting no
    value), in order."""
    found = {}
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
                found[column.name] = f"column '{column.name}' holds {word}, which DuckDB's {duck_type} cannot hold"
            else:
                found[column.name] = f"column '{column.name}' holds {bad} value(s) that DuckDB's {duck_type} cannot hold"
    return found


def _raise_unfit(unfit: dict[str, str]) -> None:
    """Raise the first column's refusal."""
    for message in unfit.values():
        raise RuntimeError(message) from None
    raise RuntimeError("DuckDB could not read the rows that Sling wrote") from None


def drop_table(duckdb_path: str, table: str) -> None:
    """Drop a table of the DuckDB file, if the file and the table exist."""
    if not os.path.isfile(duckdb_path):
        return
    schema, name = table_name(table)
    with session(duckdb_path) as con:
        con.execute(f"DROP TABLE IF EXISTS {schema + '.' if schema else ''}{name}")


# --- out of a DuckDB file --------------------------------------------------------------------


def write_rows(
    duckdb_path: str,
    query: str,
    data_path: str,
    export: Callable[[list[tuple[str, str]]], Any],
) -> dict[str, Any]:
    """Write the rows of a query on the DuckDB file into a JSON-lines file; the stream options for them.

    `export` is given the result's (name, DuckDB type) columns and gives what to write (a
    duck_export.Export: the SELECT list over the result, the stream options, the refusals).
    A refused value fails the movement before anything is written, with the refusal's message.
    """
    with session(duckdb_path, read_only=True) as con:
        con.execute("SET TimeZone = 'UTC'")
        plan = export(_describe(con, query))
        target_limits.check(con, query, plan.refusals)
        con.execute(
            f"COPY (SELECT {plan.select} FROM ({query}) wend_result) TO {_literal(data_path)} (FORMAT json)"
        )
        return plan.options


def _check_stored(columns: list[tuple[str, str]]) -> None:
    """Refuse, naming the column, a type no DuckDB file holds."""
    from wend.extraction.carriage import duckdb as duckdb_rules
    from wend.extraction.carriage.forms import UncarriedType

    refused, carried = duckdb_rules.unstored(columns)
    if refused:
        raise UncarriedType(refused, carried)


def describe(path: str, query: str) -> list[tuple[str, str]]:
    """The (name, DuckDB type) columns of a query on a DuckDB file, opened read-only."""
    with session(path, read_only=True) as con:
        return _describe(con, query)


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
) -> int:
    """Write the rows of a query on one DuckDB file into a table of another, in one transaction;
    the rows written.

    The modes act as Sling's do: "full-refresh" replaces the table, "truncate" empties it first,
    "incremental" adds the rows past the table's newest `update_key` and replaces the rows whose
    `primary_key` they share; any other mode appends. A missing table is created.
    """
    raw_schema, raw_name = table_parts(table)
    schema, name = table_name(table)
    ensure_parent(target_path)
    same = os.path.exists(target_path) and os.path.samefile(source_path, target_path)
    held = _held(source_path) or _held(target_path)
    con = held.cursor() if held is not None else _connect(":memory:")
    home = con.execute("SELECT current_database()").fetchone()[0]
    attached = []
    try:
        catalogs = {}
        for role, path in (("source", source_path), ("target", target_path)):
            if role == "target" and same:
                catalogs[role] = catalogs["source"]
            elif held is not None and _held(path) is held:
                catalogs[role] = home
            else:
                catalogs[role] = f"wend_{role}"
                read_only = " (READ_ONLY)" if role == "source" and not same else ""
                con.execute(f"ATTACH {_literal(path)} AS wend_{role}{read_only}")
                attached.append(catalogs[role])
        con.execute(f"USE {quote(catalogs['source'])}")
        described = _describe(con, query)
        _check_stored(described)
        catalog = quote(catalogs["target"])
        target = f"{catalog}.{schema or 'main'}.{name}"
        exists = con.execute(
            "SELECT COUNT(*) FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND table_name = ?",
            [catalogs["target"], raw_schema or "main", raw_name],
        ).fetchone()[0]
        rows = f"SELECT * FROM ({query}) wend_rows"
        if exists and mode == "incremental" and update_key:
            key = quote(update_key)
            rows += f" WHERE {key} > (SELECT MAX({key}) FROM {target}) OR NOT EXISTS (SELECT 1 FROM {target})"
        after = rows  # the rows the table holds afterwards: storing an append may write the old ones again
        if exists and mode not in ("full-refresh", "truncate"):
            kept_rows = f"SELECT * FROM {target}"
            if mode == "incremental" and primary_key:
                keys = ", ".join(quote(key) for key in primary_key)
                kept_rows += f" WHERE (({keys}) IN (SELECT {keys} FROM ({rows}) wend_new)) IS NOT TRUE"
            after = zero_signs.appended(f"({kept_rows})", rows)
            described = zero_signs.described(con, after)
        with zero_signs.kept(con, after, described, target, catalog):
            written = _write(con, target, schema and f"{catalog}.{schema}", rows, exists, mode, primary_key)
        return written
    finally:
        # An attached file stays open as long as the database it is attached to.
        if attached and held is not None:
            with contextlib.suppress(Exception):
                con.execute(f"USE {quote(home)}")
            for catalog in attached:
                with contextlib.suppress(Exception):
                    con.execute(f"DETACH {catalog}")
        con.close()


def _write(con: Any, target: str, schema: str, rows: str, exists: bool, mode: str, primary_key: Sequence[str]) -> int:
    """Write the rows into the table as the mode says, in one transaction; the rows written."""
    con.execute("BEGIN")
    try:
        if schema:
            con.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
        if not exists or mode == "full-refresh":
            con.execute(f"CREATE OR REPLACE TABLE {target} AS {rows}")
            written = int(con.execute(f"SELECT COUNT(*) FROM {target}").fetchone()[0])
        else:
            if mode == "truncate":
                con.execute(f"DELETE FROM {target}")
            elif mode == "incremental" and primary_key:
                keys = ", ".join(quote(key) for key in primary_key)
                con.execute(f"CREATE TEMP TABLE wend_new AS {rows}")
                rows = "SELECT * FROM wend_new"
                con.execute(f"DELETE FROM {target} WHERE ({keys}) IN (SELECT {keys} FROM wend_new)")
            written = int(con.execute(f"INSERT INTO {target} BY NAME {rows}").fetchone()[0])
        con.execute("COMMIT")
    except BaseException:
        with contextlib.suppress(Exception):
            con.execute("ROLLBACK")
        raise
    return written
