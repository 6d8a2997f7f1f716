"""Transfers into and out of DuckDB files, through the real Sling executable and real engines:
every awkward value arrives equal, failures end the transfer at once, and paths reach the file."""

from __future__ import annotations

import datetime
import json
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import uuid
from decimal import Decimal

import duckdb
import pytest

from wend.extraction import duckfile
from wend.extraction import sling_process
from wend.extraction.ferry import Ferry

LONG = "x" * 70_000 + "end"
TEXTS = [None, "", LONG, "back\\slash \"double\" 'single', comma\nnew line Zoë ☃ 日本"]
NUMBERS = [None, Decimal("1.0000000001"), Decimal("-0.0000000001"), Decimal("1234567890123456789012345678.0123456789")]
BIGINTS = [None, 9223372036854775807, -9223372036854775808, 0]
BOOLS = [None, True, False, True]
DATES = [None, datetime.date(1901, 2, 3), datetime.date(1969, 12, 31), datetime.date(2000, 1, 1)]
STAMPS = [
    None,
    datetime.datetime(2024, 1, 2, 10, 0, 0, 123456),
    datetime.datetime(1960, 6, 1, 0, 0, 0, 1),
    datetime.datetime(1999, 12, 31, 23, 59, 59, 999999),
]
ZONED = [
    None,
    datetime.datetime(2024, 1, 2, 10, 0, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
    datetime.datetime(1960, 6, 1, 0, 0, 0, 1, tzinfo=datetime.timezone.utc),
    datetime.datetime(2030, 7, 1, 12, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-7))),
]
JSONS = [None, {"a": [1, "x\"y"], "b": None}, "s", [1, 2.5]]
IDS = [1, 2, 3, 4]
EVERY_BYTE = bytes(range(256))
# Values that Sling alone changes or refuses; each list starts with NULL, as the ones above.
FLOATS = [None, float("nan"), float("inf"), -0.0]
MORE_FLOATS = [None, float("-inf"), 5e-324, 1.7976931348623157e308]
BYTES = [None, EVERY_BYTE, b"", b"\x80"]
# Instants read in a session of Asia/Kolkata, whose offset in 1900 was +05:21:10.
INSTANTS = [
    None,
    datetime.datetime(1900, 1, 1, tzinfo=datetime.timezone.utc),
    datetime.datetime(1900, 1, 1, 0, 0, 0, 1,
                      tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=21, seconds=10))),
    datetime.datetime(1947, 8, 14, 18, 29, 59, 999999, tzinfo=datetime.timezone.utc),
]
TIMES = [None, "24:00:00", "00:00:00", "12:34:56.789012"]  # as DuckDB writes them
ZONED_TIMES = [None, "10:00:00+05:21:10", "00:00:00-15:59", "23:59:59.999999+00"]
JSON_NULLS = [None, "null", '{"a": null}', "[null]"]
BITS = [None, True, False, True]
WIDE_BITS = [None, 511, 0, 256]
BINARY = [None, b"\xff\x00", b"\x00\x00", b"\x80\x81"]
PAST_BIGINT = [None, 18446744073709551615.0, 9223372036854775808.0, 5]  # SQLite keeps the first two as REAL
SQLITE_DATES = [None, "2024/01/02", "02-01-2024", "2024-01-02"]  # as text in a DATE column
SQLITE_REALS = [None, float("inf"), float("-inf"), 0.1]
# SQLite columns whose declared type the values do not fit, by name: declared type, stored values
# and the values that arrive. Each keeps its values exactly, in the type they fit.
SQLITE_LYING = {
    "bw": ("BOOLEAN", [None, -1, "yes", 2], [None, "-1", "yes", "2"]),
    "mx": ("", [None, "007", 7, 1.5], [None, "007", "7", "1.5"]),
    "dc": ("DECIMAL(5,2)", [None, "1.00", "10.10", 2.5], [None, Decimal("1.00"), Decimal("10.10"), Decimal("2.50")]),
    "js": ("JSON", [None, '{"n": 12345678901234567890123, "f": 1.10}', "[1,  2]", "null"],
           [None, '{"n": 12345678901234567890123, "f": 1.10}', "[1,  2]", "null"]),
    "r2": ("REAL", [None, 1e300, 0.30000000000000004, 5e-324], [None, 1e300, 0.30000000000000004, 5e-324]),
    "di": ("DATETIME", [None, 1700000000, 20200102, 0], [None, 1700000000, 20200102, 0]),
}

# Column: (kind, values); arithmetic columns repeat `n` through an expression of the query.
BASE = {"id": IDS, "t": TEXTS, "n": NUMBERS, "bi": BIGINTS, "b": BOOLS, "d": DATES, "ts": STAMPS, "j": JSONS}
KINDS = {"id": "num", "t": "text", "n": "num", "n1": "num", "s": "num", "bi": "num", "ub": "num", "b": "bool",
         "d": "date", "ts": "stamp", "tz": "zoned", "j": "json", "f": "float", "f2": "float", "bt": "bytes",
         "tz2": "zoned", "t24": "text", "tt": "text", "jn": "text", "bit1": "bool", "bit9": "num", "vb": "bytes",
         "bn": "bytes", "tb": "bytes", "big": "float", "dt": "text", "rl": "float", "bw": "text", "mx": "text",
         "dc": "num", "js": "text", "r2": "float", "di": "num"}
# The values of the columns beyond BASE, and the DuckDB type each must arrive as.
MORE = {
    "f": (FLOATS, "DOUBLE"), "f2": (MORE_FLOATS, "DOUBLE"), "bt": (BYTES, "BLOB"),
    "tz2": (INSTANTS, "TIMESTAMP WITH TIME ZONE"), "t24": (TIMES, "TIME"), "tt": (ZONED_TIMES, "TIME WITH TIME ZONE"),
    "jn": (JSON_NULLS, "JSON"), "bit1": (BITS, "BOOLEAN"), "bit9": (WIDE_BITS, "BIGINT"), "vb": (BYTES, "BLOB"),
    "bn": (BINARY, "BLOB"), "tb": (BINARY, "BLOB"), "big": (PAST_BIGINT, "DOUBLE"), "dt": (SQLITE_DATES, "VARCHAR"),
    "rl": (SQLITE_REALS, "DOUBLE"),
    **{name: (arrived, duckdb_type) for (name, (_, _, arrived)), duckdb_type in zip(
        SQLITE_LYING.items(), ("VARCHAR", "VARCHAR", "DECIMAL(5,2)", "JSON", "DOUBLE", "BIGINT"))},
}


def _canon(kind, value):
    """A value in a form that compares across engines: numbers by value, moments in UTC."""
    if value is None:
        return None
    if kind == "num":
        return Decimal(str(value)).normalize()
    if kind == "bool":
        return int(value) if not isinstance(value, str) else {"true": 1, "false": 0}[value.lower()]
    if kind == "date":
        return value if isinstance(value, datetime.date) else datetime.date.fromisoformat(str(value)[:10])
    if kind in ("stamp", "zoned"):
        if isinstance(value, str):
            value = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return value
    if kind == "json":
        return json.dumps(json.loads(value) if isinstance(value, (str, bytes)) else value, sort_keys=True)
    if kind == "float":  # by its bits: NaN equals NaN, -0.0 is not 0.0
        return struct.pack(">d", float(value))
    if kind == "bytes":
        return bytes(value)
    return value


def _canon_rows(names, rows):
    return sorted(
        (tuple(_canon(KINDS[name], value) for name, value in zip(names, row)) for row in rows),
        key=lambda row: row[0],
    )


def _expected(names):
    values = {**BASE, "n1": NUMBERS, "s": NUMBERS, "tz": ZONED, "ub": [None, 18446744073709551615, 0, 1],
              "j": [_json_text(value) for value in JSONS], **{name: listed for name, (listed, _) in MORE.items()}}
    return _canon_rows(names, zip(*(values[name] for name in names)))


