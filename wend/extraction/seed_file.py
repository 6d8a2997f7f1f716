"""A seed CSV file, read once and checked before any target is touched: its column names as
the target gets them, its values, and the type each column's values fit.

Reading is strict: text that is not UTF-8, a broken quote, a row with more fields than the
header and two headers that give the same column name are refused, with the file and line.
Only an empty field without quotes is NULL; every other field keeps its text ("", "NULL").
"""

from __future__ import annotations

import csv
import datetime
import io
import json
import math
import unicodedata
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

from wend.patterns import lazy

# Widest exact decimal per target as (digits, digits after the point); beyond it the digits are
# kept as text. SQLite's wide decimals become text by their kind already.
DUCKDB_MAX_DECIMAL = (38, 38)
DECIMAL_LIMITS = {"duckdb": DUCKDB_MAX_DECIMAL, "mysql": (65, 30), "mariadb": (65, 30), "postgres": (1000, 1000)}
DEFAULT_DECIMAL_DIGITS = 38

_BIGINT = (-(2**63), 2**63 - 1)
_INTEGER = lazy(r"[-+]?[0-9]+\Z")
_DECIMAL = lazy(r"[-+]?([0-9]+)?(?:\.([0-9]*))?\Z")
_FLOAT = lazy(r"[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)[eE][-+]?[0-9]+\Z")
_DATE = lazy(r"[0-9]{4}-[0-9]{2}-[0-9]{2}\Z")
_TIMESTAMP = lazy(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,6})?\Z")
_ZONED = lazy(_TIMESTAMP.pattern[:-2] + r" ?(Z|[-+][0-9]{2}(:?[0-9]{2})?)\Z")
_BOOLEANS = ("true", "false")


class SeedFileError(RuntimeError):
    """A seed file that cannot be loaded as it stands."""


@dataclass(frozen=True)
class SeedFile:
    path: str
    headers: list[str]
    names: list[str]  # the column names on the target
    rows: list[list[str | None]]


def column_name(header: str) -> str:
    """The column name of a header: lower case, accents dropped, every other character that is
    not a letter, digit or underscore made "_", and "_" before a leading digit."""
    plain = unicodedata.normalize("NFKD", header.strip())
    plain = "".join(ch for ch in plain if not unicodedata.combining(ch)).lower()
    name = "".join(ch if ("a" <= ch <= "z" or "0" <= ch <= "9" or ch == "_") else "_" for ch in plain)
    return "_" + name if name[:1].isdigit() else name


def read_seed(path: str) -> SeedFile:
    """The checked content of a seed file; `SeedFileError` names the file and line of a fault."""
    with open(path, "rb") as handle:
        data = handle.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = data.count(b"\n", 0, exc.start) + 1
        raise SeedFileError(f"Seed CSV {path} line {line}: not UTF-8 text") from None
    headers: list[str] | None = None
    names: list[str] = []
    rows: list[list[str | None]] = []
    for line, record, quoted in _records(path, text):
        if headers is None:
            if not any(field.strip() for field in record):
                continue
            headers, names = record, _names(path, line, record)
            continue
        if len(record) > len(headers):
            raise SeedFileError(
                f"Seed CSV {path} line {line}: {len(record)} fields where the header has {len(headers)}"
            )
        values: list[str | None] = [
            None if field == "" and not quoted[index] else field for index, field in enumerate(record)
        ]
        rows.append(values + [None] * (len(headers) - len(values)))
    if headers is None:
        raise SeedFileError(f"Seed CSV {path} has no header line")
    return SeedFile(path, headers, names, rows)


def _names(path: str, line: int, headers: list[str]) -> list[str]:
    names, seen = [], {}
    for header in headers:
        name = column_name(header)
        if not name.strip("_"):
            raise SeedFileError(f"Seed CSV {path} line {line}: the header '{header}' gives no column name")
        if name in seen:
            raise SeedFileError(
                f"Seed CSV {path} line {line}: the headers '{seen[name]}' and '{header}' both name column '{name}'"
            )
        seen[name] = header
        names.append(name)
    return names


def _records(path: str, text: str) -> Iterator[tuple[int, list[str], list[bool]]]:
    """(first line, fields, whether each field was quoted) per record; blank lines skipped.

    The quotes are told only for a record with an empty field (the list is empty otherwise)."""
    consumed: list[str] = []

    def lines() -> Iterator[str]:
        for raw in io.StringIO(text, newline=""):
            consumed.append(raw)
            yield raw

    # No field is longer than the file: the module's default bound (131,072 characters) is no
    # limit of any target.
    csv.field_size_limit(max(csv.field_size_limit(), len(text)))
    reader = csv.reader(lines(), strict=True)
    first = 1
    while True:
        try:
            record = next(reader)
        except StopIteration:
            return
        except csv.Error as exc:
            raise SeedFileError(f"Seed CSV {path} line {first}: {exc}") from None
        raw = "".join(consumed)
        consumed.clear()
        if record:
            # Only an empty field's quotes matter: the record's text is scanned for those alone.
            yield first, record, _quoted_fields(raw) if "" in record else []
        first = reader.line_num + 1


def _quoted_fields(raw: str) -> list[bool]:
    """Whether each field of one record's raw text starts with a quote."""
    flags, i, n = [], 0, len(raw)
    while True:
        if i < n and raw[i] == '"':
            flags.append(True)
            i += 1
            while i < n:
                if raw[i] == '"':
                    if raw[i + 1:i + 2] == '"':
                        i += 2
                        continue
                    i += 1
                    break
                i += 1
        else:
            flags.append(False)
        while i < n and raw[i] not in ",\r\n":
            i += 1
        if i < n and raw[i] == ",":
            i += 1
            continue
        return flags


# --- the type of each column's values ----------------------------------------------------------


