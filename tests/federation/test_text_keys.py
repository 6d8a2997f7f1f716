"""A text watermark on a real source keeps exactly the rows past it in byte order, under every text
collation the engine's own catalogue lists: the column's order is read through the catalogue
reader, the condition is the one an incremental build sends, and the rows it keeps are compared
with the rows whose UTF-8 bytes come after the watermark's."""

from __future__ import annotations

import random
import sqlite3
from collections.abc import Callable

import duckdb
import pytest

from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT
from wend.federation.proven import ByteOrder, byte_order
from wend.federation.source_catalogue import read_columns
from wend.federation.text_keys import except_all_by_bytes, past_watermark

SEED = 20261217
# Characters every character set here holds (MariaDB's latin1 is cp1252), with quotes, a
# backslash, blanks below and at the space, letters whose case or accent collations fold.
ALPHABET = ["a", "A", "b", "B", " ", "\t", "é", "É", "€", "z", "ß", "_", "0", "'", "\\", "ä"]
WIDE = ["😀", "İ", "ǅ"]  # beyond cp1252 and the BMP
FIXED = ["B", "a", "B ", "b", "c ", "", "é", "€"]


def _values(wide: bool) -> list[str | None]:
    rng = random.Random(SEED)
    letters = ALPHABET + (WIDE if wide else [])
    drawn = ["".join(rng.choice(letters) for _ in range(rng.randint(0, 3))) for _ in range(40)]
    return [None, *FIXED, *drawn]


def _watermarks(values: list[str | None]) -> list[str]:
    rng = random.Random(SEED + 1)
    return ["B", "é", "", *rng.sample([v for v in values if v], 3)]


def _expected(values: list[str | None], watermark: str, operator: str) -> set[int]:
    # Python orders str by code point, which is the order of the UTF-8 bytes.
    past = (lambda v: v > watermark) if operator == ">" else (lambda v: v >= watermark)
    return {i for i, v in enumerate(values, start=1) if v is not None and past(v)}


def _check(config: dict, table: str, values: list[str | None], run: Callable[[str], tuple],
           aggregate: str, padded: frozenset[str] = frozenset()) -> int:
    """Every text column of the table keeps exactly the rows past each watermark; the number of
    columns checked."""
    adapter_type = config["type"]
    dialect = ADAPTER_TO_SQLGLOT_DIALECT[adapter_type]
    columns = read_columns(config, config.get("schema", ""), table)
    orders = {name: byte_order(dialect, column) for name, column in columns.items() if name != "id"}
    assert orders and {name for name, order in orders.items() if order is ByteOrder.NONE} == set(padded)
    checked = [name for name, order in orders.items() if order is not ByteOrder.NONE]
    for watermark in _watermarks(values):
        for operator in (">", ">="):
            parts = []
            for name in checked:
                quoted = '"' + name + '"' if adapter_type != "mariadb" else f"`{name}`"
                condition = past_watermark(quoted, operator, watermark, adapter_type, dialect, orders[name])
                assert condition is not None
                parts.append(aggregate.format(condition=condition))
            row = run(f"SELECT {', '.join(parts)} FROM {table}")
            expected = _expected(values, watermark, operator)
            for name, kept in zip(checked, row):
                got = {int(i) for i in str(kept).split(",")} if kept else set()
                assert got == expected, f"{name} {operator} {watermark!r}: {sorted(got ^ expected)}"
    return len(checked)


def test_mariadb_every_collation(mariadb_db, mariadb_connect):
    con = mariadb_connect()
    cursor = con.cursor()
    cursor.execute("SELECT FULL_COLLATION_NAME, CHARACTER_SET_NAME"
                   " FROM information_schema.COLLATION_CHARACTER_SET_APPLICABILITY"
                   " WHERE CHARACTER_SET_NAME IN ('utf8mb4', 'utf8mb3', 'latin1', 'ucs2', 'utf16', 'utf32')")
    by_charset: dict[str, list[str]] = {}
    for collation, charset in cursor.fetchall():
        by_charset.setdefault(charset, []).append(collation)
    config = mariadb_db.output()
    checked = 0
    for charset, collations in sorted(by_charset.items()):
        table = f"wm_keys_{charset}"
        values = _values(wide=charset in ("utf8mb4", "utf16", "utf32"))
        columns = ", ".join(f"`{c}` varchar(8) CHARACTER SET {charset} COLLATE {c}" for c in collations)
        cursor.execute(f"DROP TABLE IF EXISTS {table}")
        cursor.execute(f"CREATE TABLE {table} (id int, {columns}) CHARACTER SET utf8mb4")
        marks = ", ".join(["%s"] * (len(collations) + 1))
        cursor.executemany(f"INSERT INTO {table} VALUES ({marks})",
                           [(i, *[v] * len(collations)) for i, v in enumerate(values, start=1)])
        con.commit()

        def run(sql: str) -> tuple:
            cursor.execute(sql)
            return cursor.fetchone()

        try:
            checked += _check(config, table, values, run, "GROUP_CONCAT(CASE WHEN {condition} THEN id END)")
        finally:
            cursor.execute(f"DROP TABLE IF EXISTS {table}")
    assert checked > 300


