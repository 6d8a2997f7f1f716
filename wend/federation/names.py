"""How the names of schemas and tables reach each engine, and which names cannot travel.

A source's schema and table are the database's own names: used exactly as written (capitals,
blanks, hyphens, reserved words, letters past ASCII). A name written inside double quotes or
backticks in the YAML means the name inside them.

What wend creates (models, seeds, their helpers and schemas) follows each engine's rule for an
unquoted name: PostgreSQL folds it to lower case, the other engines keep it as written. Such a
name may hold neither a blank nor one of `CREATED_REFUSED`, which Sling cannot carry into a
table name, and is no longer than the target keeps (`NAME_LIMITS`).

Statements on PostgreSQL, MySQL, MariaDB, SQLite and DuckDB quote every part, which on those
engines means the same as the unquoted lower-case name; on other engines a plain lower-case name
is written unquoted, so that an engine that folds unquoted names to upper case still finds it.
"""

from __future__ import annotations

import logging
import re
import unicodedata
from dataclasses import dataclass

from sqlglot import exp

logger = logging.getLogger(__name__)

# Engines whose quoted lower-case names are the unquoted ones.
QUOTED_TYPES = ("postgres", "mysql", "mariadb", "sqlite", "duckdb")
_DIALECTS = {"postgres": "postgres", "redshift": "postgres", "mysql": "mysql", "mariadb": "mysql",
             "sqlite": "sqlite", "duckdb": "duckdb", "snowflake": "snowflake", "bigquery": "bigquery",
             "sqlserver": "tsql", "oracle": "oracle", "clickhouse": "clickhouse", "trino": "trino",
             "databricks": "databricks"}
_PLAIN_LOWER = re.compile(r"[a-z_][a-z0-9_]*\Z")
_QUOTED_DIALECTS = ("postgres", "mysql", "sqlite", "duckdb")
# Quotes that may wrap a name in the YAML.
_WRAPPERS = ('"', "`")


@dataclass(frozen=True)
class Limit:
    """The longest table or schema name an engine keeps, counted in `unit`."""

    size: int
    unit: str  # "bytes" (of UTF-8) or "characters"

    def length(self, name: str) -> int:
        return len(name.encode("utf-8")) if self.unit == "bytes" else len(name)


# Longer names are cut short by PostgreSQL and refused by MySQL and MariaDB.
NAME_LIMITS = {
    "postgres": Limit(63, "bytes"),
    "redshift": Limit(127, "bytes"),
    "mysql": Limit(64, "characters"),
    "mariadb": Limit(64, "characters"),
}
# Characters that no name may hold: Sling splits its SQL at ";", fills "{...}" placeholders,
# and reads the quote characters of its engines as the ends of a name.
REFUSED = (";", "{", "}", '"', "`")
# And what wend creates may hold none of these either: Sling reads "." as a schema's end and
# cannot take a blank in a table name, and the name goes into comments and messages in quotes.
CREATED_REFUSED = (*REFUSED, ".", "'", "\\")
SOURCE_RULE = "a source's schema and table name may hold any character but ; { } \" ` and control characters"
CREATED_RULE = ("a model's, seed's or schema's name may hold any character but blanks, control characters"
                " and . ; { } \" ` ' \\")


def unwrapped(name: str) -> str:
    """The name inside the quotes that wrap it, as a source may be written; else the name."""
    text = str(name)
    for quote in _WRAPPERS:
        if len(text) >= 2 and text[0] == quote and text[-1] == quote:
            inner = text[1:-1]
            if quote * 2 in inner or quote not in inner:
                return inner.replace(quote * 2, quote)
    return text


def _control(name: str) -> bool:
    return any(unicodedata.category(char) in ("Cc", "Cf", "Zl", "Zp") for char in name)


def source_fault(name: str) -> str | None:
    """Why a source's schema or table name cannot be read; none when it can."""
    if not name:
        return "it is empty"
    held = [char for char in REFUSED if char in name]
    if held or _control(name):
        return f"it holds {held[0]!r}" if held else "it holds a control character"
    return None


def created_fault(name: str) -> str | None:
    """Why a name of a model, seed or schema cannot be built; none when it can."""
    if not name:
        return "it is empty"
    held = [char for char in CREATED_REFUSED if char in name]
    if held:
        return f"it holds {held[0]!r}"
    if _control(name):
        return "it holds a control character"
    if any(char.isspace() for char in name):
        return "it holds a blank"
    return None


def too_long(adapter_type: str, name: str) -> Limit | None:
    """The engine's limit when `name` (as the engine stores it) passes it."""
    limit = NAME_LIMITS.get(adapter_type)
    return limit if limit is not None and limit.length(stored_name(adapter_type, name)) > limit.size else None


def stored_name(adapter_type: str, name: str) -> str:
    """The name that an unquoted `name` takes on the engine: PostgreSQL folds it to lower case."""
    return name.lower() if adapter_type in ("postgres", "redshift") else name


def dialect_of(adapter_type: str) -> str:
    return _DIALECTS.get(adapter_type, "duckdb")


def needs_quotes(adapter_type: str, name: str) -> bool:
    return adapter_type in QUOTED_TYPES or not _PLAIN_LOWER.match(name)


def table_in(dialect: str, schema: str, name: str) -> exp.Table:
    """`schema.name` of a source as a table of statements in the sqlglot dialect, quoted as
    `sql_relation` quotes it on that dialect's engines."""
    always = dialect in _QUOTED_DIALECTS

    def part(text: str) -> exp.Identifier:
        return exp.to_identifier(text, quoted=always or not _PLAIN_LOWER.match(text))

    return exp.Table(this=part(name), db=part(schema) if schema else None)


def identifier(adapter_type: str, name: str) -> exp.Identifier:
    return exp.to_identifier(name, quoted=needs_quotes(adapter_type, name))


def sql_name(adapter_type: str, name: str) -> str:
    """One name as statements of the engine write it."""
    return identifier(adapter_type, name).sql(dialect=dialect_of(adapter_type))


def sql_relation(adapter_type: str, schema: str, name: str) -> str:
    """`schema.name` (`name` alone without a schema) as statements of the engine write it."""
    parts = [schema, name] if schema else [name]
    return ".".join(sql_name(adapter_type, part) for part in parts)


def sling_object(schema: str, name: str) -> str:
    """A table wend creates as Sling's stream object names it: Sling quotes the parts itself and
    keeps their case."""
    return f"{schema}.{name}" if schema else name
