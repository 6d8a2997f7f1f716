"""One line for a connection to an output that fails, when opened or while a query runs: the
output's name, its server (host:port) and the server's own words.

The run names its outputs once (`name_outputs`); a failing connection is known by its config.
The lines hold no config value but the host and port; callers mask the driver's words with the
configs' credentials as they do every driver text.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable, Mapping
from typing import Any

logger = logging.getLogger(__name__)

DEFAULT_PORTS = {"postgres": 5432, "mysql": 3306, "mariadb": 3306}
HOST_KEYS = ("host", "server")
# MySQL client codes of a link that broke or never came up: server gone, lost during a query,
# lost at the handshake, cannot connect.
MYSQL_LINK_CODES = (2003, 2006, 2013, 2055)
_MYSQL_TYPES = ("mysql", "mariadb")

_outputs: dict[str, Mapping[str, Any]] = {}


class ConnectionFailed(RuntimeError):
    """A connection to an output could not be opened, or broke while a query ran."""


class ServerSilent(ConnectionFailed):
    """A server took no part in a connection's start-up within its time-out: trying it again
    for the same model would wait as long once more."""


def name_outputs(outputs: Mapping[str, Any]) -> None:
    """Remember the run's outputs by name, so that a failing connection names its output."""
    _outputs.clear()
    _outputs.update({str(name): config for name, config in outputs.items() if isinstance(config, Mapping)})


def output_name(config: Mapping[str, Any]) -> str | None:
    for name, known in _outputs.items():
        if known is config:
            return name
    for name, known in _outputs.items():
        if dict(known) == dict(config):
            return name
    return None


def server_of(config: Mapping[str, Any]) -> str:
    """"host:port" of a server output, with the client's defaults; the file of a file output."""
    adapter_type = str(config.get("type"))
    if adapter_type not in DEFAULT_PORTS:
        return str(config.get("path") or config.get("database") or "")
    host = next((config[key] for key in HOST_KEYS if config.get(key)), "localhost")
    return f"{host}:{config.get('port') or DEFAULT_PORTS[adapter_type]}"


def _named(config: Mapping[str, Any]) -> str:
    name = output_name(config)
    kind = f"output '{name}'" if name else f"the {config.get('type')} output"
    return f"{kind} ({server_of(config)})"


def named_output(config: Mapping[str, Any]) -> str:
    """"output 'name' (host:port)", as the failures' lines name an output."""
    return _named(config)


def server_words(error: BaseException) -> str:
    """What the server or the client said, without the driver's wrapping: a MySQL error's text
    without its code tuple, libpq's first line without the lead-in naming the address."""
    args = getattr(error, "args", ())
    if len(args) == 2 and isinstance(args[0], int) and isinstance(args[1], str):
        return " ".join(args[1].split())
    lines = [line.strip() for line in str(error).splitlines() if line.strip()]
    if not lines:
        return type(error).__name__
    first = lines[0]
    if first.startswith(("connection failed:", "connection to server")) and " failed: " in first:
        first = first.rsplit(" failed: ", 1)[1]
    return " ".join(first.split())


def cannot_connect(config: Mapping[str, Any], error: BaseException) -> ConnectionFailed:
    """The failure to open a connection to the output of `config`."""
    kind = ServerSilent if isinstance(error, TimeoutError) else ConnectionFailed
    return kind(f"cannot connect to {_named(config)}: {server_words(error)}")


def is_link_failure(error: BaseException) -> bool:
    """Whether a driver error says the link to the server broke, rather than a statement failing."""
    kind = type(error)
    module = kind.__module__ or ""
    if module.startswith("pymysql"):
        args = getattr(error, "args", ())
        return kind.__name__ in ("OperationalError", "InterfaceError") and bool(args) and args[0] in MYSQL_LINK_CODES
    if module.startswith("psycopg"):
        import psycopg

        state = getattr(error, "sqlstate", None)
        return isinstance(error, psycopg.OperationalError) and (state is None or str(state).startswith("08"))
    return False


def link_lost(error: BaseException, configs: Iterable[Mapping[str, Any]]) -> str | None:
    """The line for a link that broke while a query ran, naming the outputs of the driver's
    engine among `configs`; none when `error` is no such failure."""
    if not is_link_failure(error):
        return None
    family = _MYSQL_TYPES if type(error).__module__.startswith("pymysql") else ("postgres",)
    configs = list(configs)
    suspects = [config for config in configs if config.get("type") in family]
    if not suspects:
        return None
    named = " or ".join(dict.fromkeys(_named(config) for config in suspects))
    return f"lost the connection to {named}: {server_words(error)}"


def _family(error: BaseException) -> tuple[str, ...]:
    """The adapter types whose client raised `error`: none for any other error."""
    module = type(error).__module__ or ""
    if module.startswith("pymysql"):
        return _MYSQL_TYPES
    if module.startswith("psycopg"):
        return ("postgres",)
    return ()


def statement_refused(error: BaseException, configs: Iterable[Mapping[str, Any]],
                      target: Mapping[str, Any], table: str) -> str | None:
    """The line for a statement of wend's own that a server refused while a model was built into
    `table` on the output of `target`: the table, the output whose client raised it (among
    `configs`) and its server, then the server's words; none for an error of no server's client.
    """
    family = _family(error)
    suspects = [config for config in configs if config.get("type") in family]
    if not suspects:
        return None
    words = server_words(error) if family == _MYSQL_TYPES else str(error).strip() or type(error).__name__
    if len(suspects) == 1 and suspects[0] is target:
        return f"table {table} on {_named(target)}: {words}"
    named = " or ".join(dict.fromkeys(_named(config) for config in suspects))
    return f"{named}, building table {table}: {words}"


SLING_CONNECT_HEADING = "could not connect to database"


def sling_cannot_connect(raw: str, message: str, servers: list[tuple[str, str]],
                         configs: Iterable[Mapping[str, Any]]) -> str | None:
    """The line for a Sling run that could not connect to a named output: the side Sling was
    connecting to when it failed, found among `servers` ((side, "host:port") pairs) and
    `configs`; none when the failure is another or the output is not known by name."""
    if f"~ {SLING_CONNECT_HEADING}" not in raw:
        return None
    side = None
    for line in raw.splitlines():
        for candidate in ("source", "target"):
            if f"connecting to {candidate} database" in line:
                side = candidate
    address = next((address for named_side, address in servers if named_side == side), None)
    config = next((config for config in configs if address and server_of(config) == address), None)
    name = output_name(config) if config is not None else None
    if name is None:
        return None
    words = message.removeprefix(f"{SLING_CONNECT_HEADING}:").strip()
    return f"cannot connect to output '{name}' ({address}): {words}"
