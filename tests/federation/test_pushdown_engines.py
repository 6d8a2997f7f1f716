"""Pushdown never changes a model's result on a real source engine: each model runs in DuckDB once
on a whole copy of its source and once on the rows that its extraction query brings from
PostgreSQL, MariaDB, SQLite or (the moments) a DuckDB file, and both answers must agree. The sources hold text that their
engines compare otherwise than DuckDB: mixed case and trailing blanks (MariaDB's default
collation), an ICU column and a case-insensitive nondeterministic column with a session time
zone of America/New_York (PostgreSQL, and the DuckDB file's reader), a NOCASE column (SQLite),
backslashes, and numbers written as text ('05', '4.9', ' 5'), which DuckDB casts to the type of
the number they meet."""

from __future__ import annotations

import sqlite3
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from datetime import date, datetime

import duckdb
import psycopg
import pymysql
import pytest
import sqlglot

from wend.extraction.ferry import Ferry
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT, optimize_extractions
from wend.federation.source_catalogue import read_columns

CACHE = "src__people"
COLUMNS = "id, name, code, tag, amount, signed_up, born, digits"
# signed_up is in UTC; born a date; digits a text column of numbers.
ROWS = [
    (1, "ACTIVE", "B", "X", 10, "1999-12-31 20:00:00", "1999-12-30", "5"),
    (2, "Active ", "b", "x", 20, "2000-01-01 02:00:00", "2000-01-01", "4.9"),
    (3, "active ", "a", "Y", 30, "2000-01-02 00:00:00", "2000-01-02", "5.0"),
    (4, "active", "Z", "y", 40, "2000-01-02 05:00:00", "2000-01-05", " 5"),
    (5, "Cancelled", "_x", "z", 50, None, None, "05"),
    (6, "cancelled", "-1", None, 60, "2001-06-01 12:00:00", "2001-06-01", "6"),
    (7, "a_b", "é", "Z", None, "2001-06-02 12:00:00", "2001-06-02", "+5"),
    (8, "a\\_b", "Ab", "x", 70, None, None, "5 "),
    (9, "a\\xb", None, "y", 80, None, None, "10"),
    (10, "axb", "ab", None, 85, None, None, None),
    (11, "", "", "", 90, None, None, "7"),
    (12, None, None, None, 95, None, None, "007"),
    (13, "zed", "zz", "z", 99, None, None, "1e1"),
]


@dataclass(frozen=True)
class Statement:
    where: str  # the model's WHERE clause and what follows it
    column: str  # the column of the condition
    reaches: frozenset[str]  # engines whose extraction query carries the condition
    traps: frozenset[str]  # engines where pushing the condition as written changes the result
    limit: int | None = None  # the limit that reaches every engine's query
    ferry: bool = False  # the extraction runs through the Ferry (else through the engine's driver)
    engines: frozenset[str] = frozenset({"postgres", "mariadb", "sqlite"})  # the engines it runs on


ALL = frozenset({"postgres", "mariadb", "sqlite"})
NONE: frozenset[str] = frozenset()
# Text ordered byte for byte: PostgreSQL's database default here (C.UTF-8) and SQLite's BINARY;
# MariaDB's default collation ignores case, and the ICU columns of PostgreSQL compare otherwise.
BYTEWISE = frozenset({"postgres", "sqlite"})
SQLITE = frozenset({"sqlite"})
INSTANTS = frozenset({"postgres", "duckdb"})  # timestamptz, TIMESTAMPTZ
MOMENTS = ALL | {"duckdb"}
STATEMENTS = {
    # A wider collation finds equal every byte-equal value: = and IN go everywhere, as supersets.
    "eq-text": Statement("name = 'active'", "name", ALL, NONE),
    "neq-text": Statement("name <> 'cancelled'", "name", BYTEWISE, frozenset({"mariadb"})),
    "lt-text": Statement("code < 'b'", "code", SQLITE, frozenset({"postgres", "mariadb"})),
    "gte-text": Statement("code >= 'B'", "code", SQLITE, frozenset({"postgres", "mariadb"})),
    "between-text": Statement("code BETWEEN 'B' AND 'a'", "code", SQLITE, frozenset({"postgres", "mariadb"})),
    "in-text": Statement("tag IN ('x', 'y')", "tag", ALL, NONE),
    "not-in-text": Statement("tag NOT IN ('x', 'z')", "tag", NONE, ALL),
    "like-backslash": Statement("name LIKE 'a\\_b'", "name", NONE, frozenset({"postgres", "mariadb"})),
    "like": Statement("name LIKE 'a%'", "name", ALL, NONE),
    # The superset goes, the limit after it stays.
    "limit-after-text-eq": Statement("tag = 'y' LIMIT 1", "tag", ALL, ALL, ferry=True),
    "limit-after-numbers": Statement("amount >= 90 AND NOT amount > 95 LIMIT 5", "amount", ALL, NONE, limit=5),
    # A zoned column (PostgreSQL, DuckDB) takes the moment a day wider, as DuckDB reads it in its
    # own zone, and a zoned moment as its instant. SQLite's text takes the range of the literal's day.
    "timestamp-gt-text": Statement("signed_up > '1999-12-31 15:00:00'", "signed_up", MOMENTS, INSTANTS,
                                   ferry=True, engines=MOMENTS),
    "timestamp-eq-text": Statement("signed_up = '2000-01-02 05:00:00'", "signed_up", MOMENTS, INSTANTS,
                                   engines=MOMENTS),
    "timestamp-zoned": Statement("signed_up < '2000-01-02 00:00:00-05:00' AND signed_up >= '2000-01-01 02:00:00+00'",
                                 "signed_up", INSTANTS, SQLITE, ferry=True, engines=MOMENTS),
    "timestamp-zoned-in": Statement("signed_up IN ('1999-12-31 21:00:00-05', '2001-06-02 12:00:00+00:00')",
                                    "signed_up", INSTANTS, NONE, engines=INSTANTS),
    "timestamp-zoned-neq": Statement("signed_up <> '2000-01-02 05:00:00+00'", "signed_up", INSTANTS, NONE,
                                     engines=INSTANTS),
    "date-between": Statement("born BETWEEN '2000-01-01' AND '2000-01-02'", "born", ALL, NONE),
    "numbers-and-null": Statement("amount > 20 AND amount <> 60 AND amount IN (30, 40, 50, 70) "
                                  "AND name IS NOT NULL", "amount", ALL, NONE),
    # DuckDB casts the text to the number's type: '05', '5.0', ' 5', '+5', '5 ' and '4.9' are 5.
    "number-eq-text-column": Statement("digits = 5", "digits", NONE, ALL),
    "number-neq-text-column": Statement("digits <> 5", "digits", NONE, frozenset({"postgres"})),
    "number-in-text-column-limit": Statement("digits IN (5, 7) LIMIT 3", "digits", NONE, ALL, ferry=True),
    # ... and a text to the column's: '19.6' is the integer 20.
    "numeric-text-number-column": Statement("amount = '19.6'", "amount", NONE, ALL),
}


