"""Dead links of a running Sling process: a TCP connection of its whose peer has taken none of
its data (window shut, or data unacknowledged) or answered none of its keepalive probes for longer
than the connection's bound. Sling's drivers take no TCP user time-out; this is that rule,
kept from outside: a living peer that is merely slow to answer a query is never a dead link."""

from __future__ import annotations

import contextlib
import json
import logging
import os
import time
from collections.abc import Mapping
from typing import Any
from dataclasses import dataclass, field
from urllib.parse import parse_qs, unquote, urlsplit

from wend.connections import POSTGRES_TIMEOUTS

logger = logging.getLogger(__name__)

# Seconds a link may take no data before it counts as dead, unless its URL says otherwise.
DEFAULT_DEAD_AFTER = POSTGRES_TIMEOUTS["tcp_user_timeout"] / 1000
# Seconds between two looks at the links.
_SAMPLE_EVERY = 1.0
_ESTABLISHED = "01"
_TIMER_RETRANSMIT, _TIMER_KEEPALIVE, _TIMER_ZERO_WINDOW = 1, 2, 4
_TCP_TABLES = ("tcp", "tcp6")


@dataclass(frozen=True)
class Link:
    """One established TCP connection, as the kernel's table shows it."""

    inode: int
    local_port: int
    remote_port: int
    unsent: int
    timer: int
    retransmits: int
    probes: int

    @property
    def stuck(self) -> bool:
        """Whether the peer is holding the link up: data it does not take, or probes unanswered."""
        if self.timer == _TIMER_ZERO_WINDOW:
            return self.unsent > 0
        if self.timer == _TIMER_RETRANSMIT:
            return self.unsent > 0 and self.retransmits > 0
        return self.timer == _TIMER_KEEPALIVE and self.probes > 0


@dataclass(frozen=True)
class Server:
    """A server that a replication's URL names, and the seconds after which a stuck link to it is dead."""

    host: str
    dead_after: float = DEFAULT_DEAD_AFTER
    url: str = field(default="", repr=False)


def link_servers(replication_file: str) -> dict[int, Server]:
    """Per port, the servers of the replication's URLs: a PostgreSQL URL's `tcp_user_timeout`
    (milliseconds) bounds its links, the default any other's."""
    try:
        with open(replication_file, encoding="utf-8") as handle:
            config = json.load(handle)
    except (OSError, ValueError):
        return {}
    servers = {}
    for side in ("source", "target"):
        url = config.get(side) if isinstance(config, dict) else None
        if not isinstance(url, str) or "://" not in url:
            continue
        try:
            parts = urlsplit(url)
            port = parts.port
        except ValueError:
            continue
        if not port:
            continue
        servers[port] = Server(parts.hostname or "", url=url)
        user_timeout = parse_qs(parts.query).get("tcp_user_timeout")
        with contextlib.suppress(ValueError, TypeError):
            servers[port] = Server(parts.hostname or "", float(user_timeout[-1]) / 1000, url)
    return servers


def _group_sockets(pgid: int) -> tuple[int | None, set[int]]:
    """A process of the group, and the socket inodes its processes hold."""
    member, inodes = None, set()
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(os.path.join(entry.path, "stat"), "rb") as handle:
                if int(handle.read().rsplit(b")", 1)[1].split()[2]) != pgid:
                    continue
            for fd in os.scandir(os.path.join(entry.path, "fd")):
                target = os.readlink(fd.path)
                if target.startswith("socket:["):
                    inodes.add(int(target[8:-1]))
        except (OSError, ValueError, IndexError):
            continue
        member = member or int(entry.name)
    return member, inodes


def _links(pid: int, inodes: set[int]) -> list[Link]:
    """The established TCP connections among `inodes`, read in the network namespace of `pid`."""
    links = []
    for table in _TCP_TABLES:
        try:
            with open(f"/proc/{pid}/net/{table}", encoding="ascii") as handle:
                rows = handle.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) < 10 or fields[3] != _ESTABLISHED or int(fields[9]) not in inodes:
                continue
            unsent = int(fields[4].split(":")[0], 16)
            timer = int(fields[5].split(":")[0], 16)
            local_port, remote_port = (int(fields[n].rsplit(":", 1)[1], 16) for n in (1, 2))
            links.append(Link(int(fields[9]), local_port, remote_port, unsent, timer, int(fields[6], 16),
                              int(fields[8])))
    return links


def _ports(links: list[Link]) -> dict[int, list[int]]:
    ports: dict[int, list[int]] = {}
    for link in links:
        ports.setdefault(link.remote_port, []).append(link.local_port)
    return ports


