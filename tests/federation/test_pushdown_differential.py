"""Pushdown never changes a model's result: seeded random WHERE clauses, and the named cases beside
them, each built the crucible's way (the extraction query that the optimizer gives for the
source's catalogue, moved by the Ferry into DuckDB, the model run there) and compared with the
model run in DuckDB over a whole copy of the same awkward table, on PostgreSQL, MariaDB, SQLite
and a DuckDB file. Text comes in a binary, the engine's default, a case-insensitive and a
blank-padded column; PostgreSQL's session time zone is Asia/Kolkata and DuckDB's
America/St_Johns, so a moment read without a zone differs on each side."""

from __future__ import annotations

import random
import sqlite3
import uuid
from collections import Counter
from dataclasses import dataclass
from datetime import date, datetime, timezone
from decimal import Decimal

import duckdb
import psycopg
import pymysql
import pytest
import sqlglot

from wend.extraction.ferry import Ferry
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT, optimize_extractions
from wend.federation.source_catalogue import read_columns

SEED = 20261217
CONDITIONS_PER_ENGINE = 300
CACHE = "src__awkward"
TABLE = "awkward"
ENGINES = ("postgres", "mariadb", "sqlite", "duckdb")

# id, i, big, f, d, dt, ts, k (binary collation), kc (the engine's default text), b, ft, ns,
# kci (case-insensitive collation), kp (blank-padded or trailing blanks dropped), tz (instants)
_I = [0, 5, -5, 4, 2147483647, -2147483648, 1, None, 7]
_BIG = [9007199254740993, 9007199254740992, 999999999999999999, 1000000000000000000, -9223372036854775808,
        9223372036854775807, 0, None, 5, -1, 42]
_F = [9007199254740992.0, 0.1, 0.30000000000000004, 1e-300, -1.5, 0.0, None, 5.0, 4.9, 1e300]
_D = [Decimal("1.00"), Decimal("10.10"), Decimal("2.50"), Decimal("-0.01"), Decimal("99999999.99"),
      Decimal("0.10"), None, Decimal("5.00")]
_DT = [date(2000, 1, 1), date(1999, 12, 31), date(2000, 2, 29), None, date(2000, 1, 2), date(9999, 12, 31),
       date(1970, 1, 1)]
_TS = [datetime(2000, 1, 2, 5), datetime(2000, 1, 2, 5, 0, 0, 500000), datetime(1999, 12, 31, 23, 59, 59, 999999),
       datetime(2000, 1, 1), None, datetime(2000, 1, 2)]
_K = ["abc", "Abc", "ABC", "é", "e", "É", "a_b", "a%b", "", "a ", "4.9", "05", "true", "1", None, "Äb", "z",
      "2000-01-01", "a\\b", "\U0001F600", "ab", "abc ", "ß", "ss", "a\u0301"]
_B = [True, False, None]
_FT = ["true", "false", "TRUE", "f", "t", None, "FALSE"]  # text that DuckDB reads as booleans
_NS = ["4.9", "05", "5", " 5", "-0", "7.5", None, "10"]  # text that DuckDB reads as numbers
_UTC = timezone.utc
_TZ = [datetime(2000, 1, 1, tzinfo=_UTC), datetime(2000, 1, 1, 5, 30, tzinfo=_UTC), None,
       datetime(1999, 12, 31, 23, tzinfo=_UTC), datetime(2000, 1, 2, tzinfo=_UTC),
       datetime(2000, 1, 1, 12, 0, 0, 500000, tzinfo=_UTC), datetime(1999, 12, 31, 18, 29, 59, tzinfo=_UTC)]
