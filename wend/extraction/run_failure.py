"""The line a failed Sling run raises: Sling's error text cleaned to its one line, and a
connection that could not be made or was lost named by its output or its server, each server of
the run asked once whether it answers now."""

from __future__ import annotations

import logging
import socket
from collections.abc import Mapping, Sequence
from typing import Any
from urllib.parse import urlsplit

from wend.connection_failures import sling_cannot_connect
from wend.extraction.sling_errors import (
    FALLBACK_MESSAGE, clean_sling_error, lost_connection, naming_servers, without_progress,
)

logger = logging.getLogger(__name__)

# Seconds a server gets to take a connection when a lost one is reported.
_PROBE_SECONDS = 1.0


def failure_line(error_msg: str, replication: Any, configs: Sequence[Mapping[str, Any]]) -> str:
    """The message of a failed replication from Sling's masked error text; `configs` are the
    movement's output configs."""
    message = clean_sling_error(error_msg)
    if message == FALLBACK_MESSAGE:
        message = f"{FALLBACK_MESSAGE}: {without_progress(error_msg)[:500]}"
    named = sling_cannot_connect(error_msg, message, _servers(replication), configs)
    if named:
        message = named
    elif lost_connection(message):
        servers = _servers(replication)
        down = [server for server in servers if not _answers(server[1])]
        message = naming_servers(message, servers, down, _schemes(replication))
    return message


def _servers(replication: Any) -> list[tuple[str, str]]:
    """The (side, "host:port") of the database servers a replication links to."""
    servers = []
    for side in ("source", "target"):
        url = getattr(replication, side, None)
        if not isinstance(url, str) or "://" not in url:
            continue
        try:
            parts = urlsplit(url)
            host, port = parts.hostname, parts.port
        except ValueError:
            continue
        if host and port:
            servers.append((side, f"{host}:{port}"))
    return servers


def _schemes(replication: Any) -> dict[str, str]:
    """The URL scheme of each side of a replication that links to a database server."""
    schemes = {}
    for side in ("source", "target"):
        url = getattr(replication, side, None)
        if isinstance(url, str) and "://" in url:
            schemes[side] = url.split("://", 1)[0].lower()
    return schemes


def _answers(address: str) -> bool:
    """Whether a server takes a TCP connection at "host:port" now, within a second."""
    host, _, port = address.rpartition(":")
    try:
        with socket.create_connection((host, int(port)), timeout=_PROBE_SECONDS):
            return True
    except (OSError, ValueError):
        return False