def _read_duckdb(path, table):
    with duckdb.connect(str(path), read_only=True) as con:
        con.execute("SET TimeZone = 'UTC'")
        described = con.execute(f"DESCRIBE {table}").fetchall()
        names = [row[0] for row in described]
        shown = {"TIMESTAMP WITH TIME ZONE": "timezone('UTC', {})", "TIME": "CAST({} AS VARCHAR)",
                 "TIME WITH TIME ZONE": "CAST({} AS VARCHAR)", "JSON": "CAST({} AS VARCHAR)"}
        listed = ", ".join(shown.get(kind, "{}").format(name) for name, kind, *_ in described)
        types = {row[0]: row[1] for row in described}
        return names, types, con.execute(f"SELECT {listed} FROM {table}").fetchall()


def _json_text(value):
    return None if value is None else json.dumps(value)


# --- sources ---------------------------------------------------------------------------------


def _pg_source(pg_connect):
    con = pg_connect()
    name = f"public.src_{uuid.uuid4().hex[:8]}"
    con.execute(
        f"CREATE TABLE {name} (id integer, t text, n numeric(38,10), bi bigint, b boolean, d date,"
        " ts timestamp(6), tz timestamptz, j jsonb, f float8, f2 float8, bt bytea, tz2 timestamptz, t24 time,"
        " tt timetz, jn jsonb)"
    )
    rows = zip(IDS, TEXTS, NUMBERS, BIGINTS, BOOLS, DATES, STAMPS, ZONED, map(_json_text, JSONS), FLOATS,
               MORE_FLOATS, BYTES, INSTANTS, TIMES, ZONED_TIMES, JSON_NULLS)
    con.cursor().executemany(f"INSERT INTO {name} VALUES ({', '.join(['%s'] * 16)})", list(rows))
    query = f"SELECT id, t, n, n * 1 AS n1, bi, b, d, ts, tz, j, f, f2, bt, tz2, t24, tt, jn FROM {name}"
    return query, ["id", "t", "n", "n1", "bi", "b", "d", "ts", "tz", "j", "f", "f2", "bt", "tz2", "t24", "tt", "jn"]


def _mariadb_source(mariadb_connect):
    con = mariadb_connect()
    name = f"src_{uuid.uuid4().hex[:8]}"
    with con.cursor() as cur:
        cur.execute(
            f"CREATE TABLE {name} (id int, t longtext, n decimal(38,10), bi bigint, ub bigint unsigned,"
            " b tinyint(1), d date, ts datetime(6), j json, bit1 bit(1), bit9 bit(9), vb varbinary(300), bn binary(2))"
        )
        rows = zip(IDS, TEXTS, NUMBERS, BIGINTS, [None, 18446744073709551615, 0, 1], BOOLS, DATES, STAMPS,
                   map(_json_text, JSONS), BITS, WIDE_BITS, BYTES, BINARY)
        cur.executemany(f"INSERT INTO {name} VALUES ({', '.join(['%s'] * 13)})", list(rows))
    query = f"SELECT id, MAX(t) AS t, MAX(n) AS n, SUM(n) AS s, MAX(bi) AS bi, MAX(ub) AS ub, MAX(b) AS b," \
            f" MAX(d) AS d, MAX(ts) AS ts, MAX(j) AS j, MAX(bit1) AS bit1, MAX(bit9) AS bit9, MAX(vb) AS vb," \
            f" MAX(bn) AS bn FROM {name} GROUP BY id"
    return query, ["id", "t", "n", "s", "bi", "ub", "b", "d", "ts", "j", "bit1", "bit9", "vb", "bn"]


def _sqlite_source(tmp_path):
    path = tmp_path / "src.db"
    con = sqlite3.connect(path)
    lying = ", ".join(f"{name} {declared}" for name, (declared, _, _) in SQLITE_LYING.items())
    con.execute(
        "CREATE TABLE src (id INTEGER, t TEXT, bi BIGINT, b BOOLEAN, d DATE, ts DATETIME, rl REAL, bt BLOB, tb TEXT,"
        f" big INTEGER, dt DATE, {lying})"
    )
    con.executemany(
        f"INSERT INTO src VALUES ({', '.join(['?'] * (11 + len(SQLITE_LYING)))})",
        [(i, t, bi, b, d and d.isoformat(), ts and ts.isoformat(" "), *more) for i, t, bi, b, d, ts, *more in
         zip(IDS, TEXTS, BIGINTS, BOOLS, DATES, STAMPS, SQLITE_REALS, BYTES, BINARY,
             PAST_BIGINT, SQLITE_DATES, *(stored for _, stored, _ in SQLITE_LYING.values()))],
    )
    con.commit()
    con.close()
    names = ["id", "t", "bi", "b", "d", "ts", "rl", "bt", "tb", "big", "dt", *SQLITE_LYING]
    return {"type": "sqlite", "path": str(path)}, f"SELECT {', '.join(names)} FROM src", names


INTO_DUCKDB = {
    "cache": lambda ferry, config, path, query: ferry.extract_to_duckdb(config, path, query, "main.src"),
    "direct": lambda ferry, config, path, query: ferry.extract_to_target(
        config, {"type": "duckdb", "path": path}, query, "main.src",
    ),
}
INTO_DUCKDB_RESULTS = {
    "cache": {"status": "success", "duckdb_table": "main.src"},
    "direct": {"status": "success", "target_table": "main.src", "mode": "full-refresh"},
}


@pytest.fixture(scope="module")
def kolkata_db(postgres_db):
    """A PostgreSQL database whose sessions run in Asia/Kolkata, dropped at the end."""
    import dataclasses

    import psycopg

    name = f"wend_kolkata_{uuid.uuid4().hex[:10]}"

    def admin():
        return psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user, dbname="postgres",
                               autocommit=True)

    with admin() as con:
        con.execute(f'CREATE DATABASE "{name}"')
        con.execute(f"ALTER DATABASE \"{name}\" SET timezone = 'Asia/Kolkata'")
    try:
        yield dataclasses.replace(postgres_db, database=name)
    finally:
        with admin() as con:
            con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.mark.parametrize(
    "call, engine",
    [("cache", "postgres"), ("cache", "mariadb"), ("cache", "sqlite"), ("direct", "postgres"), ("direct", "mariadb"),
     ("direct", "sqlite")],
    ids=lambda value: value,
)
def test_every_value_arrives_in_duckdb_with_the_sources_types(
    call, engine, tmp_path, kolkata_db, mariadb_db, mariadb_connect,
):
    if engine == "postgres":
        import psycopg

        config = kolkata_db.output()
        with psycopg.connect(host=kolkata_db.host, port=kolkata_db.port, user=kolkata_db.user,
                             dbname=kolkata_db.database, autocommit=True) as con:
            query, names = _pg_source(lambda: con)
    elif engine == "mariadb":
        config = mariadb_db.output()
        query, names = _mariadb_source(mariadb_connect)
    else:
        config, query, names = _sqlite_source(tmp_path)
    duck = tmp_path / "cache.duckdb"
    assert INTO_DUCKDB[call](Ferry(), config, str(duck), query) == INTO_DUCKDB_RESULTS[call]
    got_names, types, rows = _read_duckdb(duck, "main.src")
    assert got_names == names
    assert _canon_rows(names, rows) == _expected(names)
    decimals = {name: types[name] for name in ("n", "n1", "s") if name in types}
    assert set(decimals.values()) <= {"DECIMAL(38,10)"}
    assert types["bi"] == "BIGINT" and types["t"] == "VARCHAR"
    if engine == "mariadb":
        assert types["ub"] == "UBIGINT"
    more = [name for name in names if name in MORE]
    assert {name: types[name] for name in more} == {name: MORE[name][1] for name in more}


INSTANTS_OF_ANY_YEAR = ["0044-03-15 10:11:12.5+00 BC", "0001-01-01 00:00:00+00 BC", "0001-12-31 23:00:00-05 BC",
                        "1900-01-01 00:00:00.000001+00", "10000-01-01 00:00:00+00", "infinity", "-infinity"]


