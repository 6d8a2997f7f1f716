"""PostgreSQL passwords that Sling cannot carry, handed to its driver in a password file.

Sling 1.4.11 hands PostgreSQL a "+" for each blank of a password, however the blank is written
(in the URL, encoded or not, or in a connection mapping). Its driver also reads a password file
(PGPASSFILE) for a connection whose URL has no password: such a password goes there, in an
owner-only anonymous memory file that only the Sling process is handed, and the URL carries
none. Other passwords stay in the URL, which carries them exactly.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from wend.extraction.cartographer import map_to_sling_url

# Characters of a PostgreSQL password that Sling does not pass on as written.
NOT_CARRIED = (" ",)
_PASSWORD_KEYS = ("password", "pass")
_SIDES = ("source", "target")


def _password(config: Mapping[str, Any]) -> Any:
    for key in _PASSWORD_KEYS:
        if key in config:
            return config[key]
    return None


def needs_file(config: Mapping[str, Any]) -> bool:
    """Whether the output's password must reach Sling's PostgreSQL driver through the file."""
    password = _password(config)
    return (
        config.get("type") == "postgres" and isinstance(password, str)
        and any(character in password for character in NOT_CARRIED)
    )


def _field(value: Any, default: str) -> str:
    text = default if value is None else str(value)
    return text.replace("\\", "\\\\").replace(":", "\\:")


def _line(config: Mapping[str, Any]) -> str:
    """The password file's line of the output: its host, port and user, any database (a role's
    password is the same in every database of the server)."""
    host, port, user = config.get("host") or "localhost", config.get("port") or "5432", config.get("user")
    return ":".join([_field(host, ""), _field(port, ""), "*", _field(user, "") if user else "*",
                     _field(_password(config), "")]) + "\n"


@contextlib.contextmanager
def passwords_apart(replication: Any, configs: Iterable[Mapping[str, Any]]) -> Iterator[dict[str, str]]:
    """For the block, the replication's PostgreSQL URLs without the passwords Sling cannot carry,
    and the environment that points Sling's driver at a file holding them (empty when none).

    The file's descriptor is added to the replication's `wend_fds`, which the Sling process is
    handed; the file is gone once the block and that process have ended.
    """
    urls = {side: getattr(replication, side, None) for side in _SIDES}
    lines = []
    for config in configs:
        if not needs_file(config):
            continue
        url = map_to_sling_url(config)
        bare = map_to_sling_url({key: value for key, value in config.items() if key not in _PASSWORD_KEYS})
        sides = [side for side in _SIDES if urls[side] == url]
        for side in sides:
            setattr(replication, side, bare)
        if sides:
            lines.append(_line(config))
    if not lines:
        yield {}
        return
    held = getattr(replication, "wend_fds", ())
    fd = os.memfd_create("wend_pgpass")
    try:
        os.fchmod(fd, 0o600)  # the driver reads no file that others may read
        with open(fd, "w", encoding="utf-8", closefd=False) as handle:
            handle.write("".join(lines))
        replication.wend_fds = (*held, fd)
        yield {"PGPASSFILE": f"/dev/fd/{fd}"}
    finally:
        replication.wend_fds = held
        for side, url in urls.items():
            setattr(replication, side, url)
        os.close(fd)