def test_postgres_every_collation(postgres_db, pg_connect):
    con = pg_connect()
    con.execute("CREATE COLLATION IF NOT EXISTS wm_ci (provider = icu, locale = 'und-u-ks-level2',"
                " deterministic = false)")
    collations = [row[0] for row in con.execute(
        "SELECT collname FROM pg_collation WHERE collencoding IN (-1, pg_char_to_encoding('UTF8'))"
        " AND collprovider <> 'd' ORDER BY collname")]
    values = _values(wide=True)
    columns = ", ".join(f'"{c}" varchar(8) COLLATE "{c}"' for c in collations)
    con.execute("DROP TABLE IF EXISTS wm_keys")
    con.execute(f'CREATE TABLE wm_keys (id int, "default" varchar(8), {columns}, padded char(4))')
    marks = ", ".join(["%s"] * (len(collations) + 3))
    with con.cursor() as cursor:
        cursor.executemany(f"INSERT INTO wm_keys VALUES ({marks})",
                           [(i, *[v] * (len(collations) + 1), None) for i, v in enumerate(values, start=1)])
    try:
        checked = _check(postgres_db.output(), "wm_keys", values, lambda sql: con.execute(sql).fetchone(),
                         "string_agg(CASE WHEN {condition} THEN id::text END, ',')", padded=frozenset({"padded"}))
    finally:
        con.execute("DROP TABLE IF EXISTS wm_keys")
    assert checked > 100


def test_postgres_under_c_in_another_encoding_is_not_in_code_point_order(postgres_db):
    """WIN1252 orders '€' (0x80) before 'é' (0xE9) under C: such a column takes no order on the
    source as it stands, and its watermark is compared as UTF-8 bytes."""
    import psycopg
    import sqlglot

    from wend.federation.proven import fit

    name = f"{postgres_db.database}_w1252"
    server = {"host": postgres_db.host, "port": postgres_db.port, "user": postgres_db.user}
    with psycopg.connect(**server, dbname="postgres", autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE \"{name}\" ENCODING 'WIN1252' LC_COLLATE 'C' LC_CTYPE 'C'"
                      " TEMPLATE template0")
    try:
        values = _values(wide=False)
        config = postgres_db.output(database=name, dbname=name)
        with psycopg.connect(**server, dbname=name, autocommit=True) as con:
            con.execute('CREATE TABLE wm_keys (id int, "default" varchar(8), "c" varchar(8) COLLATE "C")')
            with con.cursor() as cursor:
                cursor.executemany("INSERT INTO wm_keys VALUES (%s, %s, %s)",
                                   [(i, v, v) for i, v in enumerate(values, start=1)])
            checked = _check(config, "wm_keys", values, lambda sql: con.execute(sql).fetchone(),
                             "string_agg(CASE WHEN {condition} THEN id::text END, ',')")
        assert checked == 2
        columns = read_columns(config, "public", "wm_keys")
        for column in ("default", "c"):
            assert fit(sqlglot.parse_one(f'"{column}" > \'é\'', read="duckdb"), "postgres", columns) is None
    finally:
        with psycopg.connect(**server, dbname="postgres", autocommit=True) as admin:
            admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def test_sqlite_every_collation(tmp_path):
    path = tmp_path / "keys.db"
    values = _values(wide=True)
    collations = ["BINARY", "NOCASE", "RTRIM"]
    with sqlite3.connect(path) as con:
        columns = ", ".join(f'"c_{c}" TEXT COLLATE {c}' for c in collations)
        con.execute(f"CREATE TABLE wm_keys (id INTEGER, {columns}, declared VARCHAR(8) COLLATE NOCASE)")
        con.executemany("INSERT INTO wm_keys VALUES (?, ?, ?, ?, ?)",
                        [(i, v, v, v, v) for i, v in enumerate(values, start=1)])
    con = sqlite3.connect(path)
    try:
        checked = _check({"type": "sqlite", "path": str(path), "schema": "main"}, "wm_keys", values,
                         lambda sql: con.execute(sql).fetchone(), "group_concat(CASE WHEN {condition} THEN id END)")
    finally:
        con.close()
    assert checked == len(collations) + 1


