"""Sling URLs built from profile output configs: the text forms, and their use by the real Sling."""

from __future__ import annotations

import os
import sqlite3
import uuid

import duckdb
import pytest
from psycopg import sql as pgsql

from wend.extraction.cartographer import _quote, _safe, map_to_sling_url, supported_types
from wend.extraction.ferry import Ferry
from wend.extraction.sling_process import owned_replication
from wend.extraction.sling_process import private_replication_file as _private_replication_file

ALL_TYPES = [
    "azure", "bigquery", "clickhouse", "databricks", "duckdb", "gcs", "mariadb", "mysql",
    "oracle", "postgres", "redshift", "s3", "snowflake", "sqlite", "sqlserver", "trino",
]

URL_CASES = [
    # postgres
    ("pg-defaults", {"type": "postgres"}, "postgres://:@localhost:5432/?sslmode=disable"),
    ("pg-dbname-wins-prefer-disabled",
     {"type": "postgres", "user": "etl", "host": "pg1", "port": 5433, "dbname": "analytics",
      "database": "other", "sslmode": "prefer"},
     "postgres://etl:@pg1:5433/analytics?sslmode=disable"),
    ("pg-allow", {"type": "postgres", "sslmode": "allow"}, "postgres://:@localhost:5432/?sslmode=disable"),
    ("pg-Prefer-kept", {"type": "postgres", "sslmode": "Prefer"}, "postgres://:@localhost:5432/?sslmode=Prefer"),
    ("pg-sslmode-none", {"type": "postgres", "sslmode": None}, "postgres://:@localhost:5432/?sslmode="),
    ("pg-search-path",
     {"type": "postgres", "sslmode": "verify-full", "schema": "raw data"},
     "postgres://:@localhost:5432/?sslmode=verify-full&search_path=raw+data"),
    ("pg-empty-schema", {"type": "postgres", "schema": ""}, "postgres://:@localhost:5432/?sslmode=disable"),
    ("pg-schema-zero", {"type": "postgres", "schema": 0}, "postgres://:@localhost:5432/?sslmode=disable"),
    ("pg-schema-text-zero", {"type": "postgres", "schema": "0"},
     "postgres://:@localhost:5432/?sslmode=disable&search_path=0"),
    ("pg-present-none-dbname", {"type": "postgres", "dbname": None, "database": "x"},
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("pg-present-none-host", {"type": "postgres", "host": None}, "postgres://:@:5432/?sslmode=disable"),
    # A blank in the user-info is %20: Sling reads "+" there as a plus sign.
    ("pg-user-encoded", {"type": "postgres", "user": "a b@c"}, "postgres://a%20b%40c:@localhost:5432/?sslmode=disable"),
    ("pg-password-encoded", {"type": "postgres", "pass": "p@/:%+ q~_.-", "host": "h b/x"},
     "postgres://:p%40%2F%3A%25%2B%20q~_.-@h b/x:5432/?sslmode=disable"),
    ("pg-password-wins-over-pass", {"type": "postgres", "password": "a", "pass": "b"},
     "postgres://:a@localhost:5432/?sslmode=disable"),
    ("pg-time-outs",
     {"type": "postgres", "schema": "s", "connect_timeout": 3, "options": "-c statement_timeout=5000",
      "keepalives_idle": "20", "keepalives_interval": 5, "keepalives_count": 4, "tcp_user_timeout": 9000},
     "postgres://:@localhost:5432/?sslmode=disable&search_path=s&connect_timeout=3"
     "&options=-c+statement_timeout%3D5000&tcp_keepalives_idle=20&tcp_keepalives_interval=5"
     "&tcp_keepalives_count=4&tcp_user_timeout=9000"),
    ("pg-time-outs-unset", {"type": "postgres", "connect_timeout": None, "options": ""},
     "postgres://:@localhost:5432/?sslmode=disable"),
    # redshift
    ("redshift-defaults", {"type": "redshift"}, "redshift://:@:5439/?sslmode=require"),
    ("redshift-no-search-path",
     {"type": "redshift", "host": "rs1", "user": "etl", "database": "dev", "schema": "raw"},
     "redshift://etl:@rs1:5439/dev?sslmode=require"),
    ("redshift-prefer", {"type": "redshift", "sslmode": "prefer"}, "redshift://:@:5439/?sslmode=disable"),
    # mysql and mariadb
    ("mysql-defaults", {"type": "mysql"}, "mysql://:@localhost:3306/?maxAllowedPacket=0"),
    ("mariadb-fallback-keys", {"type": "mariadb", "username": "etl", "server": "db1", "schema": "shop"},
     "mysql://etl:@db1:3306/shop?maxAllowedPacket=0"),
    ("mysql-first-keys-win",
     {"type": "mysql", "user": "u", "username": "x", "host": "h", "server": "s", "database": "d", "schema": "y"},
     "mysql://u:@h:3306/d?maxAllowedPacket=0"),
    ("mysql-present-none-host", {"type": "mysql", "host": None, "server": "s"}, "mysql://:@:3306/?maxAllowedPacket=0"),
    ("mariadb-time-outs", {"type": "mariadb", "connect_timeout": 3, "read_timeout": "2.5", "write_timeout": 60},
     "mysql://:@localhost:3306/?timeout=3s&readTimeout=2.5s&writeTimeout=60s&maxAllowedPacket=0"),
    # sqlserver
    ("mssql-defaults", {"type": "sqlserver"}, "sqlserver://:@:1433/"),
    ("mssql-encrypt-true", {"type": "sqlserver", "server": "sql1", "database": "dw", "encrypt": True},
     "sqlserver://:@sql1:1433/dw?encrypt=true"),
    ("mssql-encrypt-false", {"type": "sqlserver", "encrypt": False},
     "sqlserver://:@:1433/?encrypt=false&TrustServerCertificate=true"),
    ("mssql-trust-false", {"type": "sqlserver", "encrypt": False, "trust_cert": False},
     "sqlserver://:@:1433/?encrypt=false&TrustServerCertificate=false"),
    ("mssql-encrypt-text-false", {"type": "sqlserver", "encrypt": "false"}, "sqlserver://:@:1433/?encrypt=false"),
    ("mssql-encrypt-Strict", {"type": "sqlserver", "encrypt": "Strict"}, "sqlserver://:@:1433/?encrypt=strict"),
    ("mssql-encrypt-zero", {"type": "sqlserver", "encrypt": 0},
     "sqlserver://:@:1433/?encrypt=0&TrustServerCertificate=true"),
    ("mssql-encrypt-none", {"type": "sqlserver", "encrypt": None}, "sqlserver://:@:1433/"),
    ("mssql-trust-only", {"type": "sqlserver", "TrustServerCertificate": True},
     "sqlserver://:@:1433/?TrustServerCertificate=true"),
    ("mssql-trust-none-wins", {"type": "sqlserver", "trust_cert": None, "TrustServerCertificate": True},
     "sqlserver://:@:1433/"),
    # oracle
    ("oracle-defaults", {"type": "oracle"}, "oracle://:@:1521?service_name="),
    ("oracle-database", {"type": "oracle", "host": "ora1", "database": "PDB1"}, "oracle://:@ora1:1521?service_name=PDB1"),
    ("oracle-service-wins", {"type": "oracle", "host": "ora1", "database": "PDB1", "service": "SALES", "port": 1522},
     "oracle://:@ora1:1522?service_name=SALES"),
    # clickhouse
    ("ch-defaults", {"type": "clickhouse"}, "clickhouse://default:@localhost:9000/default"),
    ("ch-fallback-keys", {"type": "clickhouse", "username": "etl", "schema": "events"},
     "clickhouse://etl:@localhost:9000/events"),
    ("ch-present-none-user", {"type": "clickhouse", "user": None, "username": "etl", "schema": "events"},
     "clickhouse://:@localhost:9000/events"),
    ("ch-present-none-host", {"type": "clickhouse", "host": None}, "clickhouse://default:@:9000/default"),
    ("ch-numeric-port", {"type": "clickhouse", "port": 8123}, "clickhouse://default:@localhost:8123/default"),
    # trino
    ("trino-defaults", {"type": "trino"}, "trino://@:8080/"),
    ("trino-no-password",
     {"type": "trino", "user": "analyst", "host": "localhost", "database": "lake", "schema": "sales", "password": "pw"},
     "trino://analyst@localhost:8080/lake?schema=sales"),
    # snowflake
    ("sf-role-only", {"type": "snowflake", "account": "xy12345", "database": "DW", "role": "ANALYST"},
     "snowflake://:@xy12345/DW?role=ANALYST"),
    ("sf-param-order", {"type": "snowflake", "role": "R", "warehouse": "W", "schema": "S"},
     "snowflake://:@/?schema=S&warehouse=W&role=R"),
    ("sf-role-blank", {"type": "snowflake", "role": "DATA ENGINEER", "account": "a b"},
     "snowflake://:@a b/?role=DATA+ENGINEER"),
    # bigquery
    ("bq-schema-location", {"type": "bigquery", "project": "p1", "schema": "raw", "location": "EU"},
     "bigquery://p1?dataset=raw&location=EU"),
    ("bq-present-none-dataset", {"type": "bigquery", "database": "p1", "dataset": None, "schema": "raw"},
     "bigquery://p1"),
    ("bq-dataset-zero", {"type": "bigquery", "project": "p", "dataset": 0}, "bigquery://p?dataset=0"),
    # databricks
    ("dbx-no-token", {"type": "databricks", "host": "localhost", "http_path": "//sql/1.0/w1", "catalog": "main"},
     "databricks://token:@localhost:443/sql/1.0/w1?catalog=main"),
    ("dbx-token", {"type": "databricks", "token": "dapi/1+2 3", "catalog": "c", "schema": "s"},
     "databricks://token:dapi%2F1%2B2%203@:443/?catalog=c&schema=s"),
    # duckdb and sqlite
    ("duckdb-default", {"type": "duckdb"}, "duckdb://:memory:"),
    ("duckdb-path", {"type": "duckdb", "path": "/data/w.duckdb"}, "duckdb:///data/w.duckdb"),
    ("duckdb-memory-name", {"type": "duckdb", "path": ":memory:x"}, "duckdb://:memory:x"),
    ("duckdb-present-none-path", {"type": "duckdb", "path": None, "database": "w.duckdb"}, "duckdb://"),
    ("sqlite-default", {"type": "sqlite"}, "sqlite://"),
    ("sqlite-database", {"type": "sqlite", "database": "local.db"}, "sqlite://local.db"),
    # buckets
    ("s3-region", {"type": "s3", "bucket": "b1", "region": "us-east-1"}, "s3://b1?region=us-east-1"),
    ("s3-keys-in-order",
     {"type": "s3", "bucket": "b1", "secret_access_key": "s/e+c ret", "access_key_id": "AK", "region": "r"},
     "s3://b1?region=r&access_key_id=AK&secret_access_key=s%2Fe%2Bc+ret"),
    ("gcs-project", {"type": "gcs", "bucket": "b1", "project": "p1"}, "gs://b1?project=p1"),
    ("gcs-project-false", {"type": "gcs", "bucket": "b1", "project": False}, "gs://b1"),
    ("gcs-project-zero", {"type": "gcs", "bucket": "b1", "project": 0}, "gs://b1"),
    ("azure", {"type": "azure", "account": "acct", "container": "c1"}, "azure://acct/c1"),
    ("azure-defaults", {"type": "azure"}, "azure:///"),
    ("azure-key", {"type": "azure", "account": "a", "container": "c", "access_key": "k=="}, "azure://a/c?access_key=k%3D%3D"),
]


def test_relative_duckdb_path_is_anchored_at_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert map_to_sling_url({"type": "duckdb", "database": "sub/w.duckdb"}) == f"duckdb://{tmp_path}/sub/w.duckdb"


@pytest.mark.parametrize("config, url", [c[1:] for c in URL_CASES], ids=[c[0] for c in URL_CASES])
def test_url_forms(config, url):
    before = dict(config)
    assert map_to_sling_url(config) == url
    assert config == before


def test_mariadb_builds_the_mysql_url():
    config = {"user": "etl", "password": "pw", "host": "h", "port": 3307, "database": "d"}
    assert map_to_sling_url({**config, "type": "mariadb"}) == map_to_sling_url({**config, "type": "mysql"})


@pytest.mark.parametrize("config", [{}, {"type": ""}, {"type": None}, {"type": 0}], ids=["absent", "empty", "none", "zero"])
def test_missing_type(config):
    with pytest.raises(ValueError) as info:
        map_to_sling_url(config)
    assert str(info.value) == "Output config must have a 'type' field"


@pytest.mark.parametrize("adapter_type, shown", [("Postgres", "Postgres"), ("postgres ", "postgres "),
                                                 ("fabric", "fabric"), (5, "5")],
                         ids=["case", "blank", "unknown", "number"])
def test_unsupported_type(adapter_type, shown):
    config = {"type": adapter_type, "password": "s3cret-planted"}
    with pytest.raises(ValueError) as info:
        map_to_sling_url(config)
    assert str(info.value) == f"Unsupported adapter type '{shown}'. Supported: {', '.join(ALL_TYPES)}"


@pytest.mark.parametrize("config", [{"type": "postgres", "connect_timeout": "soon"},
                                    {"type": "mariadb", "read_timeout": "s3cret-planted"}], ids=["postgres", "mariadb"])
def test_time_out_that_is_no_number(config):
    key = next(key for key in config if key != "type")
    with pytest.raises(ValueError) as info:
        map_to_sling_url(config)
    assert str(info.value) == f"The profile's '{key}' must be a number"


def test_type_that_cannot_be_looked_up():
    with pytest.raises(TypeError):
        map_to_sling_url({"type": ["postgres"]})


def test_supported_types_is_a_fresh_sorted_list():
    first = supported_types()
    assert first == ALL_TYPES
    first.clear()
    assert supported_types() == ALL_TYPES


@pytest.mark.parametrize("val, default, text", [
    (None, "", ""), (None, "d", "d"), (5432, "", "5432"), (5432.0, "", "5432.0"), (True, "", "True"),
    ("a b/c", "", "a b/c"),
], ids=["none", "none-default", "int", "float", "bool", "text"])
def test_safe(val, default, text):
    assert _safe(val, default) == text


@pytest.mark.parametrize("val, text", [
    (None, ""), ("a b/c", "a+b%2Fc"), ("AZaz09~_.-", "AZaz09~_.-"), (5432, "5432"), (True, "True"),
    ("@:+%", "%40%3A%2B%25"), ("é", "%C3%A9"),
], ids=["none", "blank-slash", "unreserved", "int", "bool", "reserved", "non-ascii"])
def test_quote(val, text):
    assert _quote(val) == text


# The real Sling executable reads the URLs: users and passwords that need encoding, a search
# path, file databases, and the SSL modes against the local PostgreSQL (which has no SSL). It runs
# as wend runs it: in a process group that ends with the run, however the run ends. DuckDB files
# are reached as wend reaches them (Ferry), never through Sling's own DuckDB.

SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}
ROWS = [(1, "a"), (2, "b")]


