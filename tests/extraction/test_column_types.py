"""Faithful values and types between PostgreSQL, MariaDB and SQLite, through the real Sling."""

from __future__ import annotations

import datetime
import json
import math
import sqlite3
import uuid
from dataclasses import dataclass, field
from decimal import Decimal

import duckdb
import psycopg
import pytest

from wend.extraction import db_stream
from wend.extraction.carriage import target_types
from wend.extraction.ferry import Ferry

UTC = datetime.timezone.utc
LONG_TEXT = "long " + "x" * 70_000 + " end"  # over 64 KiB
ODD_TEXT = "Zoë ☃ 日本 back\\slash \\n 'single' \"double\" ; -- tab\tand\nnewline"
BIG_DECIMAL = Decimal("1234567890123456789012345678.0123456789")
TINY_DECIMAL = Decimal("-0.0000000001")
BEYOND_FLOAT = 9007199254740993  # 2^53 + 1

# The rows of every source: (id, t, odd, big, n, flag, d, ts, j), plus tz on PostgreSQL and u on
# MariaDB. SQLite holds no decimal of 38 digits: its n is an integer past 2^53 and a plain fraction.
ROWS = [
    (1, "", ODD_TEXT, 9223372036854775807, BIG_DECIMAL, True, datetime.date(1960, 2, 29),
     datetime.datetime(2020, 1, 1, 10, 0, 0, 123456), '{"a": [1, "x\\"y"], "b": null}'),
    (2, None, None, -9223372036854775808, TINY_DECIMAL, False, datetime.date(1969, 12, 31),
     datetime.datetime(1900, 1, 1, 0, 0, 0, 1), "[]"),
    (3, LONG_TEXT, "", 0, Decimal("0"), None, None, None, None),
]
SQLITE_DECIMALS = {1: Decimal(BEYOND_FLOAT), 2: Decimal("1.25"), 3: Decimal("0")}
TZ = {1: datetime.datetime(2020, 1, 1, 10, 0, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
      2: datetime.datetime(1950, 6, 1, 0, 0, 0, 1, tzinfo=UTC), 3: None}
UNSIGNED = {1: 18446744073709551615, 2: 0, 3: None}

COLUMNS = ["id", "t", "odd", "big", "n", "flag", "d", "ts", "j"]
DDL = {
    "postgres": "id int, t text, odd text, big bigint, n numeric(38,10), flag boolean, d date, ts timestamp(6), j jsonb, tz timestamptz",
    "mariadb": "id int, t longtext, odd text, big bigint, n decimal(38,10), flag tinyint(1), d date, ts datetime(6), j json, u bigint unsigned",
    "sqlite": "id INTEGER, t TEXT, odd TEXT, big INTEGER, n NUMERIC, flag BOOLEAN, d DATE, ts DATETIME, j TEXT",
}
EXTRA = {"postgres": "tz", "mariadb": "u", "sqlite": None}

# The types chosen on each target, by column (as the target's catalogue spells them).
TYPES = {
    "postgres": {"flag": "boolean", "n": "numeric(38,10)", "ts": "timestamp(6) without time zone", "j": "jsonb",
                 "tz": "timestamp with time zone", "u": "numeric(20,0)", "big": "bigint"},
    "mariadb": {"flag": "tinyint(1)", "n": "decimal(38,10)", "ts": "datetime(6)", "j": "longtext",
                "tz": "datetime(6)", "u": "bigint(20) unsigned", "big": "bigint(20)"},
    "sqlite": {"flag": "BOOLEAN", "n": "TEXT", "ts": "TIMESTAMP", "j": "TEXT", "tz": "TIMESTAMPTZ",
               "u": "NUMERIC(20,0)", "big": "INTEGER"},
}

# JSON keeps its kind: a PostgreSQL json or another engine's JSON lands as json, jsonb as jsonb.
JSON_TYPES = {("mariadb", "postgres"): {"j": "json"}}


def _source_rows(engine):
    rows = []
    for row in ROWS:
        values = list(row)
        if engine == "sqlite":
            values[4] = SQLITE_DECIMALS[row[0]]
        extra = {"postgres": TZ, "mariadb": UNSIGNED}.get(engine)
        if extra is not None:
            values.append(extra[row[0]])
        rows.append(values)
    return rows


def _columns(engine):
    return COLUMNS + ([EXTRA[engine]] if EXTRA[engine] else [])


class Engines:
    """The three engines of the test: configs, writing a source table, reading a target table."""

    def __init__(self, postgres_db, mariadb_db, pg_connect, mariadb_connect, tmp_path):
        self.pg, self.maria, self.tmp = postgres_db, mariadb_db, tmp_path
        self.pg_con, self.maria_con = pg_connect(), mariadb_connect()
        self.lite_path = str(tmp_path / "lite.db")
        self.duck_path = str(tmp_path / "target.duckdb")
        self.zoned = []

    def config(self, engine):
        return {"postgres": self.pg.output(), "mariadb": self.maria.output(),
                "sqlite": {"type": "sqlite", "path": self.lite_path},
                "duckdb": {"type": "duckdb", "path": self.duck_path}}[engine]

    def qualified(self, engine, name):
        return {"postgres": f"public.{name}", "mariadb": f"{self.maria.database}.{name}", "sqlite": name,
                "duckdb": f"main.{name}"}[engine]

    def create_source(self, engine, name):
        rows = _source_rows(engine)
        columns = _columns(engine)
        marks = ", ".join(["?" if engine == "sqlite" else "%s"] * len(columns))
        create = f"CREATE TABLE {name} ({DDL[engine]})"
        insert = f"INSERT INTO {name} ({', '.join(columns)}) VALUES ({marks})"
        if engine == "postgres":
            self.pg_con.execute(create)
            self.pg_con.cursor().executemany(insert, rows)
        elif engine == "mariadb":
            with self.maria_con.cursor() as cur:
                cur.execute(create)
                cur.executemany(insert, rows)
        else:
            with sqlite3.connect(self.lite_path) as con:
                con.execute(create)
                con.executemany(insert, [
                    [str(v) if isinstance(v, (Decimal, datetime.date)) else v for v in row] for row in rows
                ])
            con.close()

    def awkward_source(self, case, tmp_path):
        """A source table of an awkward value (id 1) and NULL (id 2): its config and relation."""
        name = f"awk_src_{uuid.uuid4().hex[:8]}"
        beside_type, beside_value = case.beside or ("", "")
        create = (f"CREATE TABLE {name} (id int, v {case.column_type}{f', w {beside_type}' if case.beside else ''})"
                  f"{' STRICT' if case.strict else ''}")
        values = [f"({i}, {literal}{f', {beside_value}' if case.beside else ''})"
                  for i, literal in enumerate(case.literals, 1)]
        values.append(f"({len(values) + 1}, NULL{', NULL' if case.beside else ''})")
        insert = f"INSERT INTO {name} VALUES {', '.join(values)}"
        if case.source == "duckdb":
            path = str(tmp_path / "awkward.duckdb")
            with duckdb.connect(path) as con:
                con.execute(create)
                con.execute(insert)
            return {"type": "duckdb", "path": path}, name
        if case.source == "postgres" and case.zone:
            return self._zoned_source(case, create, insert), name
        if case.source == "postgres":
            self.pg_con.execute(create)
            self.pg_con.execute(insert)
        elif case.source == "sqlite" and case.encoding:
            path = str(tmp_path / f"awkward-{case.encoding}.db")
            with sqlite3.connect(path) as con:
                con.execute(f"PRAGMA encoding = '{case.encoding}'")
                con.execute(create)
                con.execute(insert)
            con.close()
            return {"type": "sqlite", "path": path}, name
        elif case.source == "sqlite":
            with sqlite3.connect(self.lite_path) as con:
                con.execute(create)
                con.execute(insert)
            con.close()
            return self.config("sqlite"), name
        else:
            with self.maria_con.cursor() as cur:
                cur.execute(create)
                if case.sql_mode is not None:
                    cur.execute("SET SESSION sql_mode = %s", (case.sql_mode,))
                try:
                    cur.execute(insert)
                finally:
                    cur.execute("SET SESSION sql_mode = DEFAULT")
        return self.config(case.source), self.qualified(case.source, name)

    def _zoned_source(self, case, create, insert):
        """A PostgreSQL database of its own whose sessions run in the case's time zone."""
        database = f"{self.pg.database}_zone"
        with psycopg.connect(host=self.pg.host, port=self.pg.port, user=self.pg.user, dbname="postgres",
                             autocommit=True) as con:
            con.execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
            con.execute(f'CREATE DATABASE "{database}"')
            con.execute(f"ALTER DATABASE \"{database}\" SET timezone = '{case.zone}'")
        self.zoned.append(database)
        with psycopg.connect(host=self.pg.host, port=self.pg.port, user=self.pg.user, dbname=database,
                             autocommit=True) as con:
            con.execute(create)
            con.execute(insert)
        return self.pg.output(database=database, dbname=database)

    def drop_zoned(self):
        with psycopg.connect(host=self.pg.host, port=self.pg.port, user=self.pg.user, dbname="postgres",
                             autocommit=True) as con:
            for database in self.zoned:
                con.execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')

    def read(self, engine, name, columns):
        select = f"SELECT {', '.join(columns)} FROM {name} ORDER BY id"
        if engine == "postgres":
            return [list(r) for r in self.pg_con.execute(select).fetchall()]
        if engine == "mariadb":
            with self.maria_con.cursor() as cur:
                cur.execute(select)
                return [list(r) for r in cur.fetchall()]
        if engine == "duckdb":
            with duckdb.connect(self.duck_path, read_only=True) as con:
                return [list(r) for r in con.execute(select).fetchall()]
        con = sqlite3.connect(self.lite_path)
        try:
            return [list(r) for r in con.execute(select).fetchall()]
        finally:
            con.close()

    def types(self, engine, name):
        if engine == "postgres":
            rows = self.pg_con.execute(
                "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
                "WHERE a.attrelid = %s::regclass AND a.attnum > 0", [f"public.{name}"]).fetchall()
        elif engine == "mariadb":
            with self.maria_con.cursor() as cur:
                cur.execute("SELECT column_name, column_type FROM information_schema.columns "
                            "WHERE table_schema = %s AND table_name = %s", (self.maria.database, name))
                rows = cur.fetchall()
        elif engine == "duckdb":
            with duckdb.connect(self.duck_path, read_only=True) as con:
                rows = con.execute("SELECT column_name, data_type FROM information_schema.columns"
                                   " WHERE table_name = ?", [name]).fetchall()
        else:
            con = sqlite3.connect(self.lite_path)
            try:
                rows = [(r[1], r[2]) for r in con.execute(f"PRAGMA table_info({name})")]
            finally:
                con.close()
        return dict(rows)


@pytest.fixture
def engines(postgres_db, mariadb_db, pg_connect, mariadb_connect, tmp_path):
    found = Engines(postgres_db, mariadb_db, pg_connect, mariadb_connect, tmp_path)
    yield found
    if found.zoned:
        found.drop_zoned()


def _instant(value):
    """A timestamp as a comparable value: zoned ones as naive UTC, text read as ISO."""
    if isinstance(value, str):
        value = datetime.datetime.fromisoformat(value)
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        value = value.astimezone(UTC).replace(tzinfo=None)
    return value


def _normal(column, value, target):
    if value is None:
        return None
    if column in ("flag",):
        return int(value)
    if column == "d":
        return datetime.date.fromisoformat(value) if isinstance(value, str) else value
    if column in ("ts", "tz"):
        return _instant(value)
    if column == "j":
        return json.loads(value) if isinstance(value, str) else value
    if column in ("n", "n_calc", "u"):
        if target == "sqlite" and isinstance(value, float):
            return float(value)  # past SQLite's integers
        return Decimal(value) if not isinstance(value, float) else value
    return value


def _expected(column, value, target):
    value = _normal(column, value, "source")
    if target == "mariadb" and column == "tz" and value is not None:
        return value  # MariaDB has no zoned type: the instant, in UTC
    return value


PAIRS = [(s, t) for s in ("postgres", "mariadb", "sqlite") for t in ("postgres", "mariadb", "sqlite")]


@pytest.mark.parametrize("path", ["direct", "cross"])
@pytest.mark.parametrize("source, target", PAIRS, ids=[f"{s}-to-{t}" for s, t in PAIRS])
def test_values_and_types_arrive_faithfully(engines, source, target, path):
    name = f"src_{uuid.uuid4().hex[:8]}"
    engines.create_source(source, name)
    columns = _columns(source)
    out = f"out_{uuid.uuid4().hex[:8]}"
    ferry = Ferry()

    def move():
        if path == "direct":
            query = f"SELECT {', '.join(columns)}, n * 1 AS n_calc FROM {name}"
            ferry.extract_to_target(engines.config(source), engines.config(target), query, engines.qualified(target, out))
        else:
            source_table = name if source == "sqlite" else engines.qualified(source, name)
            ferry.load_cross_target(engines.config(source), engines.config(target), source_table, engines.qualified(target, out))

    want = [[row[0]] + list(row[1:]) for row in _source_rows(source)]
    if (source, target) == ("mariadb", "sqlite"):  # SQLite's integers end at 2^63 - 1
        with pytest.raises(RuntimeError, match=r"^column 'u' of type UBIGINT holds an integer past 2\^63 - 1, which SQLite"):
            move()
        with engines.maria_con.cursor() as cur:
            cur.execute(f"UPDATE {name} SET u = {2**63 - 1} WHERE u > {2**63 - 1}")
        u = columns.index("u")
        want = [row[:u] + [min(row[u], 2**63 - 1) if row[u] is not None else None] + row[u + 1:] for row in want]
    move()
    if path == "direct":
        columns = columns + ["n_calc"]

    got = engines.read(target, out, columns)
    if "n_calc" in columns:
        want = [row + [row[4]] for row in want]
    for got_row, want_row in zip(got, want, strict=True):
        for column, got_value, want_value in zip(columns, got_row, want_row, strict=True):
            assert _normal(column, got_value, target) == _expected(column, want_value, target), (column, got_value)

    chosen = engines.types(target, out)
    for column, type_name in {**TYPES[target], **JSON_TYPES.get((source, target), {})}.items():
        if column in chosen and not (source == "sqlite" and column in ("n", "j")):
            assert chosen[column].lower() == type_name.lower(), column
    if source == "postgres" and path == "direct":  # a result without declared precision
        assert chosen["n_calc"].lower() == UNCONSTRAINED[target]


UNCONSTRAINED = {"postgres": "numeric", "mariadb": "decimal(65,30)", "sqlite": "text"}


ALL_BYTES = bytes(range(256))
BYTES_TYPES = {"postgres": "bytea", "mariadb": "longblob", "sqlite": "BLOB"}
FRACTION_38 = Decimal("0.12345678901234567890123456789012345678")


@dataclass(frozen=True)
class Awkward:
    """One awkward value on a source, and what each target holds of it.

    `want` is the value read back on every target, or a mapping by target; a target in
    `refused` fails the movement with one line naming the column and its type (the text given),
    and keeps its old table.
    """

    source: str
    column_type: str
    literal: str | tuple[str, ...]  # several values: one row each, and `want` holds one per value
    want: object
    refused: tuple[str, ...] = ()
    refused_type: str = ""
    read_as: dict = field(default_factory=dict)  # how a target's reader reads the value, by target
    zone: str = ""  # the time zone of the source database's sessions
    types: dict = field(default_factory=dict)  # the column's type on a target, as its catalogue spells it
    beside: tuple[str, str] = ()  # the type and value of a column beside it
    sql_mode: str | None = None  # a MariaDB source's sql_mode while the value is written
    strict: bool = False  # a SQLite STRICT table
    select: str = ""  # the query over the source table, {t} the table; SELECT * when empty
    routes: tuple[str, ...] = ()  # the source engine's routes when empty
    encoding: str = ""  # a SQLite source file's own PRAGMA encoding
    targets: tuple[str, ...] = ("postgres", "mariadb", "sqlite")

    @property
    def literals(self) -> tuple[str, ...]:
        return self.literal if isinstance(self.literal, tuple) else (self.literal,)


# SQLite sources go straight to the target and through the crucible (into DuckDB, then out).
SQLITE_ROUTES = ("direct", "crucible")
FLAG_TYPES = {"postgres": "boolean", "mariadb": "tinyint(1)", "sqlite": "BOOLEAN"}
BIGINT_TYPES = {"postgres": "bigint", "mariadb": "bigint(20)", "sqlite": "INTEGER"}
TEXT_TYPES = {"postgres": "text", "mariadb": "longtext", "sqlite": "TEXT"}
SQLITE_JSON = '{"n": 12345678901234567890123, "f": 1.10,  "n": 2}'
# ISO texts in a DATETIME column, and the moments they are.
SQLITE_STAMPS = ("2020-01-02 03:04:05.123456", "1999-12-31", "2020-01-02T03:04", "0001-01-01 00:00:00.500",
                 "2020-01-02 03:04:05.000")
STAMPS = (datetime.datetime(2020, 1, 2, 3, 4, 5, 123456), datetime.datetime(1999, 12, 31),
          datetime.datetime(2020, 1, 2, 3, 4), datetime.datetime(1, 1, 1, 0, 0, 0, 500000),
          datetime.datetime(2020, 1, 2, 3, 4, 5))
# As a SQLite target holds them, in DuckDB's form whatever the route.
STAMP_TEXTS = ("2020-01-02 03:04:05.123456", "1999-12-31 00:00:00", "2020-01-02 03:04:00", "0001-01-01 00:00:00.5",
               "2020-01-02 03:04:05")
SCALED = (Decimal("1.00"), Decimal("10.10"), Decimal("2.50"), Decimal("-999.99"))
SQLITE_REALS = (1e300, 0.30000000000000004, 123456789.12345679, 5e-324, 1.7976931348623157e308, -2.5e-300)

AWKWARD = {
    "crlf": Awkward("duckdb", "VARCHAR", "'a' || chr(13) || chr(10) || 'b' || chr(13) || 'c'", "a\r\nb\rc"),
    "null-words": Awkward("duckdb", "VARCHAR", ("'NULL'", "'null'", "''", "'\\N'"), ("NULL", "null", "", "\\N")),
    "nan": Awkward("duckdb", "DOUBLE", "'nan'", {"postgres": math.nan}, ("mariadb", "sqlite"), "DOUBLE",
                   types={"postgres": "double precision"}),
    "minus-zero": Awkward("duckdb", "DOUBLE", "'-0.0'", {"postgres": -0.0}, ("mariadb", "sqlite"), "DOUBLE"),
    "infinity": Awkward("duckdb", "DOUBLE", "'-inf'", {"postgres": -math.inf, "sqlite": -math.inf}, ("mariadb",), "DOUBLE"),
    # A float32 read back by its shortest text, and SQLite's REAL (a double) holds its exact value.
    "float": Awkward("duckdb", "FLOAT", "0.1", {"postgres": 0.1, "mariadb": 0.1, "sqlite": 0.10000000149011612}),
    "bytes": Awkward("duckdb", "BLOB", "from_hex('" + ALL_BYTES.hex() + "')", ALL_BYTES, types=BYTES_TYPES),
    "year-1-date": Awkward("duckdb", "DATE", "DATE '0001-01-01'",
                           {"postgres": datetime.date(1, 1, 1), "mariadb": datetime.date(1, 1, 1), "sqlite": "0001-01-01"}),
    "year-1-timestamp": Awkward(
        "duckdb", "TIMESTAMP", "TIMESTAMP '0001-01-01 00:00:00.000001'",
        {"postgres": datetime.datetime(1, 1, 1, 0, 0, 0, 1), "mariadb": datetime.datetime(1, 1, 1, 0, 0, 0, 1),
         "sqlite": "0001-01-01 00:00:00.000001"}),
    "decimal-38-38": Awkward("duckdb", "DECIMAL(38,38)", f"'{FRACTION_38}'",
                             {"postgres": FRACTION_38, "sqlite": str(FRACTION_38)}, ("mariadb",), "DECIMAL(38,38)"),
    # Rounding this value to 30 places would overflow its type: the check reads its digits.
    "decimal-38-37": Awkward("duckdb", "DECIMAL(38,37)", f"'9.{'9' * 37}'",
                             {"postgres": Decimal(f"9.{'9' * 37}"), "sqlite": f"9.{'9' * 37}"}, ("mariadb",),
                             "DECIMAL(38,37)"),
    # Sling would read the text 'NULL' in the crucible's rows as NULL.
    "hugeint-past-int64": Awkward("duckdb", "HUGEINT", str(2**63), {"postgres": Decimal(2**63), "mariadb": Decimal(2**63)},
                                  ("sqlite",), "HUGEINT"),
    "uhugeint-max": Awkward("duckdb", "UHUGEINT", str(2**128 - 1),
                            {"postgres": Decimal(2**128 - 1), "mariadb": Decimal(2**128 - 1)}, ("sqlite",), "UHUGEINT"),
    "hugeint-min": Awkward("duckdb", "HUGEINT", str(-2**127), {"postgres": Decimal(-2**127), "mariadb": Decimal(-2**127)},
                           ("sqlite",), "HUGEINT"),
    "null-text": Awkward("duckdb", "VARCHAR", "'NULL'", "NULL"),
    "bc-instant": Awkward("duckdb", "TIMESTAMPTZ", "TIMESTAMPTZ '-0043-03-15 12:34:56+00'", {
        "postgres": "0044-03-15 12:34:56 BC", "sqlite": "0044-03-15 (BC) 12:34:56+00"}, ("mariadb",),
        "TIMESTAMP WITH TIME ZONE", read_as={"postgres": "to_char(v AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS BC')"}),
    "timetz": Awkward("duckdb", "TIMETZ", "TIMETZ '10:00:00+02'", {"postgres": datetime.time(
        10, tzinfo=datetime.timezone(datetime.timedelta(hours=2))), "sqlite": "10:00:00+02"}, ("mariadb",), "TIME WITH TIME ZONE"),
    "json-null": Awkward("duckdb", "JSON", "'null'", "null", read_as={"postgres": "v::text"}),
    "nanoseconds": Awkward("duckdb", "TIMESTAMP_NS", "TIMESTAMP_NS '2020-01-01 00:00:00.123456789'",
                           {"sqlite": "2020-01-01 00:00:00.123456789"}, ("postgres", "mariadb"), "TIMESTAMP_NS"),
    # Between databases.
    "pg-nan": Awkward("postgres", "double precision", "'NaN'", {"postgres": math.nan}, ("mariadb", "sqlite"), "DOUBLE"),
    "pg-minus-zero": Awkward("postgres", "double precision", "'-0'", {"postgres": -0.0}, ("mariadb", "sqlite"), "DOUBLE"),
    "pg-infinity": Awkward("postgres", "double precision", "'Infinity'", {"postgres": math.inf, "sqlite": math.inf},
                           ("mariadb",), "DOUBLE"),
    "pg-bytes": Awkward("postgres", "bytea", "'\\x" + ALL_BYTES.hex() + "'", ALL_BYTES, types=BYTES_TYPES),
    "pg-year-1-date": Awkward("postgres", "date", "'0001-01-01'",
                              {"postgres": datetime.date(1, 1, 1), "mariadb": datetime.date(1, 1, 1), "sqlite": "0001-01-01"}),
    "pg-year-1-timestamp": Awkward(
        "postgres", "timestamp", "'0001-01-01 00:00:00'",
        {"postgres": datetime.datetime(1, 1, 1), "mariadb": datetime.datetime(1, 1, 1), "sqlite": "0001-01-01 00:00:00"}),
    "pg-tiny-numeric": Awkward("postgres", "numeric", "1e-36", {"postgres": Decimal("1e-36"), "sqlite": f"{Decimal('1e-36'):f}"},
                               ("mariadb",), "DECIMAL", types={"postgres": "numeric", "sqlite": "TEXT"}),
    "pg-numeric-nan": Awkward("postgres", "numeric", "'NaN'", {"postgres": Decimal("NaN")}, ("mariadb", "sqlite"), "DECIMAL"),
    "pg-timetz": Awkward("postgres", "time with time zone", "'10:00:00.5+02'", {
        "postgres": datetime.time(10, 0, 0, 500000, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
        "sqlite": "10:00:00.5+02"}, ("mariadb",), "TIMETZ", types={"postgres": "time with time zone", "sqlite": "TIMETZ"}),
    "pg-json-null": Awkward("postgres", "json", "'null'", "null", read_as={"postgres": "v::text"}),
    "pg-jsonb-null": Awkward("postgres", "jsonb", "'null'", "null", read_as={"postgres": "v::text"}),
    "pg-time": Awkward("postgres", "time", "'10:00:00.5'", {
        "postgres": datetime.time(10, 0, 0, 500000), "mariadb": datetime.timedelta(hours=10, microseconds=500000),
        "sqlite": "10:00:00.5"}),
    "pg-time-24": Awkward(
        "postgres", "time", "'24:00:00'", {"postgres": "24:00:00", "mariadb": datetime.timedelta(days=1), "sqlite": "24:00:00"},
        read_as={"postgres": "v::text"}),
    # A column of a type with no typed form here (interval) beside it.
    "pg-time-beside-interval": Awkward(
        "postgres", "time", "'24:00:00'", {"postgres": "24:00:00", "mariadb": datetime.timedelta(days=1), "sqlite": "24:00:00"},
        read_as={"postgres": "v::text"}, beside=("interval", "'1 day 02:00:00'"),
        types={"postgres": "time(6) without time zone", "mariadb": "time(6)", "sqlite": "TIME"}),
    # Asia/Kolkata's offset in 1900 had seconds (+05:53:28).
    "pg-instant-in-kolkata": Awkward(
        "postgres", "timestamptz", "'1900-01-01 00:00:00+00'",
        {"postgres": datetime.datetime(1900, 1, 1, tzinfo=UTC), "mariadb": datetime.datetime(1900, 1, 1),
         "sqlite": "1900-01-01 00:00:00.000000+00"}, zone="Asia/Kolkata"),
    "bit-1": Awkward("mariadb", "BIT(1)", "b'1'", {"postgres": True, "mariadb": 1, "sqlite": 1},
                     types={"postgres": "boolean", "mariadb": "tinyint(1)", "sqlite": "BOOLEAN"}),
    "bit-12": Awkward("mariadb", "BIT(12)", "b'101010101010'", 2730,
                      types={"postgres": "bigint", "mariadb": "bigint(20)", "sqlite": "INTEGER"}),
    "mariadb-wide-decimal": Awkward("mariadb", "DECIMAL(40,35)", "0.00000000000000000000000000000000001",
                                    {"postgres": Decimal("1e-35"), "sqlite": "0.00000000000000000000000000000000001"},
                                    ("mariadb",), "DECIMAL(40,35)"),
    "mariadb-bytes": Awkward("mariadb", "VARBINARY(300)", "X'" + ALL_BYTES.hex() + "'", ALL_BYTES, types=BYTES_TYPES),
    "mariadb-year-1-date": Awkward("mariadb", "DATE", "'0001-01-01'",
                                   {"postgres": datetime.date(1, 1, 1), "mariadb": datetime.date(1, 1, 1), "sqlite": "0001-01-01"}),
    # A FLOAT as the float it stores, not the driver's 6 digits; read back widened to a double.
    "mariadb-float": Awkward("mariadb", "FLOAT", "123456789", 123456792.0,
                             read_as={"postgres": "v::float8", "mariadb": "CAST(v AS DOUBLE)"},
                             types={"postgres": "real", "mariadb": "float", "sqlite": "REAL"}),
    "mariadb-zero-date": Awkward("mariadb", "DATE", "'0000-00-00'", None, ("postgres", "mariadb", "sqlite"), "DATE",
                                 sql_mode=""),
    "mariadb-zero-datetime": Awkward("mariadb", "DATETIME", "'2020-01-00 10:00:00'", None,
                                     ("postgres", "mariadb", "sqlite"), "TIMESTAMP", sql_mode=""),
    "mariadb-negative-time": Awkward("mariadb", "TIME", "'-838:59:59'",
                                     {"mariadb": -datetime.timedelta(hours=838, minutes=59, seconds=59),
                                      "sqlite": "-838:59:59"}, ("postgres",), "TIME"),
    "mariadb-tinyint-1-holding-2": Awkward("mariadb", "TINYINT(1)", "2", 2, ("postgres",), "BOOLEAN"),
    "mariadb-point": Awkward("mariadb", "POINT", "POINT(1, 2)", bytes.fromhex("00000000" "0101000000" "000000000000f03f"
                                                                              "0000000000000040"), types=BYTES_TYPES),
    "mariadb-nul": Awkward("mariadb", "VARCHAR(10)", "CONCAT('a', CHAR(0), 'b')", "a\x00b", ("postgres",), "VARCHAR"),
    "sqlite-nul": Awkward("sqlite", "TEXT", "'a' || char(0) || 'b'", "a\x00b", ("postgres",), "TEXT"),
    # bit(n) as MariaDB's BIT(n): the number its bits spell; bit(1) a boolean; varbit its digits.
    "pg-bit": Awkward("postgres", "bit(4)", "B'0101'", 5, types={"postgres": "bigint", "mariadb": "bigint(20)", "sqlite": "INTEGER"}),
    "pg-bit-1": Awkward("postgres", "bit(1)", "B'1'", {"postgres": True, "mariadb": 1, "sqlite": 1},
                        types={"postgres": "boolean", "mariadb": "tinyint(1)", "sqlite": "BOOLEAN"}),
    "pg-varbit": Awkward("postgres", "varbit", "B'0101'", "0101", types={"postgres": "text", "mariadb": "longtext", "sqlite": "TEXT"}),
    "pg-inet": Awkward("postgres", "inet", "'::1'", "::1"),
    "pg-oid": Awkward("postgres", "oid", "4294967295", 4294967295,
                      types={"postgres": "bigint", "mariadb": "bigint(20)", "sqlite": "INTEGER"}),
    "pg-numeric-negative-scale": Awkward("postgres", "numeric(3,-3)", "999000", {
        "postgres": Decimal("999000"), "mariadb": Decimal("999000"), "sqlite": 999000},
        types={"postgres": "numeric(6,0)", "mariadb": "decimal(6,0)", "sqlite": "NUMERIC(6,0)"}),
    "pg-json-twice-a-key": Awkward("postgres", "json", """'{"a":1, "a":2}'""", '{"a":1, "a":2}',
                                   read_as={"postgres": "v::text"}, types={"postgres": "json"}),
    "pg-largest-real": Awkward("postgres", "real", "3.4028235e38", 3.4028234663852886e38,
                               read_as={"postgres": "v::float8", "mariadb": "CAST(v AS DOUBLE)"},
                               types={"postgres": "real", "mariadb": "float", "sqlite": "REAL"}),
    "pg-bc-instant": Awkward("postgres", "timestamptz", "'0044-03-15 12:34:56.789+00 BC'", {
        "postgres": "0044-03-15 12:34:56.789 BC", "sqlite": "0044-03-15 (BC) 12:34:56.789000+00"}, ("mariadb",),
        "TIMESTAMPTZ", read_as={"postgres": "to_char(v AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS BC')"}),
    # The last instant MariaDB holds, from a session whose zone is past UTC.
    "pg-last-instant-in-kolkata": Awkward(
        "postgres", "timestamptz", "'9999-12-31 23:59:59.999999+00'",
        {"postgres": datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
         "mariadb": datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), "sqlite": "9999-12-31 23:59:59.999999+00"},
        zone="Asia/Kolkata"),
    "pg-bc-date": Awkward("postgres", "date", "'0044-03-15 BC'", {"postgres": "0044-03-15 BC", "sqlite": "0044-03-15 (BC)"},
                          ("mariadb",), "DATE", read_as={"postgres": "to_char(v, 'YYYY-MM-DD BC')"}),
    "pg-41-digits": Awkward("postgres", "numeric", "1e40", {"postgres": Decimal("1e40"), "sqlite": "1" + "0" * 40},
                            ("mariadb",), "DECIMAL"),
    "pg-money": Awkward("postgres", "money", "12.34", None, ("postgres", "mariadb", "sqlite"), "money"),
    # A REAL in a NUMERIC column without precision is the double it is.
    "sqlite-tiny-number": Awkward("sqlite", "NUMERIC", "1e-36", 1e-36,
                                  types={"postgres": "double precision", "mariadb": "double", "sqlite": "REAL"}),
    "sqlite-bytes": Awkward("sqlite", "BLOB", "X'" + ALL_BYTES.hex() + "'", ALL_BYTES, types=BYTES_TYPES),
    # SQLite keeps any value in any column: the declared type decides only when the values fit it.
    "sqlite-boolean": Awkward("sqlite", "BOOLEAN", ("1", "0", "TRUE"), {
        "postgres": (True, False, True), "mariadb": (1, 0, 1), "sqlite": (1, 0, 1)}, types=FLAG_TYPES,
        routes=SQLITE_ROUTES),
    "sqlite-boolean-integers": Awkward("sqlite", "BOOLEAN", ("-1", "2", "1"), (-1, 2, 1), types=BIGINT_TYPES,
                                       routes=SQLITE_ROUTES),
    "sqlite-boolean-words": Awkward("sqlite", "BOOLEAN", ("'true'", "'yes'", "'TRUE'", "'t'", "'on'", "1", "-1"),
                                    ("true", "yes", "TRUE", "t", "on", "1", "-1"), types=TEXT_TYPES, routes=SQLITE_ROUTES),
    "sqlite-json": Awkward("sqlite", "JSON", (f"'{SQLITE_JSON}'", "'[1, 2]'", "'null'"), (SQLITE_JSON, "[1, 2]", "null"),
                           read_as={"postgres": "v::text"}, routes=SQLITE_ROUTES),
    "sqlite-text-beside-numbers": Awkward("sqlite", "", ("'007'", "7", "1.5", "'1e1'", "'-0'"),
                                          ("007", "7", "1.5", "1e1", "-0"), types=TEXT_TYPES, routes=SQLITE_ROUTES),
    "sqlite-any-text-beside-numbers": Awkward("sqlite", "ANY", ("'007'", "7"), ("007", "7"), types=TEXT_TYPES,
                                              strict=True, routes=SQLITE_ROUTES),
    "sqlite-any-blob-beside-text": Awkward("sqlite", "ANY", ("X'F000'", "'abc'"), None, ("postgres", "mariadb", "sqlite"),
                                           "BLOB", strict=True, routes=SQLITE_ROUTES),
    "sqlite-datetime-integer": Awkward("sqlite", "DATETIME", ("1700000000", "'2020-01-02 03:04:05'"),
                                       ("1700000000", "2020-01-02 03:04:05"), types=TEXT_TYPES, routes=SQLITE_ROUTES),
    "sqlite-date-integer": Awkward("sqlite", "DATE", ("20200102",), (20200102,), types=BIGINT_TYPES, routes=SQLITE_ROUTES),
    "sqlite-datetime": Awkward("sqlite", "DATETIME", tuple(f"'{text}'" for text in SQLITE_STAMPS), {
        "postgres": STAMPS, "mariadb": STAMPS, "sqlite": STAMP_TEXTS},
        types={"postgres": "timestamp(6) without time zone", "mariadb": "datetime(6)", "sqlite": "TIMESTAMP"},
        routes=SQLITE_ROUTES),
    "sqlite-blob-declared-text": Awkward("sqlite", "BLOB", ("'text in a blob column'",), ("text in a blob column",),
                                         types=TEXT_TYPES, routes=SQLITE_ROUTES),
    "sqlite-decimal-scale": Awkward("sqlite", "DECIMAL(5,2)", ("'1.00'", "'10.10'", "2.5", "-999.99"), {
        "postgres": SCALED, "mariadb": SCALED, "sqlite": (1, 10.1, 2.5, -999.99)},
        types={"postgres": "numeric(5,2)", "mariadb": "decimal(5,2)", "sqlite": "NUMERIC(5,2)"}, routes=SQLITE_ROUTES),
    "sqlite-decimal-more-digits": Awkward("sqlite", "DECIMAL(5,2)", ("1.5", "1.005"), None,
                                          ("postgres", "mariadb", "sqlite"), "DECIMAL(5,2)", routes=SQLITE_ROUTES),
    "sqlite-decimal-more-whole-digits": Awkward("sqlite", "NUMERIC(5,2)", ("1000",), None,
                                                ("postgres", "mariadb", "sqlite"), "NUMERIC(5,2)", routes=SQLITE_ROUTES),
    "sqlite-reals": Awkward("sqlite", "REAL", tuple(repr(value) for value in SQLITE_REALS), SQLITE_REALS,
                            types={"postgres": "double precision", "mariadb": "double", "sqlite": "REAL"},
                            routes=SQLITE_ROUTES),
    "sqlite-minus-zero": Awkward("sqlite", "", ("-0.0",), {"postgres": (-0.0,)}, ("mariadb", "sqlite"), "DOUBLE",
                                 routes=SQLITE_ROUTES),
    # Text in a UTF-16 file is checked as UTF-16: valid text travels as it is, a lone surrogate
    # (which SQLite would read as another character with the one after it) is refused.
    **{f"sqlite-{encoding.lower()}-text": Awkward(
        "sqlite", "TEXT", ("'é'", "'Zoë ☃ 😀 日本'", "'abc'"), ("é", "Zoë ☃ 😀 日本", "abc"), types=TEXT_TYPES,
        routes=SQLITE_ROUTES, encoding=encoding, targets=("postgres", "mariadb", "sqlite", "duckdb"))
       for encoding in ("UTF-16le", "UTF-16be")},
    "sqlite-utf-16le-lone-surrogate": Awkward(
        "sqlite", "TEXT", ("'ok é'", "CAST(X'00D87800' AS TEXT)"), None, ("postgres", "mariadb", "sqlite", "duckdb"),
        "TEXT", routes=SQLITE_ROUTES, encoding="UTF-16le", targets=("postgres", "mariadb", "sqlite", "duckdb")),
    "sqlite-text-not-utf8": Awkward("sqlite", "TEXT", ("'ok é'", "CAST(X'61F062' AS TEXT)"), None,
                                    ("postgres", "mariadb", "sqlite"), "TEXT", routes=SQLITE_ROUTES),
    # Beside an integer past 2^53 a REAL goes into a decimal by its shortest exact digits.
    "sqlite-real-into-numeric": Awkward("sqlite", "NUMERIC", ("9007199254740993", "0.30000000000000004"), {
        "postgres": (Decimal(9007199254740993), Decimal("0.30000000000000004")),
        "mariadb": (Decimal(9007199254740993), Decimal("0.30000000000000004")),
        "sqlite": ("9007199254740993", "0.30000000000000004")},
        types={"postgres": "numeric", "mariadb": "decimal(65,30)", "sqlite": "TEXT"}, routes=("direct", "cross")),
    "sqlite-expression-over-text": Awkward(
        "sqlite", "TEXT", ("'4.9'", "'05'", "'1E1'", "'-0'", "'2020-01-01'"), ("4.9", "05", "1E1", "-0", "2020-01-01"),
        select="SELECT id, upper(v) AS v FROM {t}", types=TEXT_TYPES, routes=SQLITE_ROUTES),
}
# The routes of each source: a DuckDB file's rows go out through the crucible's load and the
# direct path; a database's through the direct and the cross-target paths.
AWKWARD_ROUTES = {
    "duckdb": ("load", "direct"), "postgres": ("direct", "cross"), "mariadb": ("direct", "cross"), "sqlite": ("direct", "cross"),
}
AWKWARD_CASES = [
    (name, route, target)
    for name, case in AWKWARD.items() for route in case.routes or AWKWARD_ROUTES[case.source]
    for target in case.targets
]


def _move(engines, source_config, target, route, select, relation, out):
    ferry = Ferry()
    if route == "load":
        ferry.load_from_duckdb(source_config["path"], engines.config(target), select, engines.qualified(target, out))
    elif route == "crucible":  # into DuckDB first, then out of it
        crucible = str(engines.tmp / "crucible.duckdb")
        ferry.extract_to_duckdb(source_config, crucible, select, "main.crucible_rows")
        ferry.load_from_duckdb(crucible, engines.config(target), "SELECT * FROM main.crucible_rows",
                               engines.qualified(target, out))
    elif route == "direct":
        ferry.extract_to_target(source_config, engines.config(target), select, engines.qualified(target, out))
    else:
        ferry.load_cross_target(source_config, engines.config(target), relation, engines.qualified(target, out))


def _same(got, want):
    if isinstance(want, Decimal) and want.is_nan():
        return isinstance(got, Decimal) and got.is_nan()
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    if isinstance(want, float):
        return type(got) is float and got == want and math.copysign(1, got) == math.copysign(1, want)
    return type(got) is type(want) and got == want


@pytest.mark.parametrize("name, route, target", AWKWARD_CASES, ids=["-".join(case) for case in AWKWARD_CASES])
def test_awkward_values_arrive_exactly_or_are_refused(engines, tmp_path, name, route, target):
    case = AWKWARD[name]
    source_config, relation = engines.awkward_source(case, tmp_path)
    out = f"awk_{uuid.uuid4().hex[:8]}"
    select = case.select.format(t=relation) if case.select else f"SELECT * FROM {relation}"
    if target in case.refused:
        Ferry().extract_to_target(engines.config("postgres"), engines.config(target), "SELECT 7 AS id, 'old' AS v",
                                  engines.qualified(target, out))
        with pytest.raises(RuntimeError) as raised:
            _move(engines, source_config, target, route, select, relation, out)
        message = str(raised.value)
        assert "\n" not in message and "'v'" in message and case.refused_type in message, message
        assert engines.read(target, out, ["id", "v"]) == [[7, "old"]]
        return
    _move(engines, source_config, target, route, select, relation, out)
    want = case.want.get(target) if isinstance(case.want, dict) else case.want
    wants = want if isinstance(case.literal, tuple) else (want,)
    got = engines.read(target, out, ["id", case.read_as.get(target, "v")])
    assert [row[0] for row in got] == list(range(1, len(wants) + 2))
    for row, wanted in zip(got, wants):
        assert _same(row[1], wanted), (row[1], wanted)
    assert got[-1][1] is None
    if target in case.types:
        assert engines.types(target, out)["v"] == case.types[target]


SEED_CSV = (
    "id,odd,big,n,flag,d,ts\n"
    '1,"Zoë ☃ 日本 back\\slash \'single\' ""double"" ; --",9223372036854775807,1234567890123456789012345678.0123456789,true,1960-02-29,2020-01-01 10:00:00.123456\n'
    "2,,-9223372036854775808,-0.0000000001,false,1969-12-31,1900-01-01 00:00:00.000001\n"
    f'3,"{LONG_TEXT}",0,0,,,\n'
    '4,"CR\r\nLF ""NULL""",1,0.1234567890123456789012345,TRUE,0001-01-01,0001-01-01 00:00:00\n'
)
SEED_ROWS = [
    [1, "Zoë ☃ 日本 back\\slash 'single' \"double\" ; --", 9223372036854775807, BIG_DECIMAL, True,
     datetime.date(1960, 2, 29), datetime.datetime(2020, 1, 1, 10, 0, 0, 123456)],
    [2, None, -9223372036854775808, TINY_DECIMAL, False, datetime.date(1969, 12, 31), datetime.datetime(1900, 1, 1, 0, 0, 0, 1)],
    [3, LONG_TEXT, 0, Decimal("0"), None, None, None],
    [4, 'CR\r\nLF "NULL"', 1, Decimal("0.1234567890123456789012345"), True, datetime.date(1, 1, 1), datetime.datetime(1, 1, 1)],
]
SEED_COLUMNS = ["id", "odd", "big", "n", "flag", "d", "ts"]
SEED_FLAG_TYPES = {"postgres": "boolean", "mariadb": "tinyint(1)", "sqlite": "boolean"}
# 28 digits before the point and 25 after: every digit kept, as text where SQLite has no exact type.
SEED_N_TYPES = {"postgres": "numeric(53,25)", "mariadb": "decimal(53,25)", "sqlite": "text"}


@pytest.mark.parametrize("target", ["postgres", "mariadb", "sqlite"])
def test_seed_values_arrive_faithfully(engines, target, tmp_path):
    csv = tmp_path / "awkward.csv"
    csv.write_text(SEED_CSV, encoding="utf-8")
    out = f"seed_{uuid.uuid4().hex[:8]}"
    result = Ferry().load_seed(str(csv), engines.config(target), engines.qualified(target, out), "full-refresh")
    assert result["rows"] == 4
    got = engines.read(target, out, SEED_COLUMNS)
    for got_row, want_row in zip(got, SEED_ROWS, strict=True):
        for column, got_value, want_value in zip(SEED_COLUMNS, got_row, want_row, strict=True):
            assert _normal(column, got_value, target) == _expected(column, want_value, target), (column, got_value)
    types = engines.types(target, out)
    assert (types["flag"].lower(), types["n"].lower()) == (SEED_FLAG_TYPES[target], SEED_N_TYPES[target])
    if target == "sqlite":  # timestamps as SQLite reads them: full microseconds, no zone marker
        assert got[0][6] == "2020-01-01 10:00:00.123456"


@pytest.mark.parametrize("columns, target, ddl", [
    ([("a", "BOOLEAN"), ("b", "DECIMAL")], "mariadb", "CREATE TABLE {table} (`a` tinyint(1), `b` decimal(65,30))"),
    ([("a", "UBIGINT"), ("b", "JSON"), ("c", "TIMESTAMP WITH TIME ZONE")], "postgres",
     'CREATE TABLE {table} ("a" numeric(20,0), "b" json, "c" timestamptz)'),
    ([("a", "DECIMAL(40,35)"), ("b", "VARCHAR(5000)")], "mysql", "CREATE TABLE {table} (`a` decimal(35,30), `b` longtext CHARACTER SET utf8mb4)"),
    ([("x y", "DATE"), ("c", "HUGEINT"), ("d", "DECIMAL(12,2)"), ("e", "DECIMAL(38,10)")], "sqlite",
     'CREATE TABLE {table} ("x y" DATE, "c" NUMERIC(39,0), "d" NUMERIC(12,2), "e" TEXT)'),
], ids=["mariadb", "postgres", "mysql-limits", "sqlite"])
def test_table_ddl_per_target(columns, target, ddl):
    assert target_types.stream_typing(columns, target, "duckdb").table_ddl == ddl


def test_untyped_targets_and_unknown_columns():
    assert target_types.stream_typing([("a", "INTEGER")], "snowflake", "postgres") is None
    typing = target_types.stream_typing([("a", "BOOLEAN"), ("b", "")], "mariadb", "postgres")
    assert typing.table_ddl is None and typing.casts == {"a": target_types.Cast.INTEGER}
    assert typing.source_sql("SELECT a, b FROM t", "postgres", [("a", "BOOLEAN"), ("b", "")]) == (
        'SELECT CAST(wend_typed."a" AS INT) AS "a", wend_typed."b" FROM (\nSELECT a, b FROM t\n) AS wend_typed'
    )
    # The query goes in untouched, whatever a parser would make of it; a closing comment stays shut.
    query = "SELECT a, b FROM t WHERE a @@ 'x' -- note;"
    assert typing.source_sql(query + " ;", "postgres", [("a", "BOOLEAN"), ("b", "")]).endswith(
        f"FROM (\n{query}\n) AS wend_typed")


@pytest.mark.parametrize("target, message", [
    ("mariadb", r"^column 'v' of type DECIMAL holds more than 35 digits before the point, which MariaDB cannot store$"),
    ("postgres", None),  # numeric holds it
], ids=["mariadb-refuses", "postgres-holds"])
def test_a_value_the_target_cannot_hold(engines, target, message):
    """A short error that quotes no row, and the old table as it was; else the value, whole."""
    huge = Decimal("1" + "0" * 40 + ".5")
    source = f"huge_{uuid.uuid4().hex[:8]}"
    engines.pg_con.execute(f"CREATE TABLE {source} (id int, v numeric, note text)")
    engines.pg_con.execute(f"INSERT INTO {source} VALUES (1, %s, 'row text not to quote')", [huge])
    out = f"kept_{uuid.uuid4().hex[:8]}"
    ferry = Ferry()
    ferry.extract_to_target(engines.config("postgres"), engines.config(target), "SELECT 7 AS id, 1 AS v, 'old' AS note",
                            engines.qualified(target, out))
    query = f"SELECT id, v, note FROM {source}"
    if message is None:
        ferry.extract_to_target(engines.config("postgres"), engines.config(target), query, engines.qualified(target, out))
        assert engines.read(target, out, ["id", "v", "note"]) == [[1, huge, "row text not to quote"]]
        return
    with pytest.raises(RuntimeError, match=message) as raised:
        ferry.extract_to_target(engines.config("postgres"), engines.config(target), query, engines.qualified(target, out))
    assert "row text" not in str(raised.value) and str(huge) not in str(raised.value)
    assert engines.read(target, out, ["id", "v", "note"]) == [[7, 1, "old"]]


def test_duckdb_source_hands_huge_integers_over_as_text():
    columns = [("h", "HUGEINT"), ("u", "UBIGINT"), ("n", "DECIMAL(38,10)")]
    stream = db_stream.typed_stream(columns, "postgres", "duckdb", "SELECT h, u, n FROM m")
    assert stream.sql == 'SELECT CAST(wend_typed."h" AS TEXT) AS "h", CAST(wend_typed."u" AS TEXT) AS "u", wend_typed."n" FROM (\nSELECT h, u, n FROM m\n) AS wend_typed'
    assert stream.options == {
        "target_options": {"table_ddl": 'CREATE TABLE {table} ("h" numeric(39,0), "u" numeric(20,0), "n" numeric(38,10))'}}