ZONE_PG, ZONE_DUCKDB = "Asia/Kolkata", "America/St_Johns"
ROWS = [
    (n, _I[n % len(_I)], _BIG[n % len(_BIG)], _F[n % len(_F)], _D[n % len(_D)], _DT[n % len(_DT)],
     _TS[n % len(_TS)], _K[n % len(_K)], _K[(n * 7 + 3) % len(_K)], _B[n % len(_B)], _FT[n % len(_FT)],
     _NS[n % len(_NS)], _K[(n * 11 + 4) % len(_K)], _K[(n * 3 + 2) % len(_K)], _TZ[n % len(_TZ)])
    for n in range(len(_K))
]
COLUMNS = ("i", "big", "f", "d", "dt", "ts", "k", "kc", "b", "ft", "ns", "kci", "kp", "tz")
DDL = {
    "postgres": "CREATE TABLE awkward (id int, i int, big bigint, f double precision, d numeric(10,2), dt date,"
                ' ts timestamp(6), k text COLLATE "C", kc text COLLATE "en-US-x-icu", b boolean,'
                " ft text, ns text, kci text COLLATE ci, kp char(10), tz timestamptz)",
    "mariadb": "CREATE TABLE awkward (id int, i int, big bigint, f double, d decimal(10,2), dt date,"
               " ts datetime(6), k varchar(20) COLLATE utf8mb4_nopad_bin, kc varchar(20), b boolean,"
               " ft varchar(20), ns varchar(20), kci varchar(20) COLLATE utf8mb4_unicode_ci, kp char(10),"
               " tz timestamp(6) NULL)",
    "sqlite": "CREATE TABLE awkward (id INTEGER, i INTEGER, big INTEGER, f REAL, d NUMERIC(10,2), dt DATE,"
              " ts DATETIME, k TEXT, kc TEXT COLLATE NOCASE, b BOOLEAN,"
              " ft TEXT, ns TEXT, kci TEXT COLLATE RTRIM, kp TEXT COLLATE NOCASE, tz TEXT)",
    "duckdb": "CREATE TABLE awkward (id INTEGER, i INTEGER, big BIGINT, f DOUBLE, d DECIMAL(10,2), dt DATE,"
              " ts TIMESTAMP, k VARCHAR, kc VARCHAR, b BOOLEAN,"
              " ft VARCHAR, ns VARCHAR, kci VARCHAR COLLATE NOCASE, kp VARCHAR COLLATE NOACCENT,"
              " tz TIMESTAMPTZ)",
}

# Literals of every type family, the awkward ones from the named cases among them.
LITERALS = [
    "0", "5", "-5", "4", "2147483647", "9007199254740993", "999999999999999999", "1e18", "5.000000000000000001",
    "4.9999999999999999e0", "0.1", "0.10", "2.5", "10.1", "0.1000000000000000055511151231257828", "1e-300",
    "1e400", "-0.01", "'abc'", "'ABC'", "'é'", "''", "'a '", "'4.9'", "'05'", "'true'", "'2000-01-01'",
    "'2000-01-02 05:00:00'", "'2000-01-02 05:00:00.5'", "'1999-12-31'", "'a\\b'", "TRUE", "FALSE", "NULL",
    "'2000-01-01 05:30:00+05:30'", "'\U0001F600'", "'abc '", "4.9",
]
# Literals of each column's own family, which the generator takes most of the time.
OWN = {
    "i": ["0", "5", "-5", "2147483647", "-2147483648", "1"],
    "big": ["9007199254740993", "999999999999999999", "-9223372036854775808", "0", "42"],
    "f": ["0.1", "1e-300", "5", "-1.5", "4.9", "1e300", "0.30000000000000004", "9007199254740993"],
    "d": ["2.50", "0.1", "10.10", "-0.01", "99999999.99", "5"],
    "dt": ["'2000-01-01'", "'1999-12-31'", "'2000-02-29'", "'9999-12-31'"],
    "ts": ["'2000-01-02 05:00:00'", "'2000-01-02 05:00:00.5'", "'1999-12-31 23:59:59.999999'", "'2000-01-01'"],
    "k": ["'abc'", "'Abc'", "'é'", "''", "'a '", "'a_b'", "'Äb'", "'z'"],
    "kc": ["'abc'", "'ABC'", "'e'", "'É'", "''", "'abc '", "'\U0001F600'", "'ss'"],
    "kci": ["'abc'", "'ABC'", "'é'", "'a '", "'ß'", "'\U0001F600'", "'a\u0301'"],
    "kp": ["'abc'", "'abc '", "'a '", "'ab'", "'É'", "''"],
    "tz": ["'2000-01-01'", "'2000-01-01 05:30:00+05:30'", "'2000-01-01 00:00:00+00'", "'1999-12-31 23:00:00-01'",
           "'2000-01-02 00:00:00'", "'2000-01-01 12:00:00.5+00:00'", "'1999-12-31 23:59:59'"],
    "b": ["TRUE", "FALSE", "1", "0"],
    "ft": ["'true'", "'f'", "TRUE", "FALSE"],
    "ns": ["'05'", "'4.9'", "'5'", "5", "'10'"],
}
PATTERNS = ["'a%'", "'A%'", "'%b'", "'_bc'", "'é%'", "'a\\_b'", "'%'", "'ab%'", "'a_%'", "'abc'", "'a %'",
            "'\U0001F600%'", "'ß%'", "'2000%'"]