def test_instants_of_any_year_arrive_exact_in_a_zone_with_second_offsets(tmp_path, kolkata_db):
    """Python holds none of these years: the instants are compared in microseconds of the epoch."""
    import psycopg

    values = ", ".join(f"({i}, '{text}'::timestamptz)" for i, text in enumerate(INSTANTS_OF_ANY_YEAR))
    query = f"SELECT i, v FROM (VALUES {values}, ({len(INSTANTS_OF_ANY_YEAR)}, NULL)) AS instants(i, v)"
    epoch = "CAST(CAST(EXTRACT(EPOCH FROM v) * 1000000 AS BIGINT) AS TEXT)"
    with psycopg.connect(host=kolkata_db.host, port=kolkata_db.port, user=kolkata_db.user,
                         dbname=kolkata_db.database) as con:
        want = con.execute(
            f"SELECT i, CASE WHEN isfinite(v) THEN {epoch} ELSE CAST(v AS TEXT) END FROM ({query}) q ORDER BY i"
        ).fetchall()
    duck = tmp_path / "instants.duckdb"
    Ferry().extract_to_duckdb(kolkata_db.output(), str(duck), query, "instants")
    with duckdb.connect(str(duck), read_only=True) as con:
        assert con.execute("SELECT typeof(v) FROM instants LIMIT 1").fetchone() == ("TIMESTAMP WITH TIME ZONE",)
        got = con.execute(
            "SELECT i, CASE WHEN isfinite(v) THEN CAST(epoch_us(v) AS VARCHAR) ELSE CAST(v AS VARCHAR) END"
            " FROM instants ORDER BY i"
        ).fetchall()
    assert got == want and want[-1] == (len(INSTANTS_OF_ANY_YEAR), None)


# --- out of DuckDB ---------------------------------------------------------------------------


@pytest.fixture
def duck_model(tmp_path):
    """A DuckDB file holding every awkward value, as a crucible's result would."""
    path = tmp_path / "model.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute(
            "CREATE TABLE src (id INTEGER, t VARCHAR, n DECIMAL(38,10), bi BIGINT, b BOOLEAN, d DATE,"
            " ts TIMESTAMP, tz TIMESTAMPTZ, j JSON)"
        )
        con.executemany(
            "INSERT INTO src VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            [list(row) for row in zip(IDS, TEXTS, NUMBERS, BIGINTS, BOOLS, DATES, STAMPS,
                                      [z and z.astimezone(datetime.timezone.utc).isoformat() for z in ZONED],
                                      map(_json_text, JSONS))],
        )
        con.execute(f"CREATE VIEW res AS {MODEL_QUERY}")
    return path


MODEL_QUERY = "SELECT id, t, n, n * 1 AS n1, bi, b, d, ts, tz, j FROM src"
MODEL_NAMES = ["id", "t", "n", "n1", "bi", "b", "d", "ts", "tz", "j"]


def _server_rows(cur, select, schema_test, type_column, table):
    """The rows of `select`, and each column's type, precision and scale on a server target."""
    cur.execute(select)
    rows = cur.fetchall()
    cur.execute(
        f"SELECT column_name, {type_column}, numeric_precision, numeric_scale FROM information_schema.columns"
        f" WHERE table_schema = {schema_test} AND table_name = %s",
        (table.split(".")[-1],),
    )
    return rows, {row[0]: row[1:] for row in cur.fetchall()}


def _pg_rows(pg_connect, table):
    with pg_connect().cursor() as cur:
        select = f"SELECT {', '.join(MODEL_NAMES[:-1])}, j::text FROM {table}"
        return _server_rows(cur, select, "'public'", "data_type", table)


def _mariadb_rows(mariadb_connect, table):
    with mariadb_connect().cursor() as cur:
        return _server_rows(cur, f"SELECT {', '.join(MODEL_NAMES)} FROM {table}", "DATABASE()", "column_type", table)


def _sqlite_rows(path, table):
    con = sqlite3.connect(path)
    try:
        rows = con.execute(f"SELECT {', '.join(MODEL_NAMES)} FROM {table}").fetchall()
        return rows, {row[1]: (row[2],) for row in con.execute(f"PRAGMA table_info({table})")}
    finally:
        con.close()


# How each call moves MODEL_QUERY's rows out of the DuckDB file: its result and log line.
OUT_OF_DUCKDB = {
    "load": (
        lambda ferry, path, config, relation: ferry.load_from_duckdb(path, config, MODEL_QUERY, relation),
        lambda relation: {"status": "success", "target_table": relation},
        "DuckDB → Sling: duckdb → {engine} [{relation}] mode=full-refresh",
    ),
    "direct": (
        lambda ferry, path, config, relation: ferry.extract_to_target(
            {"type": "duckdb", "path": path}, config, MODEL_QUERY, relation,
        ),
        lambda relation: {"status": "success", "target_table": relation, "mode": "full-refresh"},
        "Sling Direct: duckdb → {engine} [{relation}] mode=full-refresh",
    ),
    "cross": (  # the view `res` holds MODEL_QUERY
        lambda ferry, path, config, relation: ferry.load_cross_target(
            {"type": "duckdb", "path": path}, config, "res", relation,
        ),
        lambda relation: {"status": "success", "target_table": relation},
        "Sling Cross-Target: duckdb → {engine} [{relation}]",
    ),
}


@pytest.mark.parametrize(
    "call, engine",
    [("load", "postgres"), ("load", "mariadb"), ("load", "sqlite"), ("direct", "postgres"), ("direct", "mariadb"),
     ("direct", "sqlite"), ("cross", "postgres")],
    ids=lambda value: value,
)
def test_every_value_of_a_duckdb_result_arrives_on_the_target(
    call, engine, tmp_path, duck_model, postgres_db, mariadb_db, pg_connect, mariadb_connect, caplog,
):
    table = f"res_{uuid.uuid4().hex[:8]}"
    if engine == "postgres":
        config, relation = postgres_db.output(), f"public.{table}"
    elif engine == "mariadb":
        config, relation = mariadb_db.output(), f"{mariadb_db.database}.{table}"
    else:  # into a folder that does not exist yet
        config, relation = {"type": "sqlite", "path": str(tmp_path / "target" / "out.db")}, table
    move, result, line = OUT_OF_DUCKDB[call]
    caplog.set_level("INFO", logger="wend.extraction.ferry")
    started = time.monotonic()
    assert move(Ferry(), str(duck_model), config, relation) == result(relation)
    assert time.monotonic() - started < 60
    assert caplog.records[0].getMessage() == line.format(engine=engine, relation=relation)
    if engine == "postgres":
        rows, columns = _pg_rows(pg_connect, relation)
        assert columns["n"] == columns["n1"] == ("numeric", 38, 10)
        assert columns["b"][0] == "boolean" and columns["tz"][0] == "timestamp with time zone"
    elif engine == "mariadb":
        rows, columns = _mariadb_rows(mariadb_connect, table)
        assert columns["n"] == columns["n1"] == ("decimal(38,10)", 38, 10)
        assert columns["b"][0] == "tinyint(1)" and columns["ts"][0] == "datetime(6)"
    else:
        rows, columns = _sqlite_rows(tmp_path / "target" / "out.db", table)
    assert _canon_rows(MODEL_NAMES, rows) == _expected(MODEL_NAMES)


SEED = (
    "Id,Long Text,Amount,Big,Flag,Born,Seen\n"
    '1,"back\\slash ""double"" \'single\', comma\nnew line Zoë ☃ 日本",1234567890123456789012345678.0123456789,'
    "9223372036854775807,true,1901-02-03,2024-01-02 10:00:00.123456\n"
    f"2,{LONG},-0.0000000001,-9223372036854775808,false,1969-12-31,1960-06-01 00:00:00.000001\n"
    "3,,,,,,\n"
)


