"""A text watermark as a source compares it: the condition that keeps every row whose key is past
the watermark in the order of its UTF-8 bytes, which is how DuckDB orders text; a text key
in that order on the engine that builds an incremental model in place; and DuckDB rows told
apart by the bytes of their text, whatever collation its columns keep.

Which form an engine gets is decided by `proven.byte_order`; where no form is proven no condition
goes to the source, and DuckDB alone keeps the rows past the watermark.
"""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any

from wend.extraction.crest import format_watermark
from wend.extraction.helper_names import quoted
from wend.federation.proven import ByteOrder

logger = logging.getLogger(__name__)

# DuckDB float types as DESCRIBE tells them.
_FLOAT_TYPES = ("FLOAT", "DOUBLE")

# The column's value as its UTF-8 bytes, and a literal of such bytes given in hexadecimal, per
# dialect. MariaDB converts a column of any character set to utf8mb4 first; SQLite's text of a
# database in UTF-8 is its bytes.
_AS_BYTES = {
    "postgres": ("convert_to({column}, 'UTF8')", "decode('{hex}', 'hex')"),
    "mysql": ("CAST(CONVERT({column} USING utf8mb4) AS BINARY)", "X'{hex}'"),
    "sqlite": ("CAST({column} AS BLOB)", "X'{hex}'"),
    "duckdb": ("encode({column})", "from_hex('{hex}')"),
}


# A text column in the order of its UTF-8 bytes, as an expression MAX and comparisons take, for
# a watermark kept on the engine itself (an incremental model built in place).
_IN_BYTE_ORDER = {
    "postgres": '{column} COLLATE "C"',
    "mysql": "CAST(CONVERT({column} USING utf8mb4) AS BINARY)",
    "sqlite": "{column} COLLATE BINARY",
    "duckdb": '{column} COLLATE "binary"',
}


# Engines whose form there takes a column of any type and collation.
_ANY_VALUE = frozenset({"sqlite"})


def in_byte_order(column: str, dialect: str, order: ByteOrder) -> str:
    """The quoted `column` ordered by its bytes on its own engine, whatever collation the rows
    compared with it bring; as it is where no such form is proven. SQLite's BINARY leaves any
    other value as it is, and orders text by the bytes of the database's encoding whatever the
    catalogue says of the column."""
    if (order is not ByteOrder.NONE or dialect in _ANY_VALUE) and dialect in _IN_BYTE_ORDER:
        return _IN_BYTE_ORDER[dialect].format(column=column)
    return column


def past_watermark(column: str, operator: str, watermark: str, adapter_type: str, dialect: str,
                   order: ByteOrder) -> str | None:
    """The condition on the quoted `column` that keeps the rows past `watermark` in byte order,
    or every row with more; None where the source has no such condition."""
    if order is ByteOrder.OWN:
        return f"{column} {operator} {format_watermark(watermark, adapter_type, 'text')}"
    if order is ByteOrder.CONVERTED and dialect in _AS_BYTES:
        value, literal = _AS_BYTES[dialect]
        hexadecimal = watermark.encode("utf-8").hex().upper()
        return f"{value.format(column=column)} {operator} {literal.format(hex=hexadecimal)}"
    logger.debug("Incremental: the watermark on %s stays in DuckDB (%s on %s)", column, ByteOrder.NONE.value, dialect)
    return None


def except_all_by_bytes(conn: Any, left: str, right: str, into: str, names: Sequence[str] = ()) -> None:
    """Create the DuckDB table `into` with the rows of `left` that `right` does not hold as many
    times (EXCEPT ALL), in `left`'s column types. Text is compared by its bytes: DuckDB's set
    operations compare under a column's collation (NOCASE makes 'b' the row 'B'), also one given
    in the query; a float by its sign too (-0.0 is not the 0.0 kept). `names`: the columns
    compared, all by default; tables are quoted names."""
    listed, _, _ = _columns(conn, left, names)
    conn.execute(f"CREATE TABLE {into} AS SELECT {listed} FROM {left} LIMIT 0")
    try:
        conn.execute(f"INSERT INTO {into} {rows_except_by_bytes(conn, left, right, names)}")
    except Exception:  # the tables' columns differ: nothing is left behind
        conn.execute(f"DROP TABLE IF EXISTS {into}")
        raise


def rows_except_by_bytes(conn: Any, left: str, right: str, names: Sequence[str] = ()) -> str:
    """The query of the rows `except_all_by_bytes` keeps, text as its bytes' VARCHAR."""
    listed, compared, signs = _columns(conn, left, names)
    if not signs:
        return f"SELECT {compared} FROM {left} EXCEPT ALL SELECT {compared} FROM {right}"
    return (f"SELECT {listed} FROM (SELECT {compared}, {signs} FROM {left}"
            f" EXCEPT ALL SELECT {compared}, {signs} FROM {right}) wend_except")


def _columns(conn: Any, left: str, names: Sequence[str]) -> tuple[str, str, str]:
    """The chosen columns of `left`, listed, and as compared (text by its bytes); and the signs
    of its float columns, which DuckDB's set operations leave out (-0.0 equals 0.0)."""
    described = conn.execute(f"DESCRIBE SELECT * FROM {left}").fetchall()
    kinds = {str(row[0]).casefold(): str(row[1]) for row in described}
    chosen = list(names) or [str(row[0]) for row in described]
    listed = ", ".join(_quoted(name) for name in chosen)
    compared = ", ".join(f"decode(encode(CAST({_quoted(name)} AS VARCHAR))) AS {_quoted(name)}"
                         if kinds.get(name.casefold()) == "VARCHAR" else _quoted(name) for name in chosen)
    signs = ", ".join(f"signbit({_quoted(name)}) AS {_quoted(f'wend_sign_{i}')}" for i, name in enumerate(chosen)
                      if kinds.get(name.casefold()) in _FLOAT_TYPES)
    return listed, compared, signs


def _quoted(name: str) -> str:
    return quoted("duckdb", "", name)