def _replicate(source: str, target: str, stream: str, obj: str, sql: str | None = None) -> str:
    from sling import Replication, ReplicationStream

    fields = {"object": obj, "mode": "full-refresh", **({"sql": sql} if sql else {})}
    replication = owned_replication(Replication)(env=dict(SLING_ENV), source=source, target=target,
                                                 streams={stream: ReplicationStream(**fields)})
    with _private_replication_file(replication):
        return replication.run(return_output=True, env=dict(SLING_ENV)) or ""


def _odd_credentials() -> tuple[str, str]:
    # Sling splits the decoded user-info at its first ":", so no user name may hold one.
    tag = uuid.uuid4().hex[:8]
    return f"wend u@/%+ {tag}", f"p@/:%+ w {tag}"


@pytest.fixture
def pg_role(postgres_db, pg_connect):
    """A login role whose name and password hold "@", "/", "%", "+" and a blank (the password a ":" too)."""
    name, password = _odd_credentials()
    con = pg_connect()
    con.execute(pgsql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(pgsql.Identifier(name), pgsql.Literal(password)))
    con.execute(pgsql.SQL("GRANT USAGE, CREATE ON SCHEMA public TO {}").format(pgsql.Identifier(name)))
    try:
        yield name, password
    finally:
        con.execute(pgsql.SQL("DROP OWNED BY {}").format(pgsql.Identifier(name)))
        con.execute(pgsql.SQL("DROP ROLE {}").format(pgsql.Identifier(name)))


