"""Watermark literals: the forms per dialect, and values that read back as themselves."""

from __future__ import annotations

import datetime
import sqlite3
import uuid
from decimal import Decimal

import duckdb
import pytest
import sqlglot
from sqlglot import exp

from wend.extraction.crest import format_watermark, supported_dialects

TS = datetime.datetime(2024, 1, 31, 8, 5, 3, 120)
TS_OFFSET = datetime.datetime(2024, 1, 31, 8, 5, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
DAY = datetime.date(2024, 1, 31)

LITERALS = [
    # (value, source_type, column_type, literal)
    (None, "postgres", "date", "NULL"),
    (None, "sqlserver", "integer", "NULL"),
    (None, "duckdb", "varchar", "NULL"),
    (TS, "postgres", "timestamp", "E'2024-01-31 08:05:03.000120'::TIMESTAMP"),
    (TS_OFFSET, "duckdb", "timestamp_tz", "TIMESTAMP '2024-01-31 08:05:03.000000'"),
    (DAY, "oracle", "timestamp", "TO_TIMESTAMP('2024-01-31 00:00:00.000000', 'YYYY-MM-DD HH24:MI:SS.FF6')"),
    (TS, "sqlserver", "datetime", "CONVERT(DATETIME2, '2024-01-31 08:05:03.000120', 121)"),
    (TS, "clickhouse", "timestamp_ntz", "toDateTime64('2024-01-31 08:05:03.000120', 6)"),
    (TS, "snowflake", "timestampz", "TO_TIMESTAMP('2024-01-31 08:05:03.000120')"),
    (TS, "mariadb", "timestamp", "'2024-01-31 08:05:03.000120'"),
    (TS, "redshift", "date", "'2024-01-31'::DATE"),
    (TS_OFFSET, "trino", "date", "DATE '2024-01-31'"),
    (DAY, "clickhouse", "date", "toDate('2024-01-31')"),
    (DAY, "snowflake", "date", "TO_DATE('2024-01-31')"),
    (DAY, "oracle", "date", "TO_DATE('2024-01-31', 'YYYY-MM-DD')"),
    ("2024-01-31T10:00:00Z", "sqlserver", "date", "CONVERT(DATE, '2024-01-31', 23)"),
    ("2024-01-31T10:00:00Z", "sqlserver", "timestamp", "CONVERT(DATETIME2, '2024-01-31T10:00:00Z', 121)"),
    ("O'Brien-and-more", "postgres", "date", "E'O''Brien-an'::DATE"),
    (20240131, "bigquery", "date", "DATE '20240131'"),
    (datetime.date(999, 1, 2), "duckdb", "date", "DATE '0999-01-02'"),
    (TS, "postgres", "DATE", "E'2024-01-31 08:05:03.000120'"),
    ("7", "postgres", "INTEGER", "E'7'"),
    ("a\\b'c", "postgres", "text", "E'a\\\\b''c'"),
    ("a\\b'c", "redshift", "text", "'a\\\\b''c'"),
    ("a\\b'c", "trino", "text", "'a\\b''c'"),
    (TS, "Postgres", "timestamp", "'2024-01-31 08:05:03.000120'"),
    (DAY, "spark", "date", "'2024-01-31'"),
    (TS, "s3", "timestamp", "'2024-01-31 08:05:03.000120'"),
    (TS_OFFSET, "postgres", "timestamptz", "E'2024-01-31 08:05:03+02:00'"),
    ("O'Brien", "postgres", "varchar", "E'O''Brien'"),
    ("O'Brien", "sqlserver", "nvarchar", "N'O''Brien'"),
    (2.9, "postgres", "integer", "2"),
    (-2.9, "postgres", "bigint", "-2"),
    (Decimal("7.00"), "postgres", "int", "7"),
    (" 42 ", "postgres", "smallint", "42"),
    (True, "postgres", "int", "1"),
    (Decimal("12.50"), "postgres", "decimal", "12.50"),
    (Decimal("1E+2"), "postgres", "numeric", "1E+2"),
    (2.0, "postgres", "float", "2.0"),
    (1e-05, "postgres", "float", "1e-05"),
    (5, "postgres", "number", "5"),
    ("1e5", "postgres", "number", "1e5"),
    ("-.5", "postgres", "number", "-.5"),
]


@pytest.mark.parametrize(
    "value, source_type, column_type, literal", LITERALS,
    ids=[f"{v!r}-{s}-{c}" for v, s, c, _ in LITERALS],
)
def test_literal_forms(value, source_type, column_type, literal):
    assert format_watermark(value, source_type, column_type) == literal


def test_column_type_defaults_to_timestamp():
    assert format_watermark(TS, "postgres") == "E'2024-01-31 08:05:03.000120'::TIMESTAMP"


BAD_VALUES = [
    ("4.2", "integer", ValueError),
    ("forty", "int", ValueError),
    ("1_000", "int", ValueError),
    (float("nan"), "integer", ValueError),
    (Decimal("NaN"), "integer", ValueError),
    (float("inf"), "integer", OverflowError),
    (DAY, "integer", TypeError),
    (TS, "bigint", TypeError),
    ("1; DROP TABLE t", "decimal", ValueError),
    ("1.2.3", "numeric", ValueError),
    (float("nan"), "float", ValueError),
    (float("-inf"), "float", ValueError),
    (DAY, "number", ValueError),
    (True, "decimal", ValueError),
]


@pytest.mark.parametrize(
    "value, column_type, error", BAD_VALUES, ids=[f"{v!r}-{c}" for v, c, _ in BAD_VALUES],
)
def test_numbers_that_are_no_numbers_are_refused(value, column_type, error):
    with pytest.raises(error):
        format_watermark(value, "postgres", column_type)


def test_supported_dialects():
    dialects = supported_dialects()
    assert dialects == [
        "bigquery", "clickhouse", "databricks", "duckdb", "mariadb", "mysql", "oracle",
        "postgres", "redshift", "snowflake", "sqlite", "sqlserver", "trino",
    ]
    dialects.append("s3")
    assert "s3" not in supported_dialects()


# Values read from data that must come back unchanged from the literal.
AWKWARD = {
    "quote": "O'Brien",
    "quotes-only": "''",
    "backslash": "C:\\temp\\new",
    "trailing-backslash": "ends with\\",
    "backslash-quote": "\\' OR 1=1 --",
    "escape-lookalikes": "\\n\\t\\0\\x41\\u00e9",
    "double-backslash": "\\\\",
    "line-breaks": "one\ntwo\r\nthree\r",
    "backslash-line-break": "a\\\nb\\\r\nc",
    "non-ascii": "Zoë ☃ 日本",
    "like-wildcards": "100%_done",
    "tab": "a\tb",
}


@pytest.fixture(scope="module")
def duckdb_select():
    with duckdb.connect() as con:
        yield lambda sql: con.execute(sql).fetchone()[0]


@pytest.fixture(scope="module")
def sqlite_select():
    con = sqlite3.connect(":memory:")
    yield lambda sql: con.execute(sql).fetchone()[0]
    con.close()


@pytest.fixture
def postgres_select(pg_connect):
    con = pg_connect()
    return lambda sql: con.execute(sql).fetchone()[0]


@pytest.fixture
def mariadb_select(mariadb_connect):
    con = mariadb_connect()

    def select(sql):
        with con.cursor() as cur:
            cur.execute(sql)
            return cur.fetchone()[0]

    return select


ENGINES = {
    "duckdb": "duckdb_select",
    "sqlite": "sqlite_select",
    "postgres": "postgres_select",
    "mariadb": "mariadb_select",
    "mysql": "mariadb_select",
}


@pytest.mark.parametrize("dialect", list(ENGINES))
def test_text_values_round_trip_on_the_real_engine(dialect, request):
    select = request.getfixturevalue(ENGINES[dialect])
    values = dict(AWKWARD)
    if dialect in ("mariadb", "mysql"):
        values["nul"] = "a\x00b"  # the other engines refuse a NUL in SQL text outright
    for name, value in values.items():
        literal = format_watermark(value, dialect, "varchar")
        assert select(f"SELECT {literal}") == value, name


@pytest.fixture(params=["", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"],
                ids=["default-mode", "no-backslash-escapes", "ansi-quotes"])
def mariadb_mode(request, mariadb_connect):
    """A MariaDB connection whose session sql_mode is the param."""
    con = mariadb_connect()
    with con.cursor() as cur:
        cur.execute("SET SESSION sql_mode = %s", [request.param])
    return con


@pytest.mark.parametrize("dialect", ["mariadb", "mysql"])
def test_mysql_literals_mean_the_same_under_every_sql_mode(mariadb_mode, dialect):
    attack = "zz2\\' OR 1=1 -- "
    with mariadb_mode.cursor() as cur:
        for name, value in {**AWKWARD, "attack": attack, "nul": "a\x00b"}.items():
            cur.execute(f"SELECT {format_watermark(value, dialect, 'text')}")
            assert cur.fetchone()[0] == value, name
        # As an increment's condition: the column's collation decides, as for a bound value.
        cur.execute("CREATE TEMPORARY TABLE increments (id int, mark varchar(40) COLLATE utf8mb4_general_ci,"
                    " exact varchar(40) COLLATE utf8mb4_bin, latin varchar(40) CHARACTER SET latin1,"
                    " at datetime(6))")
        cur.executemany("INSERT INTO increments VALUES (%s, %s, %s, %s, %s)", [
            (1, "a\\b'c", "a\\b'c", "a\\b'c", "2024-01-31 08:05:03"),
            (2, "A\\b'c", "A\\b'c", "A\\b'c", "2024-01-31 08:05:04"),
            (3, "a\\b'd", "a\\b'd", "a\\b'd", "2024-02-01"),
            (4, "a\\\\", "a\\\\", "a\\\\", "2024-01-01")])
        for column in ("mark", "exact", "latin", "at"):
            for value in ("a\\b'c", "A\\b'c", "a\\", "2024-01-31 08:05:03.000000", "2024-01-31 08:05:03+00:00"):
                cur.execute(f"SELECT id FROM increments WHERE {column} > {format_watermark(value, dialect, 'text')}"
                            " ORDER BY id")
                picked = cur.fetchall()
                cur.execute(f"SELECT id FROM increments WHERE {column} > %s ORDER BY id", [value])
                assert picked == cur.fetchall(), (column, value)
        cur.execute("DROP TEMPORARY TABLE increments")


@pytest.fixture(params=["off", "on"], ids=["standard-strings-off", "standard-strings-on"])
def postgres_role(request, postgres_db, pg_connect):
    """A connection as a role of our own whose standard_conforming_strings is set to the param."""
    import psycopg

    role = f"wend_crest_{uuid.uuid4().hex[:10]}"
    admin = pg_connect()
    admin.execute(f"CREATE ROLE {role} LOGIN")
    admin.execute(f"ALTER ROLE {role} SET standard_conforming_strings = {request.param}")
    con = psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=role,
                          dbname=postgres_db.database, autocommit=True)
    try:
        assert con.execute("SHOW standard_conforming_strings").fetchone()[0] == request.param
        yield con
    finally:
        con.close()
        admin.execute(f"DROP OWNED BY {role}")
        admin.execute(f"DROP ROLE {role}")


def test_postgres_literals_mean_the_same_under_either_string_setting(postgres_role):
    con = postgres_role
    attack = "zz2\\' OR 1=1 -- "
    for name, value in {**AWKWARD, "attack": attack}.items():
        assert con.execute(f"SELECT {format_watermark(value, 'postgres', 'text')}").fetchone()[0] == value, name
    # As an increment's condition: exactly the rows past the watermark, as a bound value selects them.
    con.execute("CREATE TEMP TABLE increments (id int, mark text)")
    con.execute("INSERT INTO increments SELECT g, 'zz2' FROM generate_series(1, 10) g")
    con.execute("INSERT INTO increments VALUES (11, 'zz3')")
    picked = con.execute(f"SELECT id FROM increments WHERE mark > {format_watermark(attack, 'postgres', 'text')}")
    assert picked.fetchall() == con.execute("SELECT id FROM increments WHERE mark > %s", [attack]).fetchall() == [(11,)]
    for column_type, expected in (("date", "2024-01-31"), ("timestamp", "2024-01-31 08:05:03.000120")):
        assert str(con.execute(f"SELECT {format_watermark(TS, 'postgres', column_type)}").fetchone()[0]) == expected


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "mariadb"])
@pytest.mark.parametrize("column_type", ["date", "timestamp"])
def test_date_and_time_literals_read_back_on_the_real_engine(dialect, column_type, request):
    select = request.getfixturevalue(ENGINES[dialect])
    value = str(select(f"SELECT {format_watermark(TS, dialect, column_type)}"))
    assert value == ("2024-01-31" if column_type == "date" else "2024-01-31 08:05:03.000120")


