"""Watermark literals: one watermark value written as an SQL literal of the source's dialect.

An incremental model's watermark is read from its target and placed into the extraction query
that runs on the source, so the literal takes the source engine's form. The value is data: it
is escaped for the dialect's string literals so that it always reads back as itself.
"""

from __future__ import annotations

import datetime
from collections.abc import Callable
from typing import Any

from wend.patterns import lazy

INTEGER_TYPES = ("integer", "bigint", "smallint", "int")
DECIMAL_TYPES = ("float", "decimal", "numeric", "number")
DATE_TYPES = ("date",)
TIMESTAMP_TYPES = ("timestamp", "timestampz", "datetime", "timestamp_ntz", "timestamp_tz")

_INTEGER_TEXT = lazy(r"\s*[+-]?[0-9]+\s*")
_LINE_END_BACKSLASH = lazy(r"\\(?=[\r\n])")
_NUMERIC_TEXT = lazy(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _ts_postgres(v: str) -> str:
    return f"E'{v}'::TIMESTAMP"


def _ts_redshift(v: str) -> str:
    return f"'{v}'::TIMESTAMP"


def _ts_mysql(v: str) -> str:
    return f"'{v}'"


def _ts_sqlserver(v: str) -> str:
    return f"CONVERT(DATETIME2, '{v}', 121)"


def _ts_oracle(v: str) -> str:
    return f"TO_TIMESTAMP('{v}', 'YYYY-MM-DD HH24:MI:SS.FF6')"


def _ts_snowflake(v: str) -> str:
    return f"TO_TIMESTAMP('{v}')"


def _ts_bigquery(v: str) -> str:
    return f"TIMESTAMP '{v}'"


def _ts_databricks(v: str) -> str:
    return f"TIMESTAMP '{v}'"


def _ts_clickhouse(v: str) -> str:
    return f"toDateTime64('{v}', 6)"


def _ts_trino(v: str) -> str:
    return f"TIMESTAMP '{v}'"


def _ts_duckdb(v: str) -> str:
    return f"TIMESTAMP '{v}'"


def _ts_sqlite(v: str) -> str:
    return f"'{v}'"


def _ts_default(v: str) -> str:
    return f"'{v}'"


def _date_postgres(v: str) -> str:
    return f"E'{v}'::DATE"


def _date_redshift(v: str) -> str:
    return f"'{v}'::DATE"


def _date_mysql(v: str) -> str:
    return f"'{v}'"


def _date_sqlserver(v: str) -> str:
    return f"CONVERT(DATE, '{v}', 23)"


def _date_oracle(v: str) -> str:
    return f"TO_DATE('{v}', 'YYYY-MM-DD')"


def _date_snowflake(v: str) -> str:
    return f"TO_DATE('{v}')"


def _date_bigquery(v: str) -> str:
    return f"DATE '{v}'"


def _date_databricks(v: str) -> str:
    return f"DATE '{v}'"


def _date_clickhouse(v: str) -> str:
    return f"toDate('{v}')"


def _date_trino(v: str) -> str:
    return f"DATE '{v}'"


def _date_duckdb(v: str) -> str:
    return f"DATE '{v}'"


def _date_sqlite(v: str) -> str:
    return f"'{v}'"


def _date_default(v: str) -> str:
    return f"'{v}'"


def _str_postgres(v: str) -> str:
    return f"E'{v}'"


def _str_sqlserver(v: str) -> str:
    return f"N'{v}'"


def _str_default(v: str) -> str:
    return f"'{v}'"


_TIMESTAMP_FORMATTERS: dict[str, Callable[[str], str]] = {
    "postgres": _ts_postgres,
    "redshift": _ts_redshift,
    "mysql": _ts_mysql,
    "mariadb": _ts_mysql,
    "sqlserver": _ts_sqlserver,
    "oracle": _ts_oracle,
    "snowflake": _ts_snowflake,
    "bigquery": _ts_bigquery,
    "databricks": _ts_databricks,
    "clickhouse": _ts_clickhouse,
    "trino": _ts_trino,
    "duckdb": _ts_duckdb,
    "sqlite": _ts_sqlite,
}

_DATE_FORMATTERS: dict[str, Callable[[str], str]] = {
    "postgres": _date_postgres,
    "redshift": _date_redshift,
    "mysql": _date_mysql,
    "mariadb": _date_mysql,
    "sqlserver": _date_sqlserver,
    "oracle": _date_oracle,
    "snowflake": _date_snowflake,
    "bigquery": _date_bigquery,
    "databricks": _date_databricks,
    "clickhouse": _date_clickhouse,
    "trino": _date_trino,
    "duckdb": _date_duckdb,
    "sqlite": _date_sqlite,
}

_STRING_FORMATTERS: dict[str, Callable[[str], str]] = {
    "postgres": _str_postgres,
    "sqlserver": _str_sqlserver,
}


def _hex_text(text: str) -> str:
    """MySQL/MariaDB: the text as a hexadecimal string of utf8mb4 characters. It takes the
    collation of the column it meets, as a quoted literal does, and holds no backslash, whose
    meaning in quotes depends on the session's NO_BACKSLASH_ESCAPES."""
    return f"_utf8mb4 X'{text.encode('utf-8').hex().upper()}'"


def _escape_standard(text: str) -> str:
    """Standard SQL: a quote is doubled, every other character stands for itself."""
    return text.replace("'", "''")


def _escape_backslash(text: str) -> str:
    """Dialects whose string literals read backslash escapes: the backslash is doubled too."""
    return text.replace("\\", "\\\\").replace("'", "''")


def _escape_backslash_only(text: str) -> str:
    """Dialects where a backslash is the only escape: two quotes side by side are two literals."""
    return text.replace("\\", "\\\\").replace("'", "\\'")


def _escape_bigquery(text: str) -> str:
    """BigQuery: backslash escapes only, and a quoted literal holds no raw line break."""
    return _escape_backslash_only(text).replace("\n", "\\n").replace("\r", "\\r")


def _escape_sqlserver(text: str) -> str:
    r"""SQL Server drops a backslash that ends a line, with the line break, from a literal.

    Such a backslash is followed by a continuation of our own (a backslash and a line feed),
    which the server removes instead, so the value keeps both the backslash and the line break.
    """
    return _LINE_END_BACKSLASH.sub(lambda _: "\\\\\n", _escape_standard(text))


# How a value is escaped inside a single-quoted literal, per source dialect. PostgreSQL reads
# backslashes in a plain literal by the server's standard_conforming_strings; its forms are
# escape strings (E'...'), which read them the same way under either setting.
_ESCAPERS: dict[str, Callable[[str], str]] = {
    "postgres": _escape_backslash,
    "redshift": _escape_backslash,
    "snowflake": _escape_backslash,
    "clickhouse": _escape_backslash,
    "databricks": _escape_backslash_only,
    "bigquery": _escape_bigquery,
    "sqlserver": _escape_sqlserver,
}

# Dialects that read a backslash in quotes by a session setting (MySQL/MariaDB's sql_mode
# NO_BACKSLASH_ESCAPES): a text holding one is written in this form instead of any quoted one.
_BACKSLASH_FORMS: dict[str, Callable[[str], str]] = {
    "mysql": _hex_text,
    "mariadb": _hex_text,
}


def _literal(text: str, source_type: str, form: Callable[[str], str]) -> str:
    """The text in `form` with the dialect's escapes, or in the dialect's backslash form."""
    if "\\" in text and source_type in _BACKSLASH_FORMS:
        return _BACKSLASH_FORMS[source_type](text)
    return form(_ESCAPERS.get(source_type, _escape_standard)(text))


def _text_form(value: Any) -> str:
    return str(value)


def _date_text(value: datetime.date) -> str:
    return f"{value.year:04d}-{value.month:02d}-{value.day:02d}"


def _integer(value: Any) -> int:
    if isinstance(value, str):
        if not _INTEGER_TEXT.fullmatch(value):
            raise ValueError(f"not an integer: {value!r}")
        return int(value)
    return int(value)


def _numeric(value: Any) -> str:
    text = _text_form(value)
    if not _NUMERIC_TEXT.fullmatch(text):
        raise ValueError(f"not a numeric literal: {text!r}")
    return text


def format_watermark(value: Any, source_type: str, column_type: str = "timestamp") -> str:
    """The SQL literal of a watermark value in the source's dialect."""
    if value is None:
        return "NULL"
    if column_type in INTEGER_TYPES:
        return str(_integer(value))
    if column_type in DECIMAL_TYPES:
        return _numeric(value)
    if column_type in DATE_TYPES:
        if isinstance(value, datetime.date):
            text = _date_text(value)
        else:
            text = _text_form(value)[:10]
        return _literal(text, source_type, _DATE_FORMATTERS.get(source_type, _date_default))
    if column_type in TIMESTAMP_TYPES:
        if isinstance(value, datetime.datetime):
            text = (
                f"{_date_text(value)} {value.hour:02d}:{value.minute:02d}:{value.second:02d}"
                f".{value.microsecond:06d}"
            )
        elif isinstance(value, datetime.date):
            text = f"{_date_text(value)} 00:00:00.000000"
        else:
            text = _text_form(value)
        return _literal(text, source_type, _TIMESTAMP_FORMATTERS.get(source_type, _ts_default))
    return _literal(_text_form(value), source_type, _STRING_FORMATTERS.get(source_type, _str_default))


def supported_dialects() -> list[str]:
    """The source dialects that have literal forms of their own, in ascending order."""
    return sorted(_TIMESTAMP_FORMATTERS)