BOOLEANS = ("b", "ft")

# The named cases: (where clause, engines whose query carries all of it as written, the limit
# included; engines whose query carries it rewritten: a superset, an instant, a range, brackets).
_ALL = frozenset(ENGINES)
_SERVERS = frozenset({"postgres", "mariadb", "duckdb"})
_NONE: frozenset[str] = frozenset()
_DUCKDB = frozenset({"duckdb"})
_PG = frozenset({"postgres"})
_SQLITE = frozenset({"sqlite"})
_BOOLEANS = frozenset({"postgres", "duckdb"})  # a boolean type; MariaDB and SQLite keep 0 and 1
_NUMBERED = frozenset({"mariadb", "sqlite"})
_INSTANTS = frozenset({"postgres", "duckdb"})  # timestamptz, TIMESTAMPTZ
NAMED = {
    "not-like-case": ("k NOT LIKE 'A%'", _SERVERS, _SQLITE),
    "text-eq-true": ("ft = true", _NONE),
    "text-is-true": ("ft IS TRUE", _NONE),
    "text-in-true": ("ft IN (true)", _NONE),
    "text-neq-false": ("ft <> false", _NONE),
    "date-eq-timestamp": ("dt = ts", _NONE),
    "integer-eq-text": ("i = ns", _NONE),
    "bigint-eq-double": ("big = f", _NONE),
    "bigint-ge-double-literal": ("big >= 1e18", _NONE),
    "double-lt-long-decimal": ("f < 0.1000000000000000055511151231257828", _NONE),
    "integer-lt-long-decimal": ("i < 5.000000000000000001", _NONE),
    "integer-le-double-literal": ("i <= 4.9999999999999999e0", _NONE),
    "double-le-tiny": ("f <= 1e-300", _BOOLEANS),
    # MariaDB's boolean is a tinyint, and arrives as one; SQLite's holds 0 and 1 here.
    "boolean-gt-number": ("b > 0", _NUMBERED),
    "boolean-eq-integer": ("b = i", _NUMBERED),
    "integer-eq-true": ("i = true", _NONE),
    "double-gt-huge": ("NOT f > 1e400", _NONE),
    # The pushdown that matters for speed.
    "integer-eq": ("i = 5", _ALL),
    "integer-range": ("big BETWEEN -1 AND 9007199254740993 AND i >= -5", _ALL),
    "integer-in-not-in": ("i IN (0, 5, 7) AND NOT big IN (5)", _ALL),
    "integer-columns": ("i < big", _ALL),
    "decimal-range": ("d >= 2.50 AND d < 99999999.99", _SERVERS),
    "decimal-in": ("d IN (0.1, 10.10, 5)", _SERVERS),
    "date-range": ("dt BETWEEN '1999-12-31' AND '2000-01-02'", _ALL),  # SQLite: ISO days as text
    "timestamp-range": ("ts > '2000-01-02 05:00:00' OR ts <= '2000-01-01'", _NONE, _ALL),
    "timestamp-lt": ("ts < '2000-01-02 05:00:00.5'", _SERVERS, _SQLITE),  # SQLite: by the day, in text
    "text-eq": ("k = 'abc'", _ALL),
    "text-range": ("k >= 'Abc' AND k < 'é'", _ALL),
    "text-in": ("k IN ('a ', '', 'É')", _ALL),
    "null-test": ("kc IS NULL", _ALL),
    "not-null-and-not": ("k IS NOT NULL AND NOT i > 4", _ALL),
    "linguistic-order": ("kc > 'abc'", _DUCKDB),
    "limit-pushed": ("i > 0 LIMIT 3", _ALL),
    "limit-held": ("kc > 'abc' AND i > 0 LIMIT 3", _DUCKDB),
    # Text under the default, a case-insensitive and a blank-padding collation: = and IN as
    # written, a superset (PostgreSQL's default here is a deterministic ICU collation: exact).
    "default-collation-eq": ("kc = 'abc'", _ALL),
    "default-collation-in": ("kc IN ('abc', '\U0001F600')", _ALL),
    "insensitive-eq": ("kci = 'abc'", _ALL),
    "insensitive-in": ("kci IN ('ABC', 'é', 'a ')", _ALL),
    "padded-in": ("kp IN ('ab', 'ab        ')", _ALL),  # PostgreSQL's copy keeps char(10)'s blanks
    "insensitive-limit-held": ("kci = 'abc' LIMIT 1", _NONE, _ALL),
    "insensitive-neq-held": ("kci <> 'abc'", _NONE),
    "insensitive-not-held": ("NOT kci IN ('abc')", _NONE),
    # Instants (timestamptz, TIMESTAMPTZ): a literal with its offset as that instant, one without
    # it a day wider (SQLite keeps them as text, compared as text on both sides).
    "instant-zoneless-range": ("tz >= '2000-01-01'", _SQLITE, _INSTANTS),
    "instant-zoneless-in": ("tz IN ('2000-01-01 02:00:00', '2000-01-01 05:30:00')", _SQLITE, _INSTANTS),
    "instant-zoned-range": ("tz < '2000-01-01 05:30:00+05:30' LIMIT 2", _SQLITE, _INSTANTS),
    "instant-zoned-not": ("NOT tz BETWEEN '1999-12-31 23:00:00-01' AND '2000-01-02 00:00:00+00'", _SQLITE,
                          _INSTANTS),
    "instant-in-zoned-and-not": ("tz IN ('2000-01-01 05:30:00+05:30', '1999-12-31 23:00:00')", _SQLITE,
                                 _INSTANTS),
    "instant-columns": ("tz <= tz", _SQLITE | _INSTANTS),
    "instant-zoneless-neq-held": ("tz <> '2000-01-01 00:00:00'", _SQLITE),
    # Booleans in each engine's own spelling.
    "boolean-eq-true": ("b = true", _BOOLEANS, _NUMBERED),
    "boolean-is-false": ("b IS FALSE", _BOOLEANS, _NUMBERED),
    "boolean-bare": ("b", _BOOLEANS, _NUMBERED),
    "boolean-not": ("NOT b", _BOOLEANS, _NUMBERED),
    "boolean-is-not-true": ("b IS NOT TRUE", _BOOLEANS, _NUMBERED),
    # ORs and nested AND/OR, bracketed.
    "or-of-ranges": ("i <= 0 OR i > 5", _NONE, _ALL),
    "or-with-held-and-part": ("(i = 5 AND ft = true) OR big = 0", _NONE, _ALL),
    "or-with-held-branch": ("i = 5 OR kci < 'b'", _NONE),
    "not-over-or": ("NOT (i = 5 OR big > 0)", _ALL),
    # LIKE: by characters under a bytewise collation (SQLite: its prefix's range), as written where
    # the engine's LIKE matches more.
    "like-prefix": ("k LIKE 'ab%'", _SERVERS, _SQLITE),
    "like-prefix-default-collation": ("kc LIKE 'a%'", _ALL),
    "like-inner-wildcard": ("k LIKE 'a_%'", _SERVERS, _SQLITE),
    "float-range": ("f > 0.1 AND f <= 1e300", _BOOLEANS),
}