@pytest.fixture
def mariadb_user(mariadb_db, mariadb_connect):
    """A user whose name and password hold "@", "/", "%", "+" and a blank (the password a ":" too)."""
    name, password = _odd_credentials()
    with mariadb_connect().cursor() as cur:
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (name, password))
        cur.execute(f"GRANT ALL ON `{mariadb_db.database}`.* TO %s@'%%'", (name,))
        try:
            yield name, password
        finally:
            cur.execute("DROP USER %s@'%%'", (name,))


def _sqlite_source(path) -> str:
    with sqlite3.connect(path) as scon:
        scon.execute("CREATE TABLE src (id INTEGER, name TEXT)")
        scon.executemany("INSERT INTO src VALUES (?, ?)", ROWS)
    scon.close()
    return map_to_sling_url({"type": "sqlite", "path": str(path)})


def test_postgres_url_with_encoded_role(tmp_path, postgres_db, pg_role, pg_connect):
    user, password = pg_role
    target = postgres_db.output(user=user, password=password)
    _replicate(_sqlite_source(tmp_path / "src.db"), map_to_sling_url(target), "main.src", "public.cart_pg")
    con = pg_connect()
    assert con.execute("SELECT id, name FROM public.cart_pg ORDER BY id").fetchall() == ROWS
    # The table belongs to the role named in the URL, decoded exactly.
    assert con.execute("SELECT tableowner FROM pg_tables WHERE tablename = 'cart_pg'").fetchone() == (user,)


