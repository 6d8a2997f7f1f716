"""The closed table of output keys per adapter type, and what is checked for types reached through Sling alone."""

from __future__ import annotations

import pytest

from wend.tasks.output_keys import OutputError, check_output

POSTGRES_ALL = {
    "type": "postgres", "host": "h", "port": "5432", "user": "u", "pass": "p", "dbname": "d", "schema": "s",
    "sslmode": "require", "connect_timeout": 5, "keepalives": 1, "keepalives_idle": "30", "keepalives_interval": 10,
    "keepalives_count": 3, "tcp_user_timeout": 60000, "options": "-c lock_timeout=5s",
}


@pytest.mark.parametrize(
    "config",
    [
        POSTGRES_ALL,
        {"type": "mariadb", "server": "h", "port": 3306, "username": "u", "password": "p", "schema": "d",
         "connect_timeout": 5, "read_timeout": 30.5, "write_timeout": "30"},
        {"type": "sqlite", "database": "x.db", "schema": "main"},
        # Sling-only types keep keys only their adapter knows.
        {"type": "snowflake", "account": "a", "warehouse": "w", "authenticator": "externalbrowser", "threads": 4},
        # PostgreSQL's driver is handed a password with blanks apart from the URL.
        {"type": "postgres", "dbname": "d", "password": " planted secret "},
        {"type": "mysql", "user": "u", "database": "d", "password": "p+l%us/@:?#&=\t\u00e9"},
    ],
    ids=["postgres-every-key", "mariadb-every-key", "sqlite", "snowflake-own-keys", "postgres-password-blank",
         "mysql-password-odd"],
)
def test_usable_outputs_pass(config):
    check_output("profiles.yml", "out", config)


@pytest.mark.parametrize(
    "config, message",
    [
        ({"type": "postgres", "threads": 4}, "output 'out' has unknown key 'threads' for type postgres"),
        ({"type": "mysql", "keepalives_idle": 30}, "output 'out' has unknown key 'keepalives_idle' for type mysql"),
        ({"type": "duckdb", "path": "x", "host": "h"}, "output 'out' has unknown key 'host' for type duckdb"),
        ({"type": "redshift", "port": "54x9"}, "output 'out' has 'port: 54x9', which is no port number"),
        ({"type": "postgres", "port": True}, "output 'out' has 'port: True', which is no port number"),
        ({"type": "postgres", "port": 70000}, "output 'out' has 'port: 70000', which is no port number"),
        ({"type": "mariadb", "read_timeout": "1m"}, "output 'out' has 'read_timeout: 1m', which is no number"),
        ({"type": ["postgres"]}, "output 'out' has unknown type '['postgres']'"),
        ({"host": "h"}, "output 'out' has no 'type' key"),
        ("postgres://u@h/d", "output 'out' must be a mapping of keys (type, ...), not str"),
        ({"type": "postgres", "user": "u", "dbname": ""}, "output 'out' of type postgres needs 'dbname' or 'database'"),
        ({"type": "mysql", "database": "d"}, "output 'out' of type mysql needs 'user' or 'username'"),
        ({"type": "mariadb", "user": "u", "password": "planted"},
         "output 'out' of type mariadb needs 'database' or 'schema'"),
        ({"type": "duckdb", "schema": "main"}, "output 'out' of type duckdb needs 'path' or 'database'"),
        ({"type": "sqlite", "path": ":memory:"},
         "output 'out' has 'path: :memory:', a database that ends with the run; name a file"),
        ({"type": "mariadb", "user": "u", "database": "d", "password": "planted secret"},
         "output 'out' has a 'password' that holds a blank, which Sling cannot hand to mariadb"),
        ({"type": "mysql", "user": "u", "database": "d", "pass": " planted"}, "output 'out' has a 'pass' that holds a blank, which Sling cannot hand"),
    ],
    ids=["postgres-unknown", "mysql-postgres-only-key", "duckdb-server-key", "sling-only-type-port", "port-boolean",
         "port-out-of-range", "timeout-text", "type-not-text", "no-type", "not-a-mapping", "postgres-no-database",
         "mysql-no-user", "mariadb-no-database", "duckdb-no-path", "sqlite-in-memory", "mariadb-password-blank",
         "mysql-pass-blank"],
)
def test_unusable_outputs_are_refused_with_one_line(config, message):
    with pytest.raises(OutputError) as info:
        check_output("profiles.yml", "out", config)
    assert str(info.value).startswith(f"profiles.yml: {message}")
    assert "\n" not in str(info.value) and "planted" not in str(info.value)