def column_types(seed: SeedFile, target_type: str) -> list[str]:
    """The DuckDB type of each column, that every one of its values fits exactly on the target;
    VARCHAR for a column without values or with values of no one type.

    A double that no double holds (past the largest, or nearer 0 than the smallest) and one the
    target cannot store (-0.0 on MariaDB and SQLite) is refused with `SeedFileError`, naming the
    file and the column.
    """
    types = []
    for index, name in enumerate(seed.names):
        values = [row[index] for row in seed.rows if row[index] is not None]
        duckdb_type = _type_of(values, target_type)
        if duckdb_type == "DOUBLE":
            _check_doubles(seed.path, name, values, target_type)
        types.append(duckdb_type)
    return types


def _check_doubles(path: str, name: str, values: list[str], target_type: str) -> None:
    from wend.extraction.carriage.forms import Limit
    from wend.extraction.carriage.target_limits import ENGINE_NAMES, LIMITS, T

    limits = LIMITS.get("mysql" if target_type == "mariadb" else target_type, {}).get(T.DOUBLE, ())
    for value in values:
        number = float(value)
        fault = None
        if math.isinf(number):
            fault = "past the largest double"
        elif number == 0 and any(digit in "123456789" for digit in value.lower().partition("e")[0]):
            fault = "nearer 0 than the smallest double, which would make it 0"
        elif number == 0 and math.copysign(1.0, number) < 0 and Limit.NEGATIVE_ZERO in limits:
            fault = f"which {ENGINE_NAMES.get(target_type, target_type)} cannot store"
        if fault:
            raise SeedFileError(f"Seed CSV {path}: column '{name}' of type DOUBLE holds {value}, {fault}")


def _type_of(values: list[str], target_type: str) -> str:
    if not values:
        return "VARCHAR"
    if all(value.lower() in _BOOLEANS for value in values):
        return "BOOLEAN"
    if all(_INTEGER.match(value) for value in values) and all(_BIGINT[0] <= int(value) <= _BIGINT[1] for value in values):
        return "BIGINT"
    if all(_DECIMAL.match(value) and any(c.isdigit() for c in value) for value in values):
        return _decimal_type(values, target_type) or "VARCHAR"  # too wide: the digits as text
    if all(_FLOAT.match(value) or _DECIMAL.match(value) and any(c.isdigit() for c in value) for value in values):
        return "DOUBLE"
    if all(_DATE.match(value) and _moment(value) for value in values):
        return "DATE"
    if all(_ZONED.match(value) and _utc(value) for value in values):
        return "TIMESTAMP WITH TIME ZONE"
    if all((_TIMESTAMP.match(value) or _DATE.match(value)) and _moment(value) for value in values):
        return "TIMESTAMP"
    return "VARCHAR"


def _decimal_type(values: list[str], target_type: str) -> str | None:
    whole = scale = 0
    for value in values:
        match = _DECIMAL.match(value)
        whole = max(whole, len((match.group(1) or "").lstrip("0")))
        scale = max(scale, len(match.group(2) or ""))
    if target_type == "sqlite":  # a NUMERIC column for up to 15 digits, TEXT past them
        return f"DECIMAL({max(whole + scale, 1)},{scale})"
    most, most_scale = DECIMAL_LIMITS.get(target_type, DUCKDB_MAX_DECIMAL)
    if whole + scale <= DEFAULT_DECIMAL_DIGITS and scale <= most_scale:
        return f"DECIMAL({DEFAULT_DECIMAL_DIGITS},{scale})"
    if whole + scale <= most and scale <= most_scale:
        return f"DECIMAL({whole + scale},{scale})"
    return None


def _moment(value: str) -> datetime.datetime | None:
    try:
        return datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return None


def _utc(value: str) -> datetime.datetime | None:
    """A zoned moment as the naive instant in UTC; none where that falls outside the years 1-9999."""
    moment = _moment(value)
    try:
        return moment.astimezone(datetime.timezone.utc).replace(tzinfo=None) if moment else None
    except OverflowError:
        return None


# Types whose values go to every target as written.
AS_WRITTEN = ("VARCHAR", "DATE", "DOUBLE")


def target_value(value: str | None, duckdb_type: str, target_type: str) -> str | None:
    """A value as the target's load reads it exactly: booleans as 1 and 0 where the target's
    loader takes integers, timestamps in one layout, zoned ones in UTC where there is no zone."""
    if value is None:
        return None
    if duckdb_type == "BOOLEAN":
        flag = value.lower() == "true"
        if target_type in ("mysql", "mariadb", "sqlite"):
            return "1" if flag else "0"
        return "true" if flag else "false"
    if duckdb_type == "TIMESTAMP":
        return _moment(value).isoformat(sep=" ", timespec="microseconds")
    if duckdb_type == "BIGINT":
        return str(int(value))
    if duckdb_type == "TIMESTAMP WITH TIME ZONE":
        text = _utc(value).isoformat(sep=" ", timespec="microseconds")
        return text if target_type in ("mysql", "mariadb") else text + "+00:00"
    return value


def write_rows(seed: SeedFile, types: Sequence[str], target_type: str, path: str) -> None:
    """The seed's rows as JSON lines of text values (null for NULL), as the target reads them."""
    changed = [
        (index, duckdb_type) for index, duckdb_type in enumerate(types)
        if duckdb_type not in AS_WRITTEN and not duckdb_type.startswith("DECIMAL")
    ]
    with open(path, "w", encoding="utf-8") as handle:
        for row in seed.rows:
            if changed:
                row = list(row)
                for index, duckdb_type in changed:
                    row[index] = target_value(row[index], duckdb_type, target_type)
            handle.write(json.dumps(dict(zip(seed.names, row)), ensure_ascii=False) + "\n")
