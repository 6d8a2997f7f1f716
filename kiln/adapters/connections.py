"""Stands in for kiln's connection managers: one DB-API connection from one profiles.yml output config.

Settings are read under the same keys as wend's Sling URLs, the first present key winning.
Each client library is imported when a connection of its type is first opened.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any
from urllib.parse import quote


def _first(config: Mapping[str, Any], keys: tuple[str, ...], default: Any = None) -> Any:
    for key in keys:
        if key in config:
            return config[key]
    return default


def _text(value: Any) -> str:
    return "" if value is None else str(value)


def _postgres(c: Mapping[str, Any]) -> Any:
    import psycopg

    return psycopg.connect(
        host=_text(_first(c, ("host",), "localhost")),
        port=int(_first(c, ("port",), 5432)),
        user=_text(_first(c, ("user",), "")),
        password=_text(_first(c, ("password", "pass"), "")),
        dbname=_text(_first(c, ("dbname", "database"), "")),
        sslmode=_text(_first(c, ("sslmode",), "prefer")),
        connect_timeout=10,
    )


def _mysql(c: Mapping[str, Any]) -> Any:
    import pymysql

    return pymysql.connect(
        host=_text(_first(c, ("host", "server"), "localhost")),
        port=int(_first(c, ("port",), 3306)),
        user=_text(_first(c, ("user", "username"), "")),
        # As bytes: PyMySQL would encode a text password as Latin-1, the server hashes UTF-8.
        password=_text(_first(c, ("password", "pass"), "")).encode("utf-8"),
        database=_text(_first(c, ("database", "schema"), "")) or None,
        charset="utf8mb4",
        autocommit=False,
        connect_timeout=10,
    )


def _database_file(c: Mapping[str, Any]) -> str:
    """The database file of a DuckDB or SQLite output, with its missing folders created,
    as opening it creates the file itself."""
    path = _text(_first(c, ("path", "database"), "")) or ":memory:"
    folder = os.path.dirname(path)
    if folder and "://" not in path:
        os.makedirs(folder, exist_ok=True)
    return path


def _file_of(c: Mapping[str, Any]) -> str:
    return _text(_first(c, ("path", "database"), ""))


def check_source_file(config: Mapping[str, Any]) -> None:
    """Fail when a DuckDB or SQLite output read as a source names a file that is not there
    (opening it would create it empty)."""
    if config.get("type") not in FILE_TYPES:
        return
    path = _file_of(config)
    if path and path != ":memory:" and "://" not in path and not os.path.exists(path):
        raise FileNotFoundError(f"source file missing: {path}")


def _sqlite(c: Mapping[str, Any]) -> Any:
    import sqlite3

    # Autocommit at the driver level: transactions are begun explicitly (`begin`).
    return sqlite3.connect(_database_file(c), isolation_level=None)


def _duckdb(c: Mapping[str, Any]) -> Any:
    import duckdb

    from kiln.interrupts import watch

    return watch(duckdb.connect(_database_file(c)))


CONNECTORS: dict[str, Callable[[Mapping[str, Any]], Any]] = {
    "duckdb": _duckdb,
    "mariadb": _mysql,
    "mysql": _mysql,
    "postgres": _postgres,
    "sqlite": _sqlite,
}
SUPPORTED_TYPES = tuple(sorted(CONNECTORS))


FILE_TYPES = ("duckdb", "sqlite")


def connect_source(adapter_type: str, config: Mapping[str, Any]) -> Any:
    """Open a connection to read a source from: a DuckDB or SQLite file is opened read-only,
    and never created."""
    if adapter_type not in FILE_TYPES:
        return connect(adapter_type, config)
    check_source_file(config)
    path = _file_of(config) or ":memory:"
    if adapter_type == "duckdb":
        import duckdb

        return duckdb.connect(path, read_only=path != ":memory:")
    import sqlite3

    if path == ":memory:":
        return sqlite3.connect(path, isolation_level=None)
    return sqlite3.connect(f"file:{quote(os.path.abspath(path))}?mode=ro", uri=True, isolation_level=None)


def connect(adapter_type: str, config: Mapping[str, Any]) -> Any:
    """Open a connection to the database that `config` names; its type decides the client."""
    try:
        connector = CONNECTORS[adapter_type]
    except KeyError:
        raise ValueError(f"No database client for adapter type '{adapter_type}'") from None
    return connector(config)


def begin(adapter_type: str, conn: Any) -> None:
    """Open a transaction where the client does not open one by itself."""
    if adapter_type in ("duckdb", "mysql", "mariadb"):
        conn.begin()
    elif adapter_type == "sqlite":
        conn.execute("BEGIN")