def test_seed_into_a_duckdb_file_keeps_every_value(tmp_path):
    csv = tmp_path / "people.csv"
    csv.write_text(SEED, encoding="utf-8")
    duck = tmp_path / "target" / "warehouse.duckdb"  # the folder does not exist yet
    result = Ferry().load_seed(str(csv), {"type": "duckdb", "path": str(duck)}, "main.people", "full-refresh")
    assert result == {"status": "success", "target_table": "main.people", "csv": str(csv), "rows": 3}
    names, types, rows = _read_duckdb(duck, "main.people")
    assert names == ["id", "long_text", "amount", "big", "flag", "born", "seen"]
    assert types["amount"] == "DECIMAL(38,10)" and types["big"] == "BIGINT" and types["flag"] == "BOOLEAN"
    assert sorted(rows) == [
        (1, TEXTS[3], NUMBERS[3], BIGINTS[1], True, DATES[1], STAMPS[1]),
        (2, LONG, NUMBERS[2], BIGINTS[2], False, DATES[2], STAMPS[2]),
        (3, None, None, None, None, None, None),
    ]


# --- values a type cannot hold ---------------------------------------------------------------


BIG = "12345678901234567890123456789012345678901"
SQLITE_UNFIT = {  # SQLite columns whose values no one DuckDB type holds together
    "mixed": ("v TEXT", ["'9876 text'", "x'80'"]),
    "wide": ("v INTEGER", ["9007199254740993", "1e19"]),
    "not-utf8": ("v TEXT", ["'9876 text'", "CAST(X'61F062' AS TEXT)"]),
    "more-digits": ("v DECIMAL(5,2)", ["1.5", "9876.005"]),
}


@pytest.mark.parametrize("engine, query, message", [
    ("postgres", f"SELECT 1 AS id, {BIG}.5::numeric AS v UNION ALL SELECT 2, 1.5", "column 'v' holds a number that"),
    ("postgres", "SELECT 1 AS id, 'NaN'::numeric AS v UNION ALL SELECT 2, 1.5",
     "column 'v' holds NaN, which DuckDB's DECIMAL cannot hold"),
    ("postgres", "SELECT 1 AS id, 'NaN'::numeric(10, 2) AS v",
     "column 'v' holds NaN, which DuckDB's DECIMAL(10,2) cannot hold"),
    ("sqlite", "mixed", "column 'v' of type TEXT holds BLOB values beside other values, which no DuckDB type holds"),
    ("sqlite", "wide", "column 'v' of type INTEGER holds REAL values beside integers past 2^53, which no DuckDB type"),
    ("sqlite", "not-utf8", "column 'v' of type TEXT holds text that is not UTF-8, which no target keeps as text"),
    ("sqlite", "more-digits", "column 'v' of type DECIMAL(5,2) holds numbers with more digits than DECIMAL(5,2) keeps"),
], ids=["wide-numeric", "numeric-nan", "declared-numeric-nan", "sqlite-blob-and-text", "sqlite-real-and-wide-integer",
        "sqlite-text-not-utf8", "sqlite-more-digits-than-declared"])
def test_a_value_duckdb_cannot_hold_fails_naming_the_column_without_row_data(
    engine, query, message, tmp_path, postgres_db,
):
    config = postgres_db.output()
    if engine == "sqlite":
        declared, values = SQLITE_UNFIT[query]
        config = {"type": "sqlite", "path": str(tmp_path / "unfit.db")}
        with sqlite3.connect(config["path"]) as con:
            con.execute(f"CREATE TABLE u (id INTEGER, {declared})")
            con.execute(f"INSERT INTO u VALUES {', '.join(f'({i}, {v})' for i, v in enumerate(values))}")
        con.close()
        query = "SELECT id, v FROM u"
    duck = tmp_path / "w.duckdb"
    with duckdb.connect(str(duck)) as con:
        con.execute("CREATE TABLE t AS SELECT 'old' AS v")
    with pytest.raises(RuntimeError) as raised:
        Ferry().extract_to_duckdb(config, str(duck), query, "t")
    assert str(raised.value).startswith(message) and len(str(raised.value)) < 150
    assert BIG[:11] not in str(raised.value) and "9876" not in str(raised.value) and "90071" not in str(raised.value)
    with duckdb.connect(str(duck), read_only=True) as con:
        assert con.execute("SELECT v FROM t").fetchall() == [("old",)]  # the old table stays


# --- failures end the transfer ---------------------------------------------------------------


@pytest.fixture
def sling_groups(monkeypatch):
    """The process ids of the Sling runs of the test: each leads its own process group."""
    started = []

    class Spy(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self.pid)

    monkeypatch.setattr(sling_process.subprocess, "Popen", Spy)
    return started