@dataclass(frozen=True)
class Source:
    engine: str
    config: dict
    schema: str
    whole: str  # DuckDB file holding the whole table, copied by the Ferry

    @property
    def dialect(self) -> str:
        return ADAPTER_TO_SQLGLOT_DIALECT[self.config["type"]]


def _server_rows(engine: str) -> list[tuple]:
    # SQLite keeps whole numbers in its decimal column: the scale of others is not this test's affair.
    return [tuple(int(v) if engine == "sqlite" and isinstance(v, Decimal) else v for v in row) for row in ROWS]


def _naive(value):
    """An instant as its UTC wall time, for the columns that keep no zone."""
    return value.astimezone(_UTC).replace(tzinfo=None) if isinstance(value, datetime) and value.tzinfo else value


def _stored(engine: str, row: tuple) -> tuple:
    """A row as the engine is handed it: SQLite's moments as text, instants without a zone where
    the column keeps none, DuckDB's instants as text with their offset."""
    values = list(row)
    if engine in ("mariadb", "sqlite"):
        values = [_naive(v) for v in values]
    if engine == "duckdb" and values[-1] is not None:
        values[-1] = values[-1].isoformat(" ")
    if engine == "sqlite":
        values = [v.isoformat(" ") if isinstance(v, datetime) else v.isoformat() if isinstance(v, date) else v
                  for v in values]
    return tuple(values)