def own_client_ports() -> dict[int, list[int]]:
    """Per server port, the local ports of this process's own TCP links."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.scandir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(fd.path)
                if target.startswith("socket:["):
                    inodes.add(int(target[8:-1]))
    return _ports(_links(os.getpid(), inodes))


class LinkWatch:
    """Looks at the links of a process group now and then; tells a link that stayed stuck, with
    nothing moved, past its bound."""

    def __init__(self, pgid: int, servers: Mapping[int, Server] | None = None):
        self._pgid = pgid
        self._servers = dict(servers or {})
        self._stuck_since: dict[int, tuple[float, int]] = {}
        self._next_look = time.monotonic() + _SAMPLE_EVERY
        # Per server port, every local port of the group's links seen so far.
        self.seen_ports: dict[int, set[int]] = {}

    def _seen(self, links: list[Link]) -> None:
        for link in links:
            self.seen_ports.setdefault(link.remote_port, set()).add(link.local_port)

    def note_ports(self) -> None:
        """Look at the group's links now, and keep their ports."""
        member, inodes = _group_sockets(self._pgid)
        if member is not None:
            self._seen(_links(member, inodes))

    def dead_link(self) -> str | None:
        """What is known of a dead link, if there is one: its server and how long it took nothing."""
        now = time.monotonic()
        if now < self._next_look:
            return None
        self._next_look = now + _SAMPLE_EVERY
        member, inodes = _group_sockets(self._pgid)
        if member is None:
            return None
        seen = {}
        links = _links(member, inodes)
        self._seen(links)
        for link in links:
            if not link.stuck:
                continue
            since, unsent = self._stuck_since.get(link.inode, (now, link.unsent))
            if unsent != link.unsent:  # data moved: the peer took some
                since = now
            seen[link.inode] = (since, link.unsent)
            server = self._servers.get(link.remote_port, Server(""))
            if now - since >= server.dead_after:
                logger.debug("Sling's link to port %s took nothing for %.0f s", link.remote_port, now - since)
                address = f"{server.host}:{link.remote_port}" if server.host else f"port {link.remote_port}"
                return f"the server at {address} took nothing for {server.dead_after:g} s"
        self._stuck_since = seen
        return None

    def client_ports(self) -> dict[int, list[int]]:
        """Per server port, the local ports of the group's links to it."""
        member, inodes = _group_sockets(self._pgid)
        return {} if member is None else _ports(_links(member, inodes))

    @property
    def servers(self) -> dict[int, Server]:
        return dict(self._servers)

    def servers_wait(self) -> bool:
        """Whether every server Sling is linked to waits on Sling: each of Sling's sessions there
        is idle, none runs a statement. Unknown (no link, another engine, no answer) is no."""
        ports = self.client_ports()
        if not ports:
            return False
        for remote_port, local_ports in ports.items():
            server = self._servers.get(remote_port)
            if server is None or not _sessions_idle(server.url, local_ports):
                return False
        return True


# Per scheme of a Sling URL: the adapter type, and the count of Sling's sessions that run a
# statement (parameter: Sling's client ports); none when the server shows no such session.
_BUSY_SESSIONS = {
    "postgres": ("postgres", "SELECT count(*), count(*) FILTER (WHERE state = 'active') FROM pg_stat_activity"
                             " WHERE client_port = ANY(%s)"),
    "mysql": ("mysql", "SELECT COUNT(*), SUM(COMMAND <> 'Sleep') FROM information_schema.PROCESSLIST"
                       " WHERE CAST(SUBSTRING_INDEX(HOST, ':', -1) AS UNSIGNED) IN %s"),
}
_ASK_WITHIN = 5


def url_config(url: str) -> dict[str, Any]:
    """The connection config of a Sling URL, bounded to answer within a few seconds."""
    parts = urlsplit(url)
    database = parts.path.lstrip("/")
    return {"host": parts.hostname or "", "port": parts.port, "user": unquote(parts.username or ""),
            "password": unquote(parts.password or ""), "dbname": database, "database": database,
            "connect_timeout": _ASK_WITHIN, "read_timeout": _ASK_WITHIN,
            "sslmode": parse_qs(parts.query).get("sslmode", ["prefer"])[-1]}


def _sessions_idle(url: str, local_ports: list[int]) -> bool:
    """Whether the server of `url` shows Sling's sessions (by client port), all idle."""
    from wend.connections import connect

    parts = urlsplit(url)
    known = _BUSY_SESSIONS.get(parts.scheme)
    if known is None:
        return False
    adapter_type, query = known
    config = url_config(url)
    try:
        conn = connect(adapter_type, config)
    except Exception:
        return False
    try:
        cur = conn.cursor()
        cur.execute(query, (local_ports if adapter_type == "postgres" else tuple(local_ports),))
        sessions, busy = cur.fetchone()
        return bool(sessions) and not busy
    except Exception:
        return False
    finally:
        conn.close()
