"""How the names of schemas and tables reach each engine, and which names cannot travel.

A source's schema and table are the database's own names: used exactly as written (capitals,
blanks, hyphens, reserved words, letters past ASCII). A name written inside double quotes or
backticks in the YAML means the name inside them.

What wend creates (models, seeds, their helpers and schemas) follows each engine's rule for an
unquoted name: PostgreSQL folds it to lower case, the other engines keep it as written. Such a
name is letters of any alphabet, digits, underscores and hyphens (a closed list: Sling reads
others, blanks and "." first, as parts of its own syntax), and no longer than the target keeps
(`NAME_LIMITS`).

Statements write a plain lower-case name (letters, digits, underscores) that no engine reserves
as it is, and quote every other name, so a name means the same as before on every engine (one
that folds unquoted names to upper case included).
"""

from __future__ import annotations

import functools
import logging
import unicodedata
from dataclasses import dataclass

from sqlglot import exp

from wend.patterns import lazy

logger = logging.getLogger(__name__)

# PostgreSQL's reserved key words; with the words sqlglot quotes for DuckDB and MySQL, the names
# that are written quoted however plain.
_POSTGRES_RESERVED = frozenset("""
    all analyse analyze and any array as asc asymmetric authorization binary both case cast check
    collate collation column concurrently constraint create cross current_catalog current_date
    current_role current_schema current_time current_timestamp current_user default deferrable desc
    distinct do else end except false fetch for foreign freeze from full grant group having ilike in
    initially inner intersect into is isnull join lateral leading left like limit localtime
    localtimestamp natural not notnull null offset on only or order outer overlaps placing primary
    references returning right select session_user similar some symmetric system_user table
    tablesample then to trailing true union unique user using variadic verbose when where window with
""".split())
# The engines whose reserved words sqlglot knows; their dialects load at the first name quoted.
_RESERVED_IN = ("duckdb", "mysql")
_DIALECTS = {"postgres": "postgres", "redshift": "postgres", "mysql": "mysql", "mariadb": "mysql",
             "sqlite": "sqlite", "duckdb": "duckdb", "snowflake": "snowflake", "bigquery": "bigquery",
             "sqlserver": "tsql", "oracle": "oracle", "clickhouse": "clickhouse", "trino": "trino",
             "databricks": "databricks"}
_PLAIN_LOWER = lazy(r"[a-z_][a-z0-9_]*\Z")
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
# What wend creates: letters, combining marks and digits of any alphabet, and these.
_CREATED_CATEGORIES = ("Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Nd")
_CREATED_SIGNS = ("_", "-")
SOURCE_RULE = "a source's schema and table name may hold any character but ; { } \" ` and control characters"
CREATED_RULE = "a model's, seed's or schema's name holds letters, digits, underscores and hyphens only"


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
    for char in name:
        if char in _CREATED_SIGNS or unicodedata.category(char) in _CREATED_CATEGORIES:
            continue
        if char.isspace():
            return "it holds a blank"
        return "it holds a control character" if _control(char) else f"it holds {char!r}"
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


@functools.cache
def reserved_words() -> frozenset[str]:
    """The names that are written quoted however plain."""
    from sqlglot.dialects.dialect import Dialect

    return _POSTGRES_RESERVED.union(
        *(Dialect.get_or_raise(dialect).generator_class.RESERVED_KEYWORDS for dialect in _RESERVED_IN)
    )


def needs_quotes(name: str) -> bool:
    return not _PLAIN_LOWER.match(name) or name in reserved_words()


def identifier(name: str) -> exp.Identifier:
    return exp.to_identifier(name, quoted=needs_quotes(name))


def sql_name(adapter_type: str, name: str) -> str:
    """One name as statements of the engine write it."""
    return identifier(name).sql(dialect=dialect_of(adapter_type))


def sql_relation(adapter_type: str, schema: str, name: str) -> str:
    """`schema.name` (`name` alone without a schema) as statements of the engine write it."""
    parts = [schema, name] if schema else [name]
    return ".".join(sql_name(adapter_type, part) for part in parts)


def sling_object(schema: str, name: str) -> str:
    """A table wend creates as Sling's stream object names it: Sling quotes the parts itself and
    keeps their case."""
    return f"{schema}.{name}" if schema else name


def object_parts(text: str, dialect: str | None = None) -> tuple[str, str]:
    """The schema (empty for none) and the table of a table as Sling's stream names it: unquoted
    as `sling_object` writes it (neither part holds a "."), or quoted for the dialect."""
    if '"' in text or "`" in text:
        table = exp.to_table(text, dialect=dialect)
        if table.catalog:
            raise ValueError(f"'{text}' is not a table name")
        return table.db, table.name
    parts = text.split(".")
    if len(parts) > 2:
        raise ValueError(f"'{text}' is not a table name")
    return (parts[0], parts[1]) if len(parts) == 2 else ("", text)