def _fill(engine: str, execute, executemany, marks: str) -> None:
    execute(DDL[engine])
    rows = [_stored(engine, row) for row in _server_rows(engine)]
    executemany(f"INSERT INTO awkward VALUES ({', '.join([marks] * len(ROWS[0]))})", rows)


@pytest.fixture(scope="module")
def sources(tmp_path_factory, postgres_db, mariadb_db):
    """The table on each engine; PostgreSQL's in a database of this module's own, whose sessions
    read moments in a time zone other than UTC."""
    folder = tmp_path_factory.mktemp("differential")
    schema = f"wend_diff_{uuid.uuid4().hex[:10]}"
    server = {"host": postgres_db.host, "port": postgres_db.port, "user": postgres_db.user, "dbname": "postgres"}
    pg = {**server, "dbname": schema}
    maria = {"host": mariadb_db.host, "port": mariadb_db.port, "user": mariadb_db.user, "password": "",
             "database": mariadb_db.database, "autocommit": True, "charset": "utf8mb4"}
    with psycopg.connect(**server, autocommit=True) as con:
        con.execute(f'CREATE DATABASE "{schema}"')
        con.execute(f"ALTER DATABASE \"{schema}\" SET timezone = '{ZONE_PG}'")
    with psycopg.connect(**pg, autocommit=True) as con:
        con.execute(f'CREATE SCHEMA "{schema}"')
        con.execute(f'SET search_path TO "{schema}"')
        con.execute("CREATE COLLATION ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false)")
        with con.cursor() as cur:
            _fill("postgres", cur.execute, cur.executemany, "%s")
    con = pymysql.connect(**maria)
    with con.cursor() as cur:
        _fill("mariadb", cur.execute, cur.executemany, "%s")
    con.close()
    sqlite_path = str(folder / "source.sqlite")
    with sqlite3.connect(sqlite_path) as con:
        _fill("sqlite", con.execute, con.executemany, "?")
    con.close()
    duck_path = str(folder / "source.duckdb")
    with duckdb.connect(duck_path) as con:
        _fill("duckdb", con.execute, con.executemany, "?")
    made = {
        "postgres": Source("postgres", postgres_db.output(database=schema, dbname=schema, schema=schema), schema, ""),
        "mariadb": Source("mariadb", mariadb_db.output(), mariadb_db.database, ""),
        "sqlite": Source("sqlite", {"type": "sqlite", "path": sqlite_path}, "", ""),
        "duckdb": Source("duckdb", {"type": "duckdb", "path": duck_path}, "main", ""),
    }
    try:
        result = {}
        for engine, source in made.items():
            whole = str(folder / f"{engine}_whole.duckdb")
            relation = f"{source.schema}.{TABLE}" if source.schema else TABLE
            Ferry().extract_to_duckdb(source.config, whole, f"SELECT * FROM {relation}", CACHE)
            result[engine] = Source(engine, source.config, source.schema, whole)
        yield result
    finally:
        with psycopg.connect(**server, autocommit=True) as con:
            con.execute(f'DROP DATABASE IF EXISTS "{schema}" WITH (FORCE)')
        con = pymysql.connect(**maria)
        with con.cursor() as cur:
            cur.execute("DROP TABLE IF EXISTS awkward")
        con.close()


