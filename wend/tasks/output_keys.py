"""The keys an output of profiles.yml may hold, per adapter type, and the check of one output.

The table is closed for the adapter types that have a client here: a key outside it is refused,
since a mistyped key (`dbnme:`) would otherwise leave its setting at a default and send a build
to another database. Adapter types reached through Sling alone keep keys of their own that only
their adapter knows, so for them only the type and the port are checked.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any

from kiln_common.exceptions import KilnRuntimeError
from wend.extraction.cartographer import supported_types

logger = logging.getLogger(__name__)

_POSTGRES_KEYS = (
    "type", "host", "port", "user", "password", "pass", "dbname", "database", "schema", "sslmode",
    "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "options",
)
_MYSQL_KEYS = (
    "type", "host", "server", "port", "user", "username", "password", "pass", "database", "schema",
    "connect_timeout", "read_timeout", "write_timeout",
)
_FILE_KEYS = ("type", "path", "database", "schema")

ADAPTER_KEYS: dict[str, tuple[str, ...]] = {
    "postgres": _POSTGRES_KEYS,
    "mysql": _MYSQL_KEYS,
    "mariadb": _MYSQL_KEYS,
    "duckdb": _FILE_KEYS,
    "sqlite": _FILE_KEYS,
}

# The settings an output of a type cannot do without, each given by the first set key of its
# entry: without a database, PostgreSQL's clients ask for one named after the user and a file
# engine opens one in memory, so a build would land nowhere the user looks; Sling logs in to
# MySQL as '' when no user is given. (PostgreSQL's clients take the account's login name.)
NEEDED_KEYS: dict[str, tuple[tuple[str, ...], ...]] = {
    "postgres": (("dbname", "database"),),
    "mysql": (("user", "username"), ("database", "schema")),
    "mariadb": (("user", "username"), ("database", "schema")),
    "duckdb": (("path", "database"),),
    "sqlite": (("path", "database"),),
}
# A file engine's name of a database that no file keeps.
IN_MEMORY = ":memory:"

# Password characters that Sling 1.4.11 cannot hand a server of the type, however they are
# written: it sends "+" for a blank, so the server denies access. (PostgreSQL's are handed over
# apart, see extraction.pg_passfile.)
SLING_REFUSED_PASSWORD_CHARACTERS = {"mysql": {" ": "a blank"}, "mariadb": {" ": "a blank"}}

# Keys whose value the clients read as a number.
NUMBER_KEYS = (
    "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "read_timeout", "write_timeout",
)


class OutputError(KilnRuntimeError):
    """An output of profiles.yml that no run can use as written."""


def _is_port(value: Any) -> bool:
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return 0 < value < 65536
    return isinstance(value, str) and value.isascii() and value.isdigit() and 0 < int(value) < 65536


def _is_number(value: Any) -> bool:
    if isinstance(value, bool):
        return False
    try:
        float(value)
    except (TypeError, ValueError):
        return False
    return True


def check_output(where: str, name: str, config: Any) -> None:
    """Refuse the output `name` of `where` (profiles.yml and its profile) unless it is usable."""
    if not isinstance(config, Mapping):
        raise OutputError(f"{where}: output '{name}' must be a mapping of keys (type, ...), not {type(config).__name__}")
    adapter_type = config.get("type")
    if not adapter_type:
        raise OutputError(f"{where}: output '{name}' has no 'type' key")
    if not isinstance(adapter_type, str) or adapter_type not in supported_types():
        raise OutputError(
            f"{where}: output '{name}' has unknown type '{adapter_type}' (known types: {', '.join(supported_types())})"
        )
    known = ADAPTER_KEYS.get(adapter_type)
    if known is not None:
        unknown = [str(key) for key in config if key not in known]
        if unknown:
            raise OutputError(
                f"{where}: output '{name}' has unknown key '{unknown[0]}' for type {adapter_type}"
                f" (known keys: {', '.join(known)})"
            )
    if config.get("port") is not None and not _is_port(config["port"]):
        raise OutputError(f"{where}: output '{name}' has 'port: {config['port']}', which is no port number")
    for key in NUMBER_KEYS:
        if known is not None and config.get(key) not in (None, "") and not _is_number(config[key]):
            raise OutputError(f"{where}: output '{name}' has '{key}: {config[key]}', which is no number")
    _check_needed(where, name, adapter_type, config)
    _check_password(where, name, adapter_type, config)


def _check_needed(where: str, name: str, adapter_type: str, config: Mapping[str, Any]) -> None:
    """Refuse an output without a setting its type needs, or a file engine's database in memory."""
    for keys in NEEDED_KEYS.get(adapter_type, ()):
        key = next((key for key in keys if config.get(key)), None)
        if key is None:
            alternatives = "".join(f" or '{other}'" for other in keys[1:])
            raise OutputError(f"{where}: output '{name}' of type {adapter_type} needs '{keys[0]}'{alternatives}")
        if adapter_type in ("duckdb", "sqlite") and str(config[key]).strip() == IN_MEMORY:
            raise OutputError(
                f"{where}: output '{name}' has '{key}: {IN_MEMORY}', a database that ends with the run;"
                " name a file"
            )


def _check_password(where: str, name: str, adapter_type: str, config: Mapping[str, Any]) -> None:
    """Refuse a password that Sling cannot pass on, naming its key, never its value."""
    key = next((key for key in ("password", "pass") if key in config), None)
    password = config.get(key) if key else None
    if not isinstance(password, str):
        return
    for character, said in SLING_REFUSED_PASSWORD_CHARACTERS.get(adapter_type, {}).items():
        if character in password:
            raise OutputError(
                f"{where}: output '{name}' has a '{key}' that holds {said}, which Sling cannot hand to"
                f" {adapter_type} (the server is sent '+' in its place); use a password without {said}"
            )