SQLGLOT_DIALECTS = {
    "redshift": "redshift",
    "snowflake": "snowflake",
    "bigquery": "bigquery",
    "databricks": "databricks",
    "clickhouse": "clickhouse",
    "trino": "trino",
    "oracle": "oracle",
    "mysql": "mysql",
}


@pytest.mark.parametrize("dialect", list(SQLGLOT_DIALECTS))
@pytest.mark.parametrize("name", list(AWKWARD))
def test_text_values_round_trip_in_the_dialects_reader(dialect, name):
    """Engines that are not here: their string-literal rules as sqlglot's reader applies them."""
    value = AWKWARD[name]
    literal = format_watermark(value, dialect, "varchar")
    tree = sqlglot.parse_one(f"SELECT {literal}", read=SQLGLOT_DIALECTS[dialect])
    selected = tree.selects[0]
    if isinstance(selected, exp.Introducer):  # MySQL's hexadecimal text, for a backslash
        assert dialect == "mysql" and selected.this == "_utf8mb4" and "\\" in value
        assert bytes.fromhex(selected.expression.this).decode("utf-8") == value
        return
    assert isinstance(selected, exp.Literal)
    assert selected.this == value


SQLSERVER = [
    ("O'Brien", "N'O''Brien'"),
    ("ends with\\", "N'ends with\\'"),
    ("a\\\nb", "N'a\\\\\n\nb'"),
    ("a\\\r\nb", "N'a\\\\\n\r\nb'"),
    ("C:\\temp", "N'C:\\temp'"),
]


@pytest.mark.parametrize("value, literal", SQLSERVER, ids=[repr(v) for v, _ in SQLSERVER])
def test_sqlserver_keeps_a_backslash_before_a_line_break(value, literal):
    # T-SQL drops a backslash followed by a line break (line continuation) and reads a
    # backslash anywhere else as itself.
    assert format_watermark(value, "sqlserver", "nvarchar") == literal


def test_backslash_dialects_keep_the_form_around_the_escaped_value():
    assert format_watermark("x\\", "mysql", "timestamp") == "_utf8mb4 X'785C'"
    assert format_watermark("x'", "mariadb", "timestamp") == "'x'''"
    assert format_watermark("x'\\", "bigquery", "date") == "DATE 'x\\'\\\\'"
    assert format_watermark("x'\\", "databricks", "timestamp") == "TIMESTAMP 'x\\'\\\\'"
    assert format_watermark("x'\\", "snowflake", "timestamp") == "TO_TIMESTAMP('x''\\\\')"
    assert format_watermark("x'\\", "duckdb", "timestamp") == "TIMESTAMP 'x''\\'"