# ---------------------------------------------------------------------------------------------
# Generated conditions


def _literal(rng: random.Random, column: str) -> str:
    return rng.choice(OWN[column] if rng.random() < 0.7 else LITERALS)


def _atom(rng: random.Random) -> str:
    column = rng.choice(COLUMNS)
    kind = rng.random()
    if kind < 0.04:
        return f"{rng.choice(['', 'NOT '])}{rng.choice(BOOLEANS)}"
    if kind < 0.4:
        return f"{column} {rng.choice(['=', '<>', '<', '<=', '>', '>='])} {_literal(rng, column)}"
    if kind < 0.5:
        return f"{column} {rng.choice(['=', '<>', '<', '>='])} {rng.choice(COLUMNS)}"
    if kind < 0.6:
        return f"{column} {rng.choice(['LIKE', 'NOT LIKE', 'ILIKE'])} {rng.choice(PATTERNS)}"
    if kind < 0.72:
        values = ", ".join(_literal(rng, column) for _ in range(rng.randint(1, 3)))
        return f"{column} {rng.choice(['IN', 'NOT IN'])} ({values})"
    if kind < 0.84:
        low, high = sorted((_literal(rng, column), _literal(rng, column)))
        return f"{column} {rng.choice(['BETWEEN', 'NOT BETWEEN'])} {low} AND {high}"
    return f"{column} IS {rng.choice(['', 'NOT '])}{rng.choice(['NULL', 'TRUE', 'FALSE'])}"


def _condition(rng: random.Random, depth: int = 0) -> str:
    kind = rng.random()
    if depth >= 2 or kind < 0.65:
        return _atom(rng)
    if kind < 0.7:
        return f"NOT ({_condition(rng, depth + 1)})"
    joiner = rng.choice(["AND", "OR"])
    return f"({_condition(rng, depth + 1)} {joiner} {_condition(rng, depth + 1)})"


def _generated(engine: str) -> list[str]:
    rng = random.Random(f"{SEED}-{engine}")
    clauses = []
    for _ in range(CONDITIONS_PER_ENGINE):
        parts = [_condition(rng) for _ in range(rng.randint(1, 3))]
        limit = f" LIMIT {rng.randint(0, 4)}" if rng.random() < 0.25 else ""
        clauses.append(" AND ".join(parts) + limit)
    return clauses


# ---------------------------------------------------------------------------------------------
# One case


def _rows(path: str, sql: str) -> Counter:
    with duckdb.connect(path, read_only=True) as con:
        con.execute(f"SET TimeZone = '{ZONE_DUCKDB}'")
        # Instants as their text: fetching them as values would need pytz.
        return Counter(con.execute(f"SELECT * REPLACE (CAST(tz AS VARCHAR) AS tz) FROM ({sql})").fetchall())


def _split_limit(where: str) -> tuple[str, int | None]:
    head, marker, count = where.rpartition(" LIMIT ")
    return (head, int(count)) if marker else (where, None)