@dataclass(frozen=True)
class Source:
    config: dict
    schema: str
    fetch: Callable[[str], list[tuple]]  # rows of a query run on the source through its driver
    whole: str  # DuckDB file with the whole table, copied by the Ferry

    @property
    def dialect(self) -> str:
        return ADAPTER_TO_SQLGLOT_DIALECT[self.config["type"]]

    def table(self) -> str:
        return f"{self.schema}.people" if self.schema else "people"


def _pg_source(server, name: str) -> tuple[dict, Callable[[str], list[tuple]]]:
    address = {"host": server.host, "port": server.port, "user": server.user}
    with psycopg.connect(**address, dbname=name, autocommit=True) as con:
        con.execute("CREATE COLLATION ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false)")
        con.execute('CREATE TABLE people (id int, name text, code text COLLATE "en-US-x-icu", tag text COLLATE ci,'
                    " amount int, signed_up timestamptz, born date, digits text)")
        with con.cursor() as cur:
            cur.executemany("INSERT INTO people VALUES (%s, %s, %s, %s, %s, %s::timestamp AT TIME ZONE 'UTC', %s, %s)",
                            ROWS)

    def fetch(query: str) -> list[tuple]:
        with psycopg.connect(**address, dbname=name) as con:
            return con.execute(query).fetchall()

    return server.output(database=name, dbname=name), fetch


def _mariadb_source(server, name: str) -> tuple[dict, Callable[[str], list[tuple]]]:
    def connect():
        return pymysql.connect(host=server.host, port=server.port, user=server.user, password="", database=name,
                               autocommit=True, charset="utf8mb4")

    con = connect()
    with con.cursor() as cur:
        cur.execute("CREATE TABLE people (id int, name varchar(20), code varchar(20), tag varchar(20), amount int,"
                    " signed_up datetime(6), born date, digits varchar(20))")
        cur.executemany("INSERT INTO people VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", ROWS)
    con.close()

    def fetch(query: str) -> list[tuple]:
        con = connect()
        try:
            with con.cursor() as cur:
                cur.execute(query)
                return [tuple(row) for row in cur.fetchall()]
        finally:
            con.close()

    return server.output(database=name, schema=name), fetch


def _sqlite_source(path: str) -> tuple[dict, Callable[[str], list[tuple]]]:
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE people (id INTEGER, name TEXT, code TEXT, tag TEXT COLLATE NOCASE, amount INTEGER,"
                    " signed_up DATETIME, born DATE, digits TEXT)")
        con.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?, ?, ?)", ROWS)
    con.close()

    def fetch(query: str) -> list[tuple]:
        con = sqlite3.connect(path)
        try:
            return con.execute(query).fetchall()
        finally:
            con.close()

    return {"type": "sqlite", "path": path}, fetch