def _group_gone(pgid):
    """No process of the group runs; ended ones waiting to be reaped do not count."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as handle:
                state, _, group = handle.read().rsplit(b")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue
        if int(group) == pgid and state not in (b"Z", b"X"):
            return False
    return True


@pytest.fixture
def big_model(tmp_path):
    path = tmp_path / "big.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE r AS SELECT i AS id, repeat('v', 200) || i AS t FROM range(400000) t(i)")
    return path


def _kill_when(find, kill, stop, delay=0.3):
    """Kill the first connection that `find` returns, `delay` seconds after finding it (well
    into the load) if it is still found then, polling until `stop` is set."""
    while not stop.is_set():
        found = find()
        if found and delay:
            time.sleep(delay)
            found = [connection for connection in find() if connection in found]
        if found:
            kill(found)
            return
        time.sleep(0.05 if delay else 0.002)


def _pg_finder(postgres_db, pg_connect, statement="^\\s*(copy|insert)"):
    watcher = pg_connect()
    mine = {watcher.info.backend_pid}

    def find():
        rows = watcher.execute(
            "SELECT pid FROM pg_stat_activity WHERE datname = %s AND state = 'active' AND pid <> ALL(%s)"
            " AND query ~* %s",
            (postgres_db.database, list(mine), statement),
        ).fetchall()
        return [row[0] for row in rows]

    def kill(pids):
        for pid in pids:
            watcher.execute("SELECT pg_terminate_backend(%s)", (pid,))

    return find, kill


def _mariadb_finder(mariadb_db, mariadb_connect, statement="."):
    watcher = mariadb_connect()
    mine = watcher.thread_id()

    def find():
        with watcher.cursor() as cur:
            cur.execute(
                "SELECT id FROM information_schema.processlist WHERE db = %s AND id <> %s AND command = 'Query'"
                " AND info NOT LIKE '%%processlist%%' AND info RLIKE %s",
                (mariadb_db.database, mine, statement),
            )
            return [row[0] for row in cur.fetchall()]

    def kill(ids):
        with watcher.cursor() as cur:
            for connection_id in ids:
                cur.execute(f"KILL {int(connection_id)}")

    return find, kill


def _finder(engine, postgres_db, mariadb_db, pg_connect, mariadb_connect, *statement):
    if engine == "postgres":
        return _pg_finder(postgres_db, pg_connect, *statement)
    return _mariadb_finder(mariadb_db, mariadb_connect, *statement)


@pytest.fixture
def victim(postgres_db, mariadb_db, pg_connect, mariadb_connect):
    """Makes a table holding one old row on an engine: its output config, its name, and a
    function that gives its rows once no staged table is left beside it."""

    def make(engine):
        table = f"victim_{uuid.uuid4().hex[:6]}"
        if engine == "postgres":
            relation = f"public.{table}"
            pg_connect().execute(f"CREATE TABLE {relation} AS SELECT 1 AS id, 'old' AS t")
            return postgres_db.output(), relation, lambda: pg_connect().execute(f"SELECT id, t FROM {relation}").fetchall()
        with mariadb_connect().cursor() as cur:
            cur.execute(f"CREATE TABLE {table} AS SELECT 1 AS id, 'old' AS t")

        def old():
            with mariadb_connect().cursor() as cur:
                cur.execute(f"SELECT id, t FROM {table}")
                rows = [tuple(row) for row in cur.fetchall()]
                cur.execute(f"SHOW TABLES LIKE '{table}%'")
                assert cur.fetchall() == ((table,),)
                return rows

        return mariadb_db.output(), f"{mariadb_db.database}.{table}", old

    return make


@pytest.mark.parametrize("engine", ["postgres", "mariadb"])
def test_a_killed_target_connection_ends_the_load_with_an_error(
    engine, big_model, sling_groups, victim, postgres_db, mariadb_db, pg_connect, mariadb_connect,
):
    config, relation, old = victim(engine)
    find, kill = _finder(engine, postgres_db, mariadb_db, pg_connect, mariadb_connect)
    stop = threading.Event()
    killer = threading.Thread(target=_kill_when, args=(find, kill, stop), daemon=True)
    killer.start()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError):
            Ferry().load_from_duckdb(str(big_model), config, "SELECT * FROM r", relation)
    finally:
        stop.set()
        killer.join(5)
    assert time.monotonic() - started < 60
    assert old() == [(1, "old")]
    assert sling_groups and all(_group_gone(pgid) for pgid in sling_groups)


# Sling's full refresh ends by copying its loaded temporary table into the target's table.
FINAL_COPY = "^\\s*insert into .* select "


@pytest.fixture
def rows_to_move(tmp_path, pg_connect):
    """The same rows in a PostgreSQL table and in a DuckDB file, enough for a load to take a while."""
    rows = "SELECT i AS id, repeat('v', 200) || i AS t FROM {}"
    pg_connect().execute("CREATE TABLE IF NOT EXISTS public.many AS " + rows.format("generate_series(1, 150000) i"))
    path = tmp_path / "many.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE many AS " + rows.format("range(1, 150001) r(i)"))
    return path


@pytest.mark.parametrize(
    "call, source, engine",
    [("direct", "postgres", "mariadb"), ("direct", "postgres", "postgres"), ("cross", "postgres", "mariadb"),
     ("direct", "duckdb", "mariadb")],
    ids=lambda value: value,
)
def test_a_connection_killed_in_the_last_statement_of_a_full_refresh_keeps_the_old_table(
    call, source, engine, rows_to_move, sling_groups, victim, postgres_db, mariadb_db, pg_connect, mariadb_connect,
):
    config, relation, old = victim(engine)
    find, kill = _finder(engine, postgres_db, mariadb_db, pg_connect, mariadb_connect, FINAL_COPY)
    source_config = postgres_db.output() if source == "postgres" else {"type": "duckdb", "path": str(rows_to_move)}
    found = []

    def find_final_copy():
        found.extend(find())
        return found

    stop = threading.Event()
    killer = threading.Thread(target=_kill_when, args=(find_final_copy, kill, stop, 0), daemon=True)
    killer.start()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError):
            if call == "direct":
                Ferry().extract_to_target(source_config, config, "SELECT * FROM many", relation)
            else:
                Ferry().load_cross_target(source_config, config, "public.many", relation)
    finally:
        stop.set()
        killer.join(5)
    assert found, "the final copy was never seen"
    assert time.monotonic() - started < 60
    assert old() == [(1, "old")]
    assert sling_groups and all(_group_gone(pgid) for pgid in sling_groups)


def test_a_nul_character_into_postgres_fails_at_once(tmp_path, sling_groups, postgres_db):
    path = tmp_path / "nul.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE r AS SELECT 1 AS id, 'a' || chr(0) || 'b' AS t")
    started = time.monotonic()
    with pytest.raises(RuntimeError):
        Ferry().load_from_duckdb(str(path), postgres_db.output(), "SELECT * FROM r", "public.nul_values")
    assert time.monotonic() - started < 30
    assert all(_group_gone(pgid) for pgid in sling_groups)


def test_an_interrupt_ends_sling_and_leaves_no_file(tmp_path, big_model, sling_groups, postgres_db, monkeypatch):
    private = tmp_path / "tmp"
    private.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(private))
    main = threading.get_ident()

    def interrupt():
        while not sling_groups:
            time.sleep(0.02)
        time.sleep(0.5)
        signal.pthread_kill(main, signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        Ferry().load_from_duckdb(str(big_model), postgres_db.output(), "SELECT * FROM r", "public.interrupted")
    assert sling_groups and all(_group_gone(pgid) for pgid in sling_groups)
    assert list(private.iterdir()) == []  # no replication file, no rows file


def test_a_file_size_limit_ends_the_extraction(tmp_path, sling_groups, postgres_db):
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    query = "SELECT i, repeat('v', 500) AS t FROM generate_series(1, 100000) i"
    resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, hard))
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError):
            Ferry().extract_to_duckdb(postgres_db.output(), str(tmp_path / "w.duckdb"), query, "t")
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert time.monotonic() - started < 60
    assert all(_group_gone(pgid) for pgid in sling_groups)


# --- paths -----------------------------------------------------------------------------------


def test_paths_with_any_character_reach_the_file_whole(tmp_path, postgres_db, pg_connect):
    folder = tmp_path / "p#x %41 ü'q" / "new"  # "new" does not exist yet
    duck = folder / "cache.duckdb"
    ferry = Ferry()
    ferry.extract_to_duckdb(postgres_db.output(), str(duck), "SELECT 1 AS id, 'a#b' AS v", "t")
    with duckdb.connect(str(duck), read_only=True) as con:
        assert con.execute("SELECT id, v FROM t").fetchall() == [(1, "a#b")]
    ferry.load_from_duckdb(str(duck), postgres_db.output(), "SELECT * FROM t", "public.from_hash_path")
    assert pg_connect().execute("SELECT id, v FROM public.from_hash_path").fetchall() == [(1, "a#b")]
    seed = folder / "codes.csv"
    seed.write_text("code\n7\n")
    assert ferry.load_seed(str(seed), {"type": "duckdb", "path": str(duck)}, "codes", "full-refresh")["rows"] == 1
    with duckdb.connect(str(duck), read_only=True) as con:
        assert con.execute("SELECT code FROM codes").fetchall() == [(7,)]
    assert sorted(os.listdir(tmp_path)) == ["p#x %41 ü'q"]  # nothing went anywhere else


def test_a_path_duckdb_cannot_open_is_refused_before_anything_moves(tmp_path, postgres_db, sling_groups):
    duck = tmp_path / "p?x" / "cache.duckdb"
    with pytest.raises(RuntimeError, match=r"DuckDB cannot use the file .*'\?'"):
        Ferry().extract_to_duckdb(postgres_db.output(), str(duck), "SELECT 1 AS id", "t")
    with pytest.raises(RuntimeError, match=r"DuckDB cannot use the file"):
        Ferry().load_from_duckdb(str(duck), postgres_db.output(), "SELECT 1 AS id", "public.t")
    assert not sling_groups and list(tmp_path.iterdir()) == []


# --- from one DuckDB file into another -------------------------------------------------------


def test_duckdb_to_duckdb_moves_every_value_in_every_mode(tmp_path, duck_model, sling_groups):
    cache = tmp_path / "p#x'q" / "cache.duckdb"
    ferry = Ferry()
    ferry.extract_to_duckdb({"type": "duckdb", "path": str(duck_model)}, str(cache), MODEL_QUERY, "main.crm__src")
    names, types, rows = _read_duckdb(cache, "main.crm__src")
    assert names == MODEL_NAMES and _canon_rows(names, rows) == _expected(names)
    assert types["n1"] == "DECIMAL(38,10)" and types["tz"] == "TIMESTAMP WITH TIME ZONE"

    target = {"type": "duckdb", "path": str(tmp_path / "target" / "warehouse.duckdb")}
    assert ferry.load_from_duckdb(str(cache), target, "SELECT * FROM crm__src WHERE id <= 2", "main.m") == {
        "status": "success", "target_table": "main.m",
    }
    ferry.load_from_duckdb(  # merge on the key
        str(cache), target, "SELECT id, 'merged' AS t FROM crm__src WHERE id >= 2", "main.m", "incremental", ["id"],
    )
    with duckdb.connect(str(cache)) as con:
        con.execute("INSERT INTO crm__src (id, t) VALUES (9, 'nine')")
    ferry.load_from_duckdb(  # the rows past the table's newest key
        str(cache), target, "SELECT id, t FROM crm__src WHERE {incremental_where_cond}", "main.m", "incremental",
        update_key="id",
    )
    with duckdb.connect(target["path"], read_only=True) as con:
        got = con.execute("SELECT id, t FROM main.m ORDER BY id").fetchall()
    assert got == [(1, None), (2, "merged"), (3, "merged"), (4, "merged"), (9, "nine")]
    assert not sling_groups  # DuckDB alone moved the rows


def test_transfers_on_a_file_held_open_work_in_the_holders_database(tmp_path, postgres_db, pg_connect):
    """The stash and the crucible keep their connection open across movements on their file."""
    pg_connect().execute("CREATE TABLE public.held_src AS SELECT 1 AS id, 'a'::text AS t")
    other = tmp_path / "other.duckdb"
    with duckdb.connect(str(other)) as con:
        con.execute("CREATE TABLE o AS SELECT 2 AS id, 'b' AS t")
    held_path = str(tmp_path / "held.duckdb")
    held = duckdb.connect(held_path)
    held.execute("SET TimeZone = 'Asia/Kolkata'")
    ferry = Ferry()
    try:
        with duckfile.holding(held_path, held):
            ferry.extract_to_duckdb(postgres_db.output(), held_path, "SELECT id, t FROM public.held_src", "pg")
            ferry.extract_to_duckdb({"type": "duckdb", "path": str(other)}, held_path, "SELECT * FROM o", "main.o")
            ferry.load_from_duckdb(held_path, {"type": "duckdb", "path": str(tmp_path / "out.duckdb")},
                                   "SELECT * FROM pg UNION ALL SELECT * FROM o", "main.m")
            ferry.load_from_duckdb(held_path, postgres_db.output(), "SELECT * FROM o", "public.held_back")
        assert held.execute("SELECT * FROM pg UNION ALL SELECT * FROM o ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
        assert held.execute("SELECT current_setting('TimeZone')").fetchone() == ("Asia/Kolkata",)
        # Nothing stays attached: both other files open on their own again.
        assert {row[0] for row in held.execute("SELECT database_name FROM duckdb_databases()").fetchall()} == {
            "held", "system", "temp"}
    finally:
        held.close()
    with duckdb.connect(str(tmp_path / "out.duckdb"), read_only=True) as con:
        assert con.execute("SELECT id, t FROM main.m ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
    with duckdb.connect(str(other), read_only=True) as con:
        assert con.execute("SELECT * FROM o").fetchall() == [(2, "b")]
    assert pg_connect().execute("SELECT id, t FROM public.held_back").fetchall() == [(2, "b")]


@pytest.mark.parametrize(
    "mode, primary_key, expected",
    [
        ("full-refresh", None, [(1, "new"), (2, "new")]),
        ("truncate", None, [(1, "new"), (2, "new")]),
        ("append", None, [(1, None), (1, "new"), (2, "new"), (3, "old")]),
        ("incremental", ["id"], [(1, "new"), (2, "new"), (3, "old")]),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_a_database_source_into_a_duckdb_target_in_every_mode(mode, primary_key, expected, tmp_path, sling_groups):
    source = tmp_path / "src.db"
    with sqlite3.connect(source) as con:
        con.execute("CREATE TABLE src (id INTEGER, t TEXT)")
        con.executemany("INSERT INTO src VALUES (?, ?)", [(1, "new"), (2, "new")])
    target = {"type": "duckdb", "path": str(tmp_path / "out" / "warehouse.duckdb")}
    duckfile.ensure_parent(target["path"])
    with duckdb.connect(target["path"]) as con:  # the rows before
        con.execute("CREATE TABLE t AS SELECT * FROM (VALUES (1, NULL), (3, 'old')) v(id, t)")
    result = Ferry().extract_to_target(
        {"type": "sqlite", "path": str(source)}, target, "SELECT id, t FROM src", "main.t", mode, primary_key,
    )
    assert result == {"status": "success", "target_table": "main.t", "mode": mode}
    with duckdb.connect(target["path"], read_only=True) as con:
        assert con.execute("SELECT id, t FROM main.t ORDER BY id, t NULLS FIRST").fetchall() == expected
        assert con.execute("SELECT table_name FROM duckdb_tables()").fetchall() == [("t",)]  # nothing left beside
    assert sling_groups and all(_group_gone(pgid) for pgid in sling_groups)


def test_without_the_sources_driver_the_values_decide_the_types_in_source_order(
    tmp_path, postgres_db, pg_connect, monkeypatch,
):
    from wend.extraction.carriage import columns as source_columns

    monkeypatch.delitem(source_columns._DESCRIBERS, "postgres")  # as for an engine without a driver here
    query, _ = _pg_source(pg_connect)
    duck = tmp_path / "w.duckdb"
    query = query.split(", tz,")[0] + " FROM " + query.rsplit(" FROM ", 1)[1]  # without zoned and JSON values
    Ferry().extract_to_duckdb(postgres_db.output(), str(duck), query, "t")
    names, types, rows = _read_duckdb(duck, "t")
    assert names == ["id", "t", "n", "n1", "bi", "b", "d", "ts"]
    assert [types[name] for name in names] == [
        "BIGINT", "VARCHAR", "DECIMAL(38,10)", "DECIMAL(38,10)", "BIGINT", "BOOLEAN", "DATE", "TIMESTAMP",
    ]
    expected = [tuple(None if value == "" else value for value in row) for row in _expected(names)]
    assert _canon_rows(names, rows) == expected  # CSV cannot tell '' from NULL


def test_a_statement_time_out_on_the_role_ends_the_load(big_model, sling_groups, postgres_db, pg_connect):
    from psycopg import sql as pgsql

    role = f"wend_slow_{uuid.uuid4().hex[:6]}"
    admin = pg_connect()
    admin.execute(pgsql.SQL("CREATE ROLE {} LOGIN").format(pgsql.Identifier(role)))
    admin.execute(pgsql.SQL("GRANT ALL ON SCHEMA public TO {}").format(pgsql.Identifier(role)))
    admin.execute(pgsql.SQL("ALTER ROLE {} SET statement_timeout = '100ms'").format(pgsql.Identifier(role)))
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="statement timeout"):
            Ferry().load_from_duckdb(
                str(big_model), postgres_db.output(user=role), "SELECT * FROM r", "public.timed_out",
            )
        assert time.monotonic() - started < 60
        assert all(_group_gone(pgid) for pgid in sling_groups)
    finally:
        admin.execute(pgsql.SQL("DROP OWNED BY {}").format(pgsql.Identifier(role)))
        admin.execute(pgsql.SQL("DROP ROLE {}").format(pgsql.Identifier(role)))


def test_a_locked_sqlite_target_ends_the_load_and_keeps_its_table(tmp_path, duck_model, sling_groups):
    target = tmp_path / "out.db"
    lock = sqlite3.connect(target, isolation_level=None)
    try:
        lock.execute("CREATE TABLE res (id INTEGER)")
        lock.execute("INSERT INTO res VALUES (5)")
        lock.execute("BEGIN EXCLUSIVE")  # another writer holds the file
        started = time.monotonic()
        with pytest.raises(RuntimeError):
            Ferry().load_from_duckdb(str(duck_model), {"type": "sqlite", "path": str(target)}, MODEL_QUERY, "res")
        assert time.monotonic() - started < 60
        lock.execute("ROLLBACK")
        assert lock.execute("SELECT id FROM res").fetchall() == [(5,)]
    finally:
        lock.close()
    assert all(_group_gone(pgid) for pgid in sling_groups)


def test_sqlite_moments_arrive_whatever_their_declared_type(tmp_path):
    """Sling reads a SQLite TIMESTAMP column as a quoted JSON text, DATETIME as a moment."""
    source = tmp_path / "moments.db"
    with sqlite3.connect(source) as con:
        con.execute("CREATE TABLE m (ts TIMESTAMP, dt DATETIME, d DATE)")
        con.execute("INSERT INTO m VALUES ('1969-07-20 20:17:40.123456', '2024-01-01 10:00:00.000001', '1900-01-02')")
        con.execute("INSERT INTO m VALUES (NULL, NULL, NULL)")
    target = tmp_path / "moments.duckdb"
    Ferry().extract_to_duckdb({"type": "sqlite", "path": str(source)}, str(target), "SELECT * FROM m", "m")
    with duckdb.connect(str(target)) as con:
        assert con.execute("SELECT * FROM m ORDER BY ts NULLS LAST").fetchall() == [
            (datetime.datetime(1969, 7, 20, 20, 17, 40, 123456), datetime.datetime(2024, 1, 1, 10, 0, 0, 1),
             datetime.date(1900, 1, 2)),
            (None, None, None),
        ]


# Source types into DuckDB as the carriage table says: (engine, type, value, the DuckDB type and
# the value read back as text, or the refusal's start, and a MariaDB sql_mode for the write).
CARRIED_INTO_DUCKDB = {
    "pg-bc-date": ("postgres", "date", "'0044-03-15 BC'", "DATE", "0044-03-15 (BC)"),
    "pg-year-10000": ("postgres", "date", "'10000-01-01'", "DATE", "10000-01-01"),
    "pg-infinite-date": ("postgres", "date", "'-infinity'", "DATE", "-infinity"),
    "pg-bc-timestamp": ("postgres", "timestamp", "'0044-03-15 12:34:56.789 BC'", "TIMESTAMP",
                        "0044-03-15 (BC) 12:34:56.789"),
    "pg-numeric-negative-scale": ("postgres", "numeric(3,-3)", "999000", "DECIMAL(6,0)", "999000"),
    "pg-numeric-scale-past-precision": ("postgres", "numeric(3,5)", "0.00999", "DECIMAL(5,5)", ".00999"),  # DuckDB writes no leading zero
    "pg-oid": ("postgres", "oid", "4294967295", "BIGINT", "4294967295"),
    "pg-bit-1": ("postgres", "bit(1)", "B'1'", "BOOLEAN", "true"),
    "pg-bit-10": ("postgres", "bit(10)", "B'1010101010'", "BIGINT", "682"),
    "pg-varbit": ("postgres", "varbit", "B'0101'", "VARCHAR", "0101"),
    "pg-array": ("postgres", "int4[]", "'{1,NULL}'", "VARCHAR", "{1,NULL}"),
    "pg-money": ("postgres", "money", "12.34", None, "column 'v' of type money cannot be moved"),
    "pg-regclass": ("postgres", "regclass", "'pg_class'", None, "column 'v' of type regclass cannot be moved"),
    "mariadb-float": ("mariadb", "FLOAT", "123456789", "FLOAT", "123456792.0"),
    "mariadb-point": ("mariadb", "POINT", "POINT(1, 2)", "BLOB",
                      "\\x00\\x00\\x00\\x00\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\xF0?"
                      "\\x00\\x00\\x00\\x00\\x00\\x00\\x00@"),
    "mariadb-tinyint-1": ("mariadb", "TINYINT(1)", "1", "BOOLEAN", "true"),
    "mariadb-tinyint-1-holding-2": ("mariadb", "TINYINT(1)", "2", None,
                                    "column 'v' of type BOOLEAN holds a number other than 0 and 1, which DuckDB"),
    "mariadb-zero-date": ("mariadb", "DATE", "'0000-00-00'", None,
                          "column 'v' of type DATE holds a zero date or a zero month or day, which DuckDB cannot store",
                          ""),
}


@pytest.mark.parametrize("name", list(CARRIED_INTO_DUCKDB))
def test_each_source_type_arrives_in_duckdb_or_is_refused(tmp_path, name, postgres_db, mariadb_db, pg_connect,
                                                          mariadb_connect):
    engine, type_text, literal, duckdb_type, want, *sql_mode = CARRIED_INTO_DUCKDB[name]
    table = f"carried_{uuid.uuid4().hex[:8]}"
    create, insert = f"CREATE TABLE {table} (id int, v {type_text})", f"INSERT INTO {table} VALUES (1, {literal})"
    if engine == "postgres":
        con = pg_connect()
        con.execute(create)
        con.execute(insert)
        config = postgres_db.output()
    else:
        with mariadb_connect().cursor() as cur:
            cur.execute(create)
            cur.execute("SET SESSION sql_mode = %s", sql_mode or ["STRICT_TRANS_TABLES"])
            cur.execute(insert)
        config = mariadb_db.output()
    path = str(tmp_path / "into.duckdb")
    if duckdb_type is None:
        with pytest.raises(RuntimeError) as raised:
            Ferry().extract_to_duckdb(config, path, f"SELECT * FROM {table}", "t")
        assert str(raised.value).startswith(want) and "\n" not in str(raised.value)
        assert not os.path.exists(path)
        return
    Ferry().extract_to_duckdb(config, path, f"SELECT * FROM {table}", "t")
    with duckdb.connect(path) as con:
        [(got_type,)] = con.execute("SELECT data_type FROM duckdb_columns() WHERE column_name = 'v'").fetchall()
        read = "CAST(CAST(v AS DOUBLE) AS VARCHAR)" if duckdb_type == "FLOAT" else "CAST(v AS VARCHAR)"
        assert (got_type, con.execute(f"SELECT {read} FROM t").fetchone()[0]) == (duckdb_type, want)


# --- the sign of every zero, read back from the closed file ---------------------------------

# Values of a float column in row order, and whether a DuckDB file keeps them: both zeros alone
# (with NULLs) are stored as one value, beside other numbers each keeps its sign.
ZERO_ROWS = {
    "in-a-list": (["['-0.0'::DOUBLE, 0.0, 1.5]", "[0.0, '-0.0']"], True),
    "in-a-struct-alone": (["{'a': '-0.0'::DOUBLE}", "{'a': 0.0}"], False),
    "minus-zero-then-zero-then-number": (["'-0.0'::DOUBLE", "0.0", "1.5"], True),
    "zero-then-minus-zero-then-number": (["0.0::DOUBLE", "'-0.0'", "1.5"], True),
    "minus-zero-among-nulls": (["NULL::DOUBLE", "NULL", "'-0.0'", "NULL"], True),
    "minus-zero-then-zero": (["'-0.0'::DOUBLE", "0.0", "NULL"], False),
    "zero-then-minus-zero": (["0.0::DOUBLE", "'-0.0'"], False),
    "a-segment-of-zeros-then-numbers": ("range", False),
    "runs-of-each-zero-between-numbers": ("runs", True),
}
WRITERS = ("copy_rows", "crucible", "stash", "stash_append", "pushdown")
# Writers that change a table in place: the first row is written, then the others appended or
# merged (storing them may write the old row again); or a table holding other rows is narrowed.
CHANGERS = ("copy_rows_append", "copy_rows_merge", "stash_append", "stash_merge", "pushdown_append",
            "pushdown_merge", "crucible_to_duckdb_merge", "seed_into_its_table", "narrowed")


def _zero_query(values) -> str:
    if values == "range":  # 80,000 zeros of both signs, then numbers: the zeros fill a segment
        return ("SELECT CAST(i AS INTEGER) AS id, CASE WHEN i >= 80000 THEN 1.5 WHEN i % 2 = 0 THEN '-0.0'::DOUBLE"
                " ELSE 0.0 END AS f FROM range(81000) r(i)")
    if values == "runs":  # 1,000 of each zero, then 1,000 numbers, over row groups: RLE joins the zeros
        return ("SELECT CAST(i AS INTEGER) AS id, CASE WHEN i % 3000 < 1000 THEN 0.0 WHEN i % 3000 < 2000"
                " THEN '-0.0'::DOUBLE ELSE 1.5 END AS f FROM range(300000) r(i)")
    return "SELECT * FROM (VALUES " + ", ".join(f"({i}, {v})" for i, v in enumerate(values)) + ") v(id, f)"


_AS_TEXT = "SELECT list(CAST(f AS VARCHAR) ORDER BY id) FROM {}"


def _texts_in_another_process(path: str, table: str) -> list:
    """The column's values as text in id order, read by a process of its own: the file is closed here."""
    script = ("import duckdb, json, sys; c = duckdb.connect(sys.argv[1], read_only=True); "
              f"print(json.dumps(c.execute({_AS_TEXT!r}.format(sys.argv[2])).fetchone()[0]))")
    out = subprocess.run([sys.executable, "-c", script, path, table], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def _change_zeros(writer: str, tmp_path, query: str) -> tuple[str, str]:
    """Write the query's first row, then change the table in place the writer's way so that it
    holds every row; the file and table, closed."""
    from wend.connections import connect
    from wend.extraction import zero_signs
    from wend.extraction.helper_names import NEW_SUFFIX, helper_name
    from wend.federation.crucible import Crucible
    from wend.federation.stash import Stash
    from wend.tasks import seed_tables, target_ddl, target_merges

    first, rest = (f"SELECT * FROM ({query}) WHERE id {op}" for op in ("< 1", ">= 1"))
    if writer.startswith("copy_rows"):
        source, target = str(tmp_path / "source.duckdb"), str(tmp_path / "target.duckdb")
        duckdb.connect(source).close()
        duckfile.copy_rows(source, first, target, "zeros")
        mode, keys = ("incremental", ["id"]) if writer == "copy_rows_merge" else ("append", [])
        duckfile.copy_rows(source, rest, target, "zeros", mode, keys)
        return target, "zeros"
    if writer.startswith("stash"):
        with Stash(str(tmp_path)) as stash:
            stash.save_model_result("zeros", first)
            stash.save_model_result("zeros", rest, append=True, merge_keys=["id"] if writer == "stash_merge" else ())
            return stash.db_path, "__model__zeros"
    if writer == "narrowed":  # a number after each row (or its copy), deleted: the rest may be stored anew
        with duckdb.connect() as con:
            other = "1.5" if con.execute(f"DESCRIBE {query}").fetchall()[1][1] == "DOUBLE" else "f"
        crucible = Crucible(threads=1)
        try:
            crucible.create_result_table(f"SELECT id * 2 AS id, f FROM ({query}) UNION ALL"
                                         f" SELECT id * 2 + 1, {other} FROM ({query}) ORDER BY id", "zeros")
            zero_signs.narrow(crucible.conn, "zeros", "id % 2 = 1")
            crucible.close_and_release()
            shutil.copy(crucible.db_path, tmp_path / "crucible.duckdb")
        finally:
            crucible.close()
        return str(tmp_path / "crucible.duckdb"), "zeros"
    path = str(tmp_path / "target.duckdb")
    config = {"type": "duckdb", "path": path}
    conn = connect("duckdb", config)
    try:
        target_ddl.rebuild(conn, "duckdb", "main", "zeros", first, "TABLE")
        if writer == "pushdown_append":
            target_merges.append_past(conn, "duckdb", "main.zeros", query, "id", ["id", "f"])
        elif writer == "pushdown_merge":
            target_merges.merge_in_place(conn, "duckdb", "main.zeros", query, "id", ["id"])
        elif writer == "seed_into_its_table":  # every row loaded beside the table, then moved into it
            staging = helper_name("zeros", seed_tables.SEED_STAGING_SUFFIX)
            target_ddl.rebuild(conn, "duckdb", "main", staging, query, "TABLE")
            seed_tables.swap_seed_table(conn, "duckdb", "main", "zeros", staging, empty=False)
        else:  # the crucible's rows, loaded beside the table, then moved into it
            target_ddl.rebuild(conn, "duckdb", "main", helper_name("zeros", NEW_SUFFIX), rest, "TABLE")
    finally:
        conn.close()
    if writer == "crucible_to_duckdb_merge":
        target_merges.append_helper(config, "main", "zeros", helper_name("zeros", NEW_SUFFIX), ["id"])
    return path, "zeros"


def _write_zeros(writer: str, tmp_path, query: str) -> tuple[str, str]:
    """Write the query's rows into a DuckDB file the writer's way; the file and table, closed."""
    from wend.federation.crucible import Crucible
    from wend.federation.stash import Stash

    if writer == "copy_rows":
        source, target = str(tmp_path / "source.duckdb"), str(tmp_path / "target.duckdb")
        duckdb.connect(source).close()
        duckfile.copy_rows(source, query, target, "zeros")
        return target, "zeros"
    if writer == "pushdown":  # a model on the DuckDB target itself
        from wend.connections import connect
        from wend.tasks import target_ddl

        conn = connect("duckdb", {"type": "duckdb", "path": str(tmp_path / "pushdown.duckdb")})
        try:
            target_ddl.rebuild(conn, "duckdb", "main", "zeros", query, "TABLE")
        finally:
            conn.close()
        return str(tmp_path / "pushdown.duckdb"), "zeros"
    if writer == "crucible":
        crucible = Crucible(threads=1)
        try:
            crucible.create_result_table(query, "zeros")
            crucible.close_and_release()
            shutil.copy(crucible.db_path, tmp_path / "crucible.duckdb")
        finally:
            crucible.close()
        return str(tmp_path / "crucible.duckdb"), "zeros"
    with Stash(str(tmp_path)) as stash:
        if writer == "stash_append":
            stash.save_model_result("zeros", f"SELECT * FROM ({query}) LIMIT 0")
        stash.save_model_result("zeros", query, append=writer == "stash_append")
        path = stash.db_path
    return path, "__model__zeros"


@pytest.mark.parametrize("writer", [*WRITERS[:3], WRITERS[4], *CHANGERS])
@pytest.mark.parametrize("case", list(ZERO_ROWS))
def test_every_zero_keeps_its_sign_in_a_closed_file_or_the_column_is_refused(tmp_path, writer, case):
    values, kept = ZERO_ROWS[case]
    query = _zero_query(values)
    with duckdb.connect() as con:
        want = con.execute(_AS_TEXT.format(f"({query})")).fetchone()[0]
        first = con.execute(_AS_TEXT.format(f"({query}) WHERE id < 1")).fetchone()[0]
    write = _change_zeros if writer in CHANGERS else _write_zeros
    if not kept:
        with pytest.raises(RuntimeError) as raised:
            write(writer, tmp_path, query)
        assert re.match(r"column 'f' of type [^']+ holds -0.0", str(raised.value)), raised.value
        if writer in CHANGERS and writer != "narrowed":  # refused before the change: the first row as it was
            path = str(tmp_path / (".wend/cache.duckdb" if writer.startswith("stash") else "target.duckdb"))
            table = "__model__zeros" if writer.startswith("stash") else "zeros"
            assert _texts_in_another_process(path, table) == first
        return
    path, table = write(writer, tmp_path, query)
    assert _texts_in_another_process(path, table) == want


def test_a_column_whose_zeros_a_file_cannot_keep_is_left_out_alone(tmp_path, postgres_db):
    query = "SELECT 1 AS id, '-0'::float8 AS f, 1.5::float8 AS g UNION ALL SELECT 2, 0, '-0'"
    path = str(tmp_path / "inputs.duckdb")
    result = Ferry().extract_to_duckdb(postgres_db.output(), path, query, "t", leave_out_uncarried=True)
    assert list(result["left_out"].refused) == ["f"]
    assert result["left_out"].refused["f"].startswith("column 'f' of type DOUBLE holds -0.0")
    assert _texts_in_another_process(path, "(SELECT id, g AS f FROM t)") == ["1.5", "-0.0"]
