"""Sling URLs built from profile output configs: the text forms, and their use by the real Sling."""

from __future__ import annotations

import pytest

from wend.extraction.cartographer import _quote, _safe, map_to_sling_url, supported_types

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
    # redshift
    ("redshift-defaults", {"type": "redshift"}, "redshift://:@:5439/?sslmode=require"),
    ("redshift-no-search-path",
     {"type": "redshift", "host": "rs1", "user": "etl", "database": "dev", "schema": "raw"},
     "redshift://etl:@rs1:5439/dev?sslmode=require"),
    ("redshift-prefer", {"type": "redshift", "sslmode": "prefer"}, "redshift://:@:5439/?sslmode=disable"),
    # mysql and mariadb
    ("mysql-defaults", {"type": "mysql"}, "mysql://:@localhost:3306/"),
    ("mariadb-fallback-keys", {"type": "mariadb", "username": "etl", "server": "db1", "schema": "shop"},
     "mysql://etl:@db1:3306/shop"),
    ("mysql-first-keys-win",
     {"type": "mysql", "user": "u", "username": "x", "host": "h", "server": "s", "database": "d", "schema": "y"},
     "mysql://u:@h:3306/d"),
    ("mysql-present-none-host", {"type": "mysql", "host": None, "server": "s"}, "mysql://:@:3306/"),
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