@pytest.mark.parametrize("encoding", ["UTF-16le", "UTF-16be"])
def test_sqlite_text_in_utf16_compares_equal_or_not_and_no_more(tmp_path, encoding):
    """UTF-16 bytes order '€' (U+20AC) before 'é' (U+00E9) in little-endian: such text takes
    equality on the source, no order, and its watermark stays in DuckDB."""
    import sqlglot

    from wend.federation.proven import fit

    path = tmp_path / "keys.db"
    with sqlite3.connect(path) as con:
        con.execute(f"PRAGMA encoding = '{encoding}'")
        con.execute("CREATE TABLE wm_keys (id INTEGER, s TEXT, n TEXT COLLATE NOCASE, d DATE)")
        con.execute("INSERT INTO wm_keys VALUES (1, '€', '€', '2024-01-01'), (2, 'é', 'é', '2024-01-02')")
    columns = read_columns({"type": "sqlite", "path": str(path), "schema": "main"}, "main", "wm_keys")
    assert {name: byte_order("sqlite", column) for name, column in columns.items() if name != "id"} == {
        "s": ByteOrder.NONE, "n": ByteOrder.NONE, "d": ByteOrder.NONE}
    fitted = {sql: fit(sqlglot.parse_one(sql, read="duckdb"), "sqlite", columns)
              for sql in ("s > 'é'", "s LIKE 'é%'", "n = 'é'", "s = 'é'", "d > '2024-01-01'")}
    exact = [sql for sql, found in fitted.items() if found is not None and found.exact]
    assert exact == ["s = 'é'", "d > '2024-01-01'"]
    assert fitted["s > 'é'"] is None and fitted["n = 'é'"] is None


def test_duckdb_every_collation(tmp_path):
    path = str(tmp_path / "keys.duckdb")
    values = _values(wide=True)
    with duckdb.connect(path) as con:
        collations = ["", *sorted(row[0] for row in con.execute("PRAGMA collations").fetchall())]
        columns = ", ".join(f'"c_{c}" VARCHAR' + (f' COLLATE "{c}"' if c else "") for c in collations)
        con.execute(f"CREATE TABLE wm_keys (id INTEGER, {columns})")
        con.executemany(f"INSERT INTO wm_keys VALUES ({', '.join(['?'] * (len(collations) + 1))})",
                        [(i, *[v] * len(collations)) for i, v in enumerate(values, start=1)])
    with duckdb.connect(path, read_only=True) as con:  # as the catalogue reader opens it
        checked = _check({"type": "duckdb", "path": path, "schema": "main"}, "wm_keys", values,
                         lambda sql: con.execute(sql).fetchone(),
                         "string_agg(CASE WHEN {condition} THEN id::VARCHAR END, ',')")
    assert checked == len(collations)


# Rows of left and right (text under the collation), and the rows of left that right does not
# hold, each as left holds it (the sign of a zero too); the second column's type.
EXCEPT_ROWS = {
    "case-and-blank": ([("b", 1), ("B ", 1), ("B", 1)], [("B", 1)], [("B ", 1), ("b", 1)], "INTEGER"),
    "as-many-times": ([("a", 1), ("a", 1), ("A", 1)], [("a", 1)], [("A", 1), ("a", 1)], "INTEGER"),
    "null": ([(None, 1), (None, 1)], [(None, 1)], [(None, 1)], "INTEGER"),
    "zero-signs": ([("a", -0.0), ("b", 0.0), ("c", -0.0), ("c", -0.0)], [("a", 0.0), ("c", -0.0)],
                   [("a", -0.0), ("b", 0.0), ("c", -0.0)], "DOUBLE"),
    "zero-in-a-list": ([("a", [-0.0, 1.0]), ("b", [-0.0])], [("b", [-0.0])], [("a", [-0.0, 1.0])], "DOUBLE[]"),
}


@pytest.mark.parametrize("collation", ["", " COLLATE NOCASE", " COLLATE NOACCENT.NOCASE"])
@pytest.mark.parametrize("case", list(EXCEPT_ROWS))
def test_duckdb_rows_are_told_apart_by_their_bytes(case, collation):
    left, right, expected, kind = EXCEPT_ROWS[case]
    con = duckdb.connect()
    for table, rows in (("l", left), ("r", right)):
        con.execute(f"CREATE TABLE {table} (k VARCHAR{collation}, v {kind})")
        con.executemany(f"INSERT INTO {table} VALUES (?, ?)", rows)
    except_all_by_bytes(con, "l", "r", "f")
    assert sorted(map(repr, con.execute("SELECT * FROM f").fetchall())) == sorted(map(repr, expected))
    assert con.execute("SELECT data_type FROM information_schema.columns WHERE table_name = 'f'"
                       " AND column_name = 'k'").fetchall() == [("VARCHAR",)]