def test_postgres_search_path_into_relative_duckdb_path(tmp_path, monkeypatch, postgres_db, pg_connect):
    con = pg_connect()
    con.execute("DROP SCHEMA IF EXISTS wend_sp CASCADE")
    con.execute("CREATE SCHEMA wend_sp")
    con.execute("CREATE TABLE wend_sp.only_here (id int, name text)")
    con.cursor().executemany("INSERT INTO wend_sp.only_here VALUES (%s, %s)", ROWS)
    monkeypatch.chdir(tmp_path)
    Ferry().extract_to_target(postgres_db.output(schema="wend_sp"), {"type": "duckdb", "path": "rel.duckdb"},
                              "SELECT id, name FROM only_here", "main.copied")
    with duckdb.connect(str(tmp_path / "rel.duckdb"), read_only=True) as dcon:
        assert dcon.execute("SELECT id, name FROM main.copied ORDER BY id").fetchall() == ROWS


@pytest.mark.parametrize("adapter_type", ["mysql", "mariadb"])
def test_mysql_url_with_encoded_user_and_password(tmp_path, adapter_type, mariadb_db, mariadb_user, mariadb_connect):
    user, password = mariadb_user
    config = mariadb_db.output(type=adapter_type, user=user, password=password)
    _replicate(_sqlite_source(tmp_path / "src.db"), map_to_sling_url(config), "main.src",
               f"{mariadb_db.database}.cart_{adapter_type}")
    with mariadb_connect().cursor() as cur:
        cur.execute(f"SELECT id, name FROM cart_{adapter_type} ORDER BY id")
        assert [tuple(r) for r in cur.fetchall()] == ROWS
    # Read back as the same user: the password was decoded exactly or the login fails.
    Ferry().extract_to_duckdb(config, str(tmp_path / "who.duckdb"), "SELECT CURRENT_USER() AS who", "main.who")
    with duckdb.connect(str(tmp_path / "who.duckdb"), read_only=True) as dcon:
        assert dcon.execute("SELECT who FROM main.who").fetchall() == [(f"{user}@%",)]


