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
    times (as EXCEPT ALL), in `left`'s column types. Text is compared by its bytes: DuckDB's set
    operations compare under a column's collation (NOCASE makes 'b' the row 'B'), also one given
    in the query; a float by its sign too (-0.0 is not the 0.0 kept). `names`: the columns
    compared, all by default; tables are quoted names."""
    listed = ", ".join(_quoted(name) for name in _chosen(conn, left, names))
    conn.execute(f"CREATE TABLE {into} AS SELECT {listed} FROM {left} LIMIT 0")
    try:
        conn.execute(f"INSERT INTO {into} {rows_except_by_bytes(conn, left, right, names)}")
    except Exception:  # the tables' columns differ: nothing is left behind
        conn.execute(f"DROP TABLE IF EXISTS {into}")
        raise


def rows_except_by_bytes(conn: Any, left: str, right: str, names: Sequence[str] = ()) -> str:
    """The query of the rows `except_all_by_bytes` keeps, as `left` holds them.

    EXCEPT ALL itself gives back each float's zero as 0.0 (DuckDB's set operations make -0.0
    one value with 0.0): each row of `left` is numbered among the rows of its values, and kept
    when `right` has no row of those values under that number."""
    chosen = _chosen(conn, left, names)
    kinds = {str(row[0]).casefold(): str(row[1]) for row in conn.execute(f"DESCRIBE SELECT * FROM {left}").fetchall()}
    compared = []  # (expression over a row of the table, as what it is compared)
    for name in chosen:
        column, kind = _quoted(name), kinds.get(name.casefold(), "")
        if kind == "VARCHAR":
            compared.append(f"encode(CAST({column} AS VARCHAR))")
        else:
            compared.append(column)
            if kind in _FLOAT_TYPES:
                compared.append(f"signbit({column})")
    values = ", ".join(f"{expression} AS wend_c{i}" for i, expression in enumerate(compared))
    # Numbered over copies of the values: a window gives back the zeros of its own partition
    # keys as 0.0 too.
    keys = ", ".join(f"wend_c{i}" for i in range(len(compared)))
    numbered = f"row_number() OVER (PARTITION BY {keys}) AS wend_n"
    same = " AND ".join(f"r.wend_c{i} IS NOT DISTINCT FROM l.wend_c{i}" for i in range(len(compared)))
    listed = ", ".join(_quoted(name) for name in chosen)
    return (f"SELECT {listed} FROM (SELECT *, {numbered} FROM (SELECT {listed}, {values} FROM {left}) wend_l) l"
            f" WHERE NOT EXISTS (SELECT 1 FROM (SELECT {keys}, {numbered} FROM (SELECT {values} FROM {right}) wend_r) r"
            f" WHERE {same} AND r.wend_n = l.wend_n)")


def _chosen(conn: Any, left: str, names: Sequence[str]) -> list[str]:
    """The columns compared: `names`, or every column of `left`."""
    return list(names) or [str(row[0]) for row in conn.execute(f"DESCRIBE SELECT * FROM {left}").fetchall()]


def _quoted(name: str) -> str:
    return quoted("duckdb", "", name)