def _duckdb_source(path: str) -> tuple[dict, Callable[[str], list[tuple]]]:
    with duckdb.connect(path) as con:
        con.execute("SET TimeZone = 'UTC'")
        con.execute("CREATE TABLE people (id INTEGER, name VARCHAR, code VARCHAR, tag VARCHAR, amount INTEGER,"
                    " signed_up TIMESTAMPTZ, born DATE, digits VARCHAR)")
        con.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?, ?, ?)", ROWS)

    def fetch(query: str) -> list[tuple]:
        # A reader in another zone than the model's; instants as text with their offset.
        with duckdb.connect(path, read_only=True) as con:
            con.execute("SET TimeZone = 'America/New_York'")
            return con.execute(f"SELECT * REPLACE (CAST(signed_up AS VARCHAR) AS signed_up) FROM ({query})").fetchall()

    return {"type": "duckdb", "path": path}, fetch


@pytest.fixture(scope="module")
def sources(tmp_path_factory, postgres_db, mariadb_db):
    """The table on each engine, with a whole copy of it made by the Ferry. The server databases
    are this module's own, beside the session's, as the time zone is set on the database."""
    name = f"wend_pushdown_{uuid.uuid4().hex[:10]}"
    folder = tmp_path_factory.mktemp("pushdown")
    pg_server = {"host": postgres_db.host, "port": postgres_db.port, "user": postgres_db.user, "dbname": "postgres"}
    with psycopg.connect(**pg_server, autocommit=True) as con:
        con.execute(f'CREATE DATABASE "{name}"')
        con.execute(f"ALTER DATABASE \"{name}\" SET timezone = 'America/New_York'")
    maria = pymysql.connect(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
                            autocommit=True)
    try:
        with maria.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        made = {
            "postgres": (_pg_source(postgres_db, name), "public"),
            "mariadb": (_mariadb_source(mariadb_db, name), name),
            "sqlite": (_sqlite_source(str(folder / "source.sqlite")), ""),
            "duckdb": (_duckdb_source(str(folder / "source.duckdb")), "main"),
        }
        result = {}
        for engine, ((config, fetch), schema) in made.items():
            whole = str(folder / f"{engine}_whole.duckdb")
            source = Source(config, schema, fetch, whole)
            Ferry().extract_to_duckdb(config, whole, f"SELECT * FROM {source.table()}", CACHE)
            result[engine] = source
        yield result
    finally:
        with psycopg.connect(**pg_server, autocommit=True) as con:
            con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        with maria.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        maria.close()


def _plain(value):
    # Let DuckDB read zoned timestamps from their text (fetching them back would need pytz).
    return value.isoformat() if isinstance(value, (datetime, date)) else value


def _extract(source: Source, query: str, path: str, through_ferry: bool) -> None:
    """Fill the model database's copy of the source with the rows of `query`."""
    if through_ferry:
        Ferry().extract_to_duckdb(source.config, path, query, CACHE)
        return
    rows = [tuple(_plain(value) for value in row) for row in source.fetch(query)]
    with duckdb.connect(path) as con:
        con.execute(f"ATTACH '{source.whole}' AS whole (READ_ONLY)")
        con.execute(f"CREATE TABLE {CACHE} AS SELECT * FROM whole.{CACHE} LIMIT 0")
        if rows:
            con.executemany(f"INSERT INTO {CACHE} VALUES ({', '.join('?' * len(rows[0]))})", rows)


def _model(path: str, sql: str) -> list[tuple]:
    with duckdb.connect(path, read_only=True) as con:
        return sorted(con.execute(sql).fetchall())


CASES = [(engine, case) for case in STATEMENTS for engine in sorted(STATEMENTS[case].engines)]


@pytest.mark.parametrize("engine, case", CASES, ids=[f"{engine}-{case}" for engine, case in CASES])
def test_pushdown_never_changes_the_result_on_the_source_engine(engine, case, sources, tmp_path):
    source, statement = sources[engine], STATEMENTS[case]
    sql = f"SELECT id FROM {CACHE} WHERE {statement.where}"
    record = optimize_extractions(sql, {CACHE: CACHE})[CACHE]
    query = record.build_query(source.schema, "people", source.dialect,
                               read_columns(source.config, source.schema, "people"))

    whole = _model(source.whole, sql)
    assert whole, "the statement keeps no row, so it proves nothing"
    _extract(source, query, str(tmp_path / "pushed.duckdb"), statement.ferry)
    assert _model(str(tmp_path / "pushed.duckdb"), sql) == whole

    where = query.partition(" WHERE ")[2]
    assert (statement.column in where) == (engine in statement.reaches), query
    assert (f"LIMIT {statement.limit}" in query) if statement.limit else "LIMIT" not in query

    # The data is a real trap: the condition pushed as written changes the answer on that engine,
    # or the engine refuses what DuckDB answers.
    verbatim = f"SELECT * FROM {source.table()} WHERE {' AND '.join(record.predicates)}"
    verbatim += f" LIMIT {record.limit}" if record.limit is not None else ""
    careless = sqlglot.transpile(verbatim, read="duckdb", write=source.dialect)[0]
    try:
        _extract(source, careless, str(tmp_path / "careless.duckdb"), False)
    except (psycopg.Error, pymysql.Error, sqlite3.Error, duckdb.Error):
        changed = True
    else:
        changed = _model(str(tmp_path / "careless.duckdb"), sql) != whole
    assert changed == (engine in statement.traps)