def _compare(source: Source, where: str, catalogue: dict, folder, pushed_queries: dict) -> tuple[str | None, bool]:
    """A failure's description (None when the results agree), and whether the query carries a condition."""
    condition, limit = _split_limit(where)
    sql = f"SELECT * FROM {CACHE} WHERE {where}"
    try:
        everything = _rows(source.whole, f"SELECT * FROM {CACHE} WHERE {condition}")
    except duckdb.Error:
        return None, False  # not a valid model
    record = optimize_extractions(sql, {CACHE: CACHE})[CACHE]
    relation_schema = source.schema
    query = record.build_query(relation_schema, TABLE, source.dialect, catalogue)
    narrowed = " WHERE " in query or " LIMIT " in query
    if not narrowed:
        return None, False  # the whole table, as the reference
    path = pushed_queries.get(query)
    try:
        if path is None:
            path = str(folder / f"pushed_{len(pushed_queries)}.duckdb")
            Ferry().extract_to_duckdb(source.config, path, query, CACHE)
            pushed_queries[query] = path
        got = _rows(path, sql)
    except Exception as exc:  # the source refused what DuckDB answers
        return f"{source.engine}: WHERE {where}\n  pushed: {query}\n  failed: {str(exc).splitlines()[0]}", True
    if limit is None:
        agrees = got == everything
    else:
        agrees = not (got - everything) and sum(got.values()) == min(limit, sum(everything.values()))
    if agrees:
        return None, " WHERE " in query
    return (f"{source.engine}: WHERE {where}\n  pushed: {query}\n  expected {sorted(everything.elements())}"
            f"\n  got {sorted(got.elements())}"), " WHERE " in query


@pytest.mark.parametrize("engine", ENGINES)
def test_generated_conditions_keep_the_result(engine, sources, tmp_path):
    source = sources[engine]
    catalogue = read_columns(source.config, source.schema, TABLE)
    assert engine == "duckdb" or catalogue, "the catalogue was not read"
    pushed_queries: dict[str, str] = {}
    failures, carried = [], 0
    for where in _generated(engine):
        failure, pushed = _compare(source, where, catalogue, tmp_path, pushed_queries)
        carried += pushed
        if failure:
            failures.append(failure)
    assert not failures, f"{len(failures)} conditions change the result:\n" + "\n".join(failures)
    assert carried >= 40, "too few conditions reached the source to prove anything"


NAMED_CASES = [(engine, name) for name in NAMED for engine in ENGINES]


@pytest.mark.parametrize("engine, name", NAMED_CASES, ids=[f"{engine}-{name}" for engine, name in NAMED_CASES])
def test_named_conditions(engine, name, sources, tmp_path):
    source = sources[engine]
    where, reaches, rewritten = (*NAMED[name], _NONE)[:3]
    catalogue = read_columns(source.config, source.schema, TABLE)
    with duckdb.connect(source.whole, read_only=True) as con:
        con.execute(f"SET TimeZone = '{ZONE_DUCKDB}'")
        assert con.execute(f"SELECT count(*) FROM {CACHE} WHERE {_split_limit(where)[0]}").fetchone()[0] > 0, \
            "the condition keeps no row, so it proves nothing"
    failure, _ = _compare(source, where, catalogue, tmp_path, {})
    assert failure is None, failure
    record = optimize_extractions(f"SELECT * FROM {CACHE} WHERE {where}", {CACHE: CACHE})[CACHE]
    query = record.build_query(source.schema, TABLE, source.dialect, catalogue)
    if not record.predicates:
        assert engine not in reaches | rewritten, query
        return
    relation = f"{source.schema}.{TABLE}" if source.schema else TABLE
    every = f"SELECT * FROM {relation} WHERE {' AND '.join(record.predicates)}"
    every += f" LIMIT {record.limit}" if record.limit is not None else ""
    if source.dialect != "duckdb":
        every = sqlglot.transpile(every, read="duckdb", write=source.dialect)[0]
    if engine in reaches:
        assert query == every
    elif engine in rewritten:
        assert query != every and " WHERE " in query, query
    else:
        assert query != every, query
        assert len(record.predicates) > 1 or " WHERE " not in query, query


# ---------------------------------------------------------------------------------------------
# SQLite columns holding values of other storage classes than they are declared: each column's
# type comes from every value of the table, so a condition that goes to SQLite and keeps or drops
# the odd values changes neither the model's rows nor the extracted table's types.

MIXED_TABLE, MIXED_CACHE = "mixed", "sq__mixed"
MIXED_DDL = ("CREATE TABLE mixed (id INTEGER, i INTEGER, b BOOLEAN, flag BOOLEAN, dt DATE, n NUMERIC(5,2),"
             " k TEXT, big INTEGER, r REAL)")