@pytest.mark.parametrize("sslmode, works", [("prefer", True), ("allow", True), ("disable", True), ("require", False)])
def test_ssl_modes_against_a_server_without_ssl(tmp_path, postgres_db, sslmode, works):
    path = str(tmp_path / "ssl.duckdb")

    def run():
        return Ferry().extract_to_duckdb(postgres_db.output(sslmode=sslmode), path, "SELECT 1 AS one", "main.one")

    if works:
        run()
        with duckdb.connect(path, read_only=True) as dcon:
            assert dcon.execute("SELECT one FROM main.one").fetchall() == [(1,)]
    else:
        with pytest.raises(RuntimeError, match="SSL is not enabled on the server"):
            run()


@pytest.mark.parametrize("folder", ["out#1", "p%41q", "a?b", "tab\there"])
def test_a_sqlite_path_sling_would_misread_is_refused_naming_it(tmp_path, folder):
    path = str(tmp_path / folder / "t.db")
    with pytest.raises(ValueError) as raised:
        map_to_sling_url({"type": "sqlite", "path": path})
    assert str(raised.value).startswith(f"Sling cannot use the SQLite file '{path}': its path holds ")


def test_a_sqlite_path_of_other_characters_reaches_the_file_whole(tmp_path):
    folder = tmp_path / "a;b&c=d+e,f@g~h:i-j!$'(y)*"
    folder.mkdir()
    source, target = folder / "src.db", folder / "out.db"
    with sqlite3.connect(source) as scon:
        scon.execute("CREATE TABLE src (id INTEGER, name TEXT)")
        scon.executemany("INSERT INTO src VALUES (?, ?)", ROWS)
    scon.close()
    _replicate(map_to_sling_url({"type": "sqlite", "path": str(source)}),
               map_to_sling_url({"type": "sqlite", "path": str(target)}), "main.src", "main.copied")
    with sqlite3.connect(target) as tcon:
        assert tcon.execute("SELECT id, name FROM copied ORDER BY id").fetchall() == ROWS
    tcon.close()
    assert sorted(os.listdir(tmp_path)) == [folder.name]
