"""The run's own sessions on its servers, ended when the run is interrupted.

Every PostgreSQL session of the run, wend's own (libpq) and Sling's (pgx), carries the run's
application name, which both take from PGAPPNAME. MariaDB shows no client attribute without its
performance schema, so the run's sessions there are known by their client ports: this process's
own links, and the links of a Sling process while it runs. On SIGINT or SIGTERM they are ended
from a connection of their own: pg_terminate_backend on PostgreSQL, KILL CONNECTION on MariaDB.
A run ended by SIGKILL cannot do this: its queries run on until they end or the server finds
the client gone.
"""

from __future__ import annotations

import logging
import os
import secrets
from collections.abc import Iterable, Mapping
from typing import Any

from wend import interrupts
from wend.connections import connect
from wend.extraction.sling_links import LinkWatch, own_client_ports, url_config

logger = logging.getLogger(__name__)

# The run's name on PostgreSQL, within its 63 characters.
APPLICATION_NAME = f"wend-{os.getpid()}-{secrets.token_hex(4)}"
# Seconds a server gets to take the connection that ends the run's sessions; after a failed
# Sling run, where a server that does not answer keeps them anyway.
ENDING_TIMEOUT = 5
LEFT_ENDING_TIMEOUT = 2
_POSTGRES_TYPES = ("postgres",)
_MYSQL_TYPES = ("mysql", "mariadb")
_SLING_SCHEMES = {"postgres": "postgres", "postgresql": "postgres", "mysql": "mysql", "mariadb": "mariadb"}
_END_POSTGRES = ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                 " WHERE application_name = %s AND pid <> pg_backend_pid()")
# The run's sessions by client port and user, from this machine as the server names it (the
# host of the ending connection itself): a session of another machine may have the same port.
_MYSQL_SESSIONS = ("SELECT ID FROM information_schema.PROCESSLIST"
                   " WHERE CAST(SUBSTRING_INDEX(HOST, ':', -1) AS UNSIGNED) IN %s AND ID <> CONNECTION_ID()"
                   " AND USER = SUBSTRING_INDEX(USER(), '@', 1)"
                   " AND SUBSTRING_INDEX(HOST, ':', 1) = (SELECT SUBSTRING_INDEX(HOST, ':', 1)"
                   " FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID())")

_servers: dict[tuple, dict[str, Any]] = {}
_noted: dict[int, set[int]] = {}  # per server port, this process's local ports at the signal


def name_sessions() -> None:
    """Give the run's PostgreSQL sessions, wend's and Sling's, the run's application name, and
    note this process's links at a signal, before the unwinding closes them."""
    os.environ["PGAPPNAME"] = APPLICATION_NAME
    interrupts.on_signal(_note_links)


def _note_links() -> None:
    for remote_port, local_ports in own_client_ports().items():
        _noted.setdefault(remote_port, set()).update(local_ports)


def track(configs: Iterable[Mapping[str, Any]]) -> None:
    """Remember the servers of these output configs, where an interrupt ends the run's sessions."""
    for config in configs:
        adapter_type = str(config.get("type"))
        if adapter_type in _POSTGRES_TYPES or adapter_type in _MYSQL_TYPES:
            key = (adapter_type, *(str(config.get(k)) for k in ("host", "port", "user", "username")))
            _servers.setdefault(key, dict(config))


def end_run_sessions() -> None:
    """End the run's sessions on every tracked server; what fails is only logged."""
    _note_links()
    for config in _servers.values():
        adapter_type = str(config.get("type"))
        if adapter_type in _POSTGRES_TYPES:
            _end(config, _end_postgres)
        else:
            local = sorted(_noted.get(int(config.get("port") or 3306), ()))
            if local:
                _end(config, lambda conn, local=local: _end_mysql(conn, local))


def end_sling_sessions(watch: LinkWatch) -> None:
    """End the MariaDB sessions of a running Sling process, known by its links' ports (its
    PostgreSQL sessions go by the run's name)."""
    ports = watch.client_ports()
    for remote_port, server in watch.servers.items():
        scheme = server.url.split("://", 1)[0]
        if _SLING_SCHEMES.get(scheme) in _MYSQL_TYPES and ports.get(remote_port):
            config = {**url_config(server.url), "type": _SLING_SCHEMES[scheme]}
            _end(config, lambda conn, local=ports[remote_port]: _end_mysql(conn, local))


def end_left_sessions(watch: LinkWatch) -> None:
    """End the sessions that a failed Sling process left running on its servers (a statement its
    driver gave up on, which holds its locks on the tables Sling made), known by the ports its
    links had while it ran. A server that does not answer keeps them; that is only logged."""
    for remote_port, server in watch.servers.items():
        adapter_type = _SLING_SCHEMES.get(server.url.split("://", 1)[0])
        local = sorted(watch.seen_ports.get(remote_port, ()))
        if adapter_type is None or not local:
            continue
        config = {**url_config(server.url), "type": adapter_type}
        if adapter_type in _MYSQL_TYPES:
            _end(config, lambda conn, local=local: _end_mysql(conn, local), quiet=True)
        else:
            _end(config, lambda conn, local=local: _end_postgres_ports(conn, local), quiet=True)


def _end(config: Mapping[str, Any], ending, quiet: bool = False) -> None:
    adapter_type = str(config.get("type"))
    where = f"{config.get('host')}:{config.get('port')}"
    within = LEFT_ENDING_TIMEOUT if quiet else ENDING_TIMEOUT
    bounded = {**config, "connect_timeout": within, "read_timeout": ENDING_TIMEOUT}
    report = logger.debug if quiet else logger.warning
    try:
        conn = connect(adapter_type, bounded)
    except Exception as exc:
        report("Could not reach %s to end the run's sessions there: %s", where, type(exc).__name__)
        return
    try:
        ended = ending(conn)
        if ended:
            logger.info("Ended %s session(s) of the run on %s", ended, where)
    except Exception as exc:
        report("Could not end the run's sessions on %s: %s", where, type(exc).__name__)
    finally:
        conn.close()


def _end_postgres_ports(conn: Any, local_ports: list[int]) -> int:
    conn.autocommit = True
    return len(conn.execute(_END_POSTGRES + " AND client_port = ANY(%s)", [APPLICATION_NAME, local_ports]).fetchall())


def _end_postgres(conn: Any) -> int:
    conn.autocommit = True
    return len(conn.execute(_END_POSTGRES, [APPLICATION_NAME]).fetchall())


def _end_mysql(conn: Any, local_ports: list[int]) -> int:
    cursor = conn.cursor()
    try:
        cursor.execute(_MYSQL_SESSIONS, (tuple(local_ports),))
        ids = [int(row[0]) for row in cursor.fetchall()]
        for session in ids:
            try:
                cursor.execute(f"KILL CONNECTION {session}")
            except Exception as exc:  # ended on its own meanwhile
                logger.debug("Could not end session %s: %s", session, type(exc).__name__)
        return len(ids)
    finally:
        cursor.close()