MIXED_ROWS = [
    (1, 5, 0, 1, "2000-01-01", 1.5, "a", 1, 1.5),
    (2, 10, 1, 0, "2000-01-02", 2, "b", 2, 2.5),
    (3, "abc", 2, "true", 20000103, "x", 7, 9007199254740993, 3.5),
    (4, 7.5, None, None, None, None, None, None, None),
]
# (where clause, whether a condition reaches SQLite)
MIXED = {
    "odd-rows-dropped": ("id IN (1, 2)", True),
    "odd-rows-dropped-held": ("id + 0 IN (1, 2)", False),
    "text-order-odd-dropped": ("id IN (1, 2) AND i < '7'", True),
    "text-order-held": ("id + 0 IN (1, 2) AND i < '7'", False),
    "odd-row-kept": ("id = 3", True),
    "odd-values-kept": ("id >= 2 AND k IS NOT NULL", True),
    "integers-only-kept": ("id < 3 AND big < 100", True),
    "boolean-odd-dropped": ("id < 3 AND flag = 'true'", True),
    "limit": ("id <= 2 LIMIT 1", True),
}


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mixed")
    path = str(folder / "mixed.sqlite")
    with sqlite3.connect(path) as con:
        con.execute(MIXED_DDL)
        con.executemany(f"INSERT INTO mixed VALUES ({', '.join('?' * len(MIXED_ROWS[0]))})", MIXED_ROWS)
    con.close()
    config = {"type": "sqlite", "path": path}
    whole = str(folder / "whole.duckdb")
    Ferry().extract_to_duckdb(config, whole, f"SELECT * FROM {MIXED_TABLE}", MIXED_CACHE)
    return config, whole


def _mixed_rows(path: str, sql: str) -> Counter:
    with duckdb.connect(path, read_only=True) as con:
        return Counter(con.execute(sql).fetchall())


def _types(path: str) -> list[tuple]:
    with duckdb.connect(path, read_only=True) as con:
        return con.execute(f"SELECT column_name, data_type FROM information_schema.columns"
                           f" WHERE table_name = '{MIXED_CACHE}' ORDER BY ordinal_position").fetchall()


@pytest.mark.parametrize("where, pushed", MIXED.values(), ids=MIXED.keys())
def test_mixed_storage_classes_keep_rows_and_types(mixed, where, pushed, tmp_path):
    config, whole = mixed
    condition, limit = _split_limit(where)
    model = f"SELECT * FROM {MIXED_CACHE} WHERE {where}"
    record = optimize_extractions(model, {MIXED_CACHE: MIXED_CACHE})[MIXED_CACHE]
    query = record.build_query("", MIXED_TABLE, "sqlite", read_columns(config, "", MIXED_TABLE))
    assert (" WHERE " in query) == pushed, query
    path = str(tmp_path / "pushed.duckdb")
    Ferry().extract_to_duckdb(config, path, query, MIXED_CACHE)
    assert _types(path) == _types(whole)
    everything = _mixed_rows(whole, f"SELECT * FROM {MIXED_CACHE} WHERE {condition}")
    got = _mixed_rows(path, model)
    if limit is None:
        assert got == everything
    else:
        assert not got - everything and sum(got.values()) == min(limit, sum(everything.values()))


def test_mixed_storage_classes_keep_their_types_when_nothing_arrives(mixed, tmp_path):
    from wend.tasks import target_ddl

    config, whole = mixed
    model = f"SELECT * FROM {MIXED_CACHE} WHERE id > 10"
    record = optimize_extractions(model, {MIXED_CACHE: MIXED_CACHE})[MIXED_CACHE]
    query = record.build_query("", MIXED_TABLE, "sqlite", read_columns(config, "", MIXED_TABLE))
    assert " WHERE " in query
    # The crucible's table for an extraction that brought no row.
    path = str(tmp_path / "empty.duckdb")
    with duckdb.connect(path) as con:
        target_ddl.empty_table(con, "duckdb", "main", MIXED_CACHE, target_ddl.source_columns(config, query=query))
    assert _types(path) == _types(whole)
