"""What a SQLite column travels as, from its declared type and the values it holds."""

from __future__ import annotations

import sqlite3

import pytest

from wend.extraction.carriage import sqlite
from wend.extraction.carriage.forms import UnfitValues

# (declared type, values as SQL literals, the DuckDB type, or the start of the refusal)
CASES = {
    "integer": ("INTEGER", ["1", "-9223372036854775808"], "BIGINT"),
    "integer-holding-text": ("INTEGER", ["1", "'abc'"], "TEXT"),
    "integer-beside-real-past-2^53": ("INTEGER", ["9007199254740993", "1e19"],
                                      "column 'v' of type INTEGER holds REAL values beside integers past 2^53"),
    "undeclared-numbers": ("", ["1", "1.5"], "DOUBLE"),
    "undeclared-numbers-past-2^53": ("", ["9007199254740993", "1.5"], "DECIMAL"),
    "undeclared-text-beside-numbers": ("", ["'007'", "7"], "TEXT"),
    "all-null": ("", ["NULL"], "TEXT"),
    "boolean": ("BOOLEAN", ["0", "1", "TRUE"], "BOOLEAN"),
    "boolean-all-null": ("BOOLEAN", ["NULL"], "BOOLEAN"),
    "boolean-other-integers": ("BOOLEAN", ["-1", "2"], "BIGINT"),
    "boolean-words": ("BOOLEAN", ["'yes'", "1"], "TEXT"),
    "date": ("DATE", ["'2020-02-29'", "'0001-01-01'"], "DATE"),
    "date-that-does-not-exist": ("DATE", ["'2021-02-29'"], "TEXT"),
    "date-year-0": ("DATE", ["'0000-01-01'"], "TEXT"),
    "date-integer": ("DATE", ["20200102"], "BIGINT"),
    "datetime": ("DATETIME", ["'2020-01-02T03:04'", "'2020-01-02 03:04:05.123456'", "'2020-01-02'"], "TIMESTAMP"),
    "datetime-24-hours": ("DATETIME", ["'2020-01-02 24:00:00'"], "TEXT"),
    "timestamp-with-zone-letter": ("TIMESTAMP", ["'2020-01-02 03:04:05Z'"], "TEXT"),
    "timestamp-nanoseconds": ("TIMESTAMP", ["'2020-01-02 03:04:05.123456789'"], "TEXT"),
    "datetime-integer": ("DATETIME", ["1700000000"], "BIGINT"),
    "json": ("JSON", ["'{\"a\": 1, \"a\": 2}'"], "JSON"),
    "json-not-json": ("JSON", ["'not json'"], "TEXT"),
    "blob": ("BLOB", ["X'00FF'"], "BLOB"),
    "blob-holding-text": ("BLOB", ["'text'"], "TEXT"),
    "blob-beside-text": ("BLOB", ["X'00'", "'t'"], "column 'v' of type BLOB holds BLOB values beside other values"),
    "undeclared-blob-beside-number": ("", ["X'00'", "1"], "column 'v' without a declared type holds BLOB values"),
    "decimal-within-scale": ("DECIMAL(5,2)", ["'1.00'", "2.5", "-999.99", "'12.5'"], "DECIMAL(5,2)"),
    "decimal-more-fraction-digits": ("DECIMAL(5,2)", ["1.005"],
                                     "column 'v' of type DECIMAL(5,2) holds numbers with more digits than"),
    "decimal-more-whole-digits": ("NUMERIC(5,2)", ["1000"], "column 'v' of type NUMERIC(5,2) holds numbers"),
    "decimal-long-text": ("DECIMAL(5,2)", ["'123.456'"], "column 'v' of type DECIMAL(5,2) holds numbers"),
    "decimal-holding-words": ("DECIMAL(5,2)", ["'abc'"], "TEXT"),
    # Without a precision a NUMERIC keeps its integers and REALs as they are.
    "numeric-integers": ("NUMERIC", ["1", "-9223372036854775808"], "BIGINT"),
    "numeric-numbers": ("NUMERIC", ["1", "2.5", "1e300"], "DOUBLE"),
    "numeric-past-2^53": ("NUMERIC", ["9007199254740993", "2.5"], "DECIMAL"),
    "numeric-words": ("NUMERIC", ["'abc'", "1"], "TEXT"),
    "numeric-all-null": ("NUMERIC", ["NULL"], "DECIMAL"),
    "numeric-past-38-digits": ("DECIMAL(40,2)", ["1"], "BIGINT"),
    "real": ("REAL", ["1.5", "2"], "DOUBLE"),
    "text-not-utf8": ("TEXT", ["'é'", "CAST(X'61F062' AS TEXT)"],
                      "column 'v' of type TEXT holds text that is not UTF-8"),
}
# The same in a UTF-16 database, whose text is checked as the UTF-16 it is stored in.
ENCODED = {
    **{f"{encoding}-{name}": (encoding, declared, values, want) for encoding in ("UTF-16le", "UTF-16be")
       for name, (declared, values, want) in {
           "text": ("TEXT", ["'é'", "'Zoë ☃ 😀'", "'abc'"], "TEXT"),
           "json": ("JSON", ["'{\"a\": \"é\"}'"], "JSON"),
           "undeclared-text-beside-numbers": ("", ["'é'", "7"], "TEXT"),
       }.items()},
    "UTF-16le-lone-surrogate": ("UTF-16le", "TEXT", ["'é'", "CAST(X'00D87800' AS TEXT)"],
                                "column 'v' of type TEXT holds text that is not UTF-16le"),
    "UTF-16be-lone-low-surrogate": ("UTF-16be", "JSON", ["CAST(X'DC00' AS TEXT)"],
                                    "column 'v' of type JSON holds text that is not UTF-16be"),
}
ALL_CASES = {**{name: ("UTF-8", *case) for name, case in CASES.items()}, **ENCODED}


