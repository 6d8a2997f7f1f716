"""wend's connections to every output: one DB-API connection from one profiles.yml output config,
with the time-outs and keepalives that end a run on a dead peer.

Settings are read under the same keys as wend's Sling URLs, the first present key winning.
Each client library is imported when a connection of its type is first opened.
"""

from __future__ import annotations

import math
import os
import socket
import time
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


# Start-up and dead-peer bounds of every server connection, under libpq's names; a profile's own
# value wins. No default ends a healthy long query: a dead peer is found by keepalives and the TCP
# user time-out (unacknowledged data or a shut window), and only a read or write time-out that a
# profile sets bounds a silent but living one.
CONNECT_TIMEOUT = 10
POSTGRES_TIMEOUTS: dict[str, int] = {
    "connect_timeout": CONNECT_TIMEOUT,
    "keepalives": 1,
    "keepalives_idle": 30,
    "keepalives_interval": 10,
    "keepalives_count": 3,
    "tcp_user_timeout": 60_000,
}
POSTGRES_TIMEOUT_KEYS = (*POSTGRES_TIMEOUTS, "options")


def _seconds(c: Mapping[str, Any], key: str, default: float | None) -> float | None:
    value = c.get(key)
    if value in (None, ""):
        return default
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"The profile's '{key}' must be a number") from None


def _no_answer(seconds: Any) -> TimeoutError:
    return TimeoutError(f"the server did not answer within {float(seconds):g} s")


def _tcp_socket(host: str, port: int, timeout: float) -> socket.socket:
    """A connected TCP socket with the dead-peer bounds of `POSTGRES_TIMEOUTS` set."""
    sock = socket.create_connection((host, port), timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    for option, key in ((socket.TCP_KEEPIDLE, "keepalives_idle"), (socket.TCP_KEEPINTVL, "keepalives_interval"),
                        (socket.TCP_KEEPCNT, "keepalives_count"), (socket.TCP_USER_TIMEOUT, "tcp_user_timeout")):
        sock.setsockopt(socket.IPPROTO_TCP, option, POSTGRES_TIMEOUTS[key])
    return sock


def _postgres(c: Mapping[str, Any]) -> Any:
    import psycopg

    host, port = _text(_first(c, ("host",), "localhost")), int(_first(c, ("port",), 5432))
    settings = {key: _text(c[key]) for key in POSTGRES_TIMEOUT_KEYS if c.get(key) not in (None, "")}
    settings = {key: str(value) for key, value in POSTGRES_TIMEOUTS.items()} | settings
    from wend.connection_failures import cannot_connect

    login = {
        "host": host,
        "port": port,
        "user": _text(_first(c, ("user",), "")),
        "password": _text(_first(c, ("password", "pass"), "")),
        "dbname": _text(_first(c, ("dbname", "database"), "")),
        "sslmode": _text(_first(c, ("sslmode",), "prefer")),
    }
    bound = float(settings["connect_timeout"])
    deadline = time.monotonic() + bound
    failure: BaseException = _no_answer(bound)
    # psycopg gives each address of the host a whole time-out: the addresses share one here.
    for address in _addresses(host, port):
        left = deadline - time.monotonic()
        if left <= 0 < bound:
            break
        timeout = str(max(math.ceil(left), 2)) if bound > 0 else settings["connect_timeout"]
        try:
            return psycopg.connect(**login, **{**settings, "connect_timeout": timeout},
                                   **({"hostaddr": address} if address else {}))
        except psycopg.errors.ConnectionTimeout:
            failure = _no_answer(bound)
        except psycopg.OperationalError as exc:
            failure = exc
    raise cannot_connect(c, failure) from None


def _addresses(host: str, port: int) -> list[str]:
    """The addresses of a host, each once in the resolver's order; the empty text alone (libpq
    resolves) for a socket folder, several hosts, or a name that does not resolve."""
    if not host or host.startswith("/") or "," in host:
        return [""]
    try:
        found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except (OSError, UnicodeError):
        return [""]
    return list(dict.fromkeys(str(info[4][0]) for info in found)) or [""]


def _mysql(c: Mapping[str, Any]) -> Any:
    import pymysql

    host = _text(_first(c, ("host", "server"), "localhost"))
    port = int(_first(c, ("port",), 3306))
    connect_timeout = _seconds(c, "connect_timeout", CONNECT_TIMEOUT)
    read_timeout = _seconds(c, "read_timeout", None)
    conn = pymysql.connect(
        host=host,
        port=port,
        user=_text(_first(c, ("user", "username"), "")),
        # As bytes: PyMySQL would encode a text password as Latin-1, the server hashes UTF-8.
        password=_text(_first(c, ("password", "pass"), "")).encode("utf-8"),
        database=_text(_first(c, ("database", "schema"), "")) or None,
        charset="utf8mb4",
        autocommit=False,
        connect_timeout=connect_timeout,
        # PyMySQL bounds the handshake by the read time-out only: the connect time-out holds it.
        read_timeout=connect_timeout,
        write_timeout=_seconds(c, "write_timeout", None),
        defer_connect=True,
    )
    from wend.connection_failures import cannot_connect

    try:
        sock = _tcp_socket(host, port, connect_timeout)
    except OSError as exc:
        raise cannot_connect(c, _no_answer(connect_timeout) if isinstance(exc, TimeoutError)
                             else exc) from None
    try:
        conn.connect(sock)
    except (TimeoutError, pymysql.err.MySQLError) as exc:
        if isinstance(exc, TimeoutError) or exc.args[:1] == (2013,):  # 2013: lost during the handshake
            raise cannot_connect(c, _no_answer(connect_timeout)) from None
        raise cannot_connect(c, exc) from None
    conn._read_timeout = read_timeout
    return conn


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


# Set on every DuckDB connection wend opens, for its database as a whole (its other connections
# and sessions too): no name in a query is ever looked up among the program's Python objects
# (DuckDB's replacement scans), so a missing table is reported as missing. Set rather than given
# when connecting, which DuckDB refuses where the file is open in the process without them.
DUCKDB_SETTINGS = ("SET GLOBAL python_enable_replacements = false", "SET GLOBAL python_scan_all_frames = false")


def connect_duckdb(path: str, read_only: bool = False) -> Any:
    """A DuckDB connection on `path` (a file, or ":memory:") with wend's settings."""
    import duckdb

    con = duckdb.connect(path, read_only=read_only)
    try:
        for setting in DUCKDB_SETTINGS:
            con.execute(setting)
    except BaseException:
        con.close()
        raise
    return con


def _duckdb(c: Mapping[str, Any]) -> Any:
    from wend.interrupts import watch

    return watch(connect_duckdb(_database_file(c)))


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
        return connect_duckdb(path, read_only=path != ":memory:")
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