@pytest.mark.parametrize("encoding, declared, values, want", ALL_CASES.values(), ids=ALL_CASES.keys())
def test_a_column_travels_as_its_values_allow(encoding, declared, values, want):
    con = sqlite3.connect(":memory:")
    con.execute(f"PRAGMA encoding = '{encoding}'")
    con.execute(f"CREATE TABLE t (v {declared})")
    con.execute(f"INSERT INTO t VALUES {', '.join(f'({value})' for value in values)}")
    if want.startswith("column"):
        with pytest.raises(UnfitValues) as raised:
            sqlite.describe(con, "SELECT v FROM t")
        assert str(raised.value).startswith(want) and "\n" not in str(raised.value)
        return
    [column] = sqlite.describe(con, "SELECT v FROM t")
    assert column.duckdb_type == want
    assert column.numeric == (want == "DECIMAL")


# A table whose column i holds text in one row only: every query reading i as it is gets the
# whole column's type, whatever rows it keeps; an expression over it, its own values' type.
QUERIES = {
    "whole": ("SELECT * FROM t", ["BIGINT", "TEXT"]),
    "narrowed": ('SELECT "id", "i" FROM "main"."t" WHERE "id" IN (1, 2) LIMIT 1', ["BIGINT", "TEXT"]),
    "nothing-kept": ("SELECT * FROM t LIMIT 0", ["BIGINT", "TEXT"]),
    "increment": ('SELECT * FROM (SELECT * FROM "main"."t" WHERE "id" <= 2) wend_increment WHERE "id" > 1',
                  ["BIGINT", "TEXT"]),
    "carried-columns": ('SELECT "i" FROM (SELECT * FROM t WHERE id = 1) AS wend_carried', ["TEXT"]),
    "with-alias": ("WITH x AS (SELECT i AS j FROM t WHERE id = 1) SELECT x.j AS k FROM x", ["TEXT"]),
    "expression": ("SELECT i + 0 AS v FROM t WHERE id = 1", ["BIGINT"]),
    "union": ("SELECT i FROM t WHERE id = 1 UNION ALL SELECT i FROM t WHERE id = 2", ["BIGINT"]),
}


@pytest.mark.parametrize("query, want", QUERIES.values(), ids=QUERIES.keys())
def test_a_table_column_travels_as_the_whole_table_holds(tmp_path, query, want):
    con = sqlite3.connect(tmp_path / "s.sqlite")
    con.execute("CREATE TABLE t (id INTEGER, i INTEGER)")
    con.execute("INSERT INTO t VALUES (1, 5), (2, 10), (3, 'abc')")
    assert [column.duckdb_type for column in sqlite.describe(con, query)] == want


def test_a_table_is_read_once_per_run_until_its_file_is_written(tmp_path, monkeypatch):
    from wend.extraction.carriage import sqlite_values
    from wend.federation.source_catalogue import read_columns

    path = tmp_path / "s.sqlite"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (id INTEGER, i INTEGER)")
    con.execute("INSERT INTO t VALUES (1, 5)")
    con.commit()
    reads = []
    scan = sqlite_values.scan
    monkeypatch.setattr(sqlite_values, "scan", lambda *args: reads.append(args[1]) or scan(*args))
    with sqlite_values.one_read_per_run():
        read_columns({"type": "sqlite", "path": str(path)}, "", "t")
        assert sqlite.describe(con, "SELECT i FROM t WHERE id = 1")[0].duckdb_type == "BIGINT"
        assert len(reads) == 1
        con.execute("INSERT INTO t VALUES (2, 'abc')")
        con.commit()
        assert sqlite.describe(con, "SELECT i FROM t WHERE id = 1")[0].duckdb_type == "TEXT"
        assert len(reads) == 2
    sqlite.describe(con, "SELECT i FROM t")
    assert len(reads) == 3  # outside a run, on every use
