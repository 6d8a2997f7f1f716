"""Remembers the default target between runs and reports when it changes.

The record lives in ``.wend/state.json`` under the project directory and holds
the default target's output name, adapter type and host identity.
"""

from __future__ import annotations

import json
import logging
import os
from collections.abc import Mapping
from typing import Any
from urllib.parse import urlsplit

from wend.patterns import lazy

logger = logging.getLogger(__name__)

# Output config keys whose first set value names the database instance.
ADAPTER_HOSTNAME_FIELD: dict[str, list[str]] = {
    "postgres": ["host"],
    "redshift": ["host"],
    "mysql": ["host", "server"],
    "mariadb": ["host", "server"],
    "sqlserver": ["host", "server"],
    "oracle": ["host"],
    "snowflake": ["account"],
    "bigquery": ["project"],
    "databricks": ["host"],
    "duckdb": ["path", "database"],
    "spark": ["host"],
    "clickhouse": ["host"],
    "trino": ["host"],
    "sqlite": ["path", "database"],
    "fabric": ["host", "server"],
}

# Adapter types whose instance is a file: a relative path names the file under the working folder.
FILE_TYPES = ("duckdb", "sqlite")
# A scheme ("md:", "s3://") or the in-memory name: not a file of the local file system.
_NOT_A_FILE = lazy(r"[A-Za-z][A-Za-z0-9+.-]+:|:memory:\Z")
_STATE_DIR = ".wend"
_STATE_FILE = "state.json"
_SECRET_WORDS = ("token", "pass", "pwd", "secret")
_MASK = "***"


def _mask_user_info(text: str) -> str:
    """Hide the user-info of a URL (``scheme://user:pass@host``), or of ``user:pass@host``.

    An "@" anywhere else, as in a file path (``/home/alice@corp/wh.duckdb``), is left alone.
    """
    if "://" in text:
        try:
            netloc = urlsplit(text).netloc
        except ValueError:
            return text
        if "@" not in netloc:
            return text
        user_info, _, host_port = netloc.rpartition("@")
    else:
        user_info, at, host_port = text.partition("@")
        if not at or ":" not in user_info or "/" in user_info:
            return text
        netloc = f"{user_info}@{host_port}"
    user, colon, _ = user_info.partition(":")
    # user:password keeps the user; user-info without a password may be a token.
    shown = f"{user}:{_MASK}" if colon else _MASK
    return text.replace(netloc, f"{shown}@{host_port}", 1)


def _mask_credentials(text: str) -> str:
    """Hide URL user-info passwords and secret query values (``md:db?motherduck_token=...``)."""
    base, sep, query = text.partition("?")
    base = _mask_user_info(base)
    if sep:
        parts = []
        for part in query.split("&"):
            name, eq, _ = part.partition("=")
            lowered = name.lower()
            if eq and (lowered.endswith("key") or any(word in lowered for word in _SECRET_WORDS)):
                part = f"{name}={_MASK}"
            parts.append(part)
        query = "&".join(parts)
    return f"{base}{sep}{query}"


def get_hostname(output_config: Mapping[str, Any]) -> str:
    """The text that tells the database instance of an output config apart."""
    port_types = ("postgres", "redshift", "mysql", "mariadb", "sqlserver", "oracle", "clickhouse", "trino")
    adapter_type = output_config.get("type", "")
    hostname = ""
    for key in ADAPTER_HOSTNAME_FIELD.get(adapter_type, ["host"]):
        value = output_config.get(key)
        if value:
            hostname = _mask_credentials(str(value))
            break
    else:
        return ""
    if adapter_type in FILE_TYPES and not _NOT_A_FILE.match(hostname):
        # The file that a relative path names depends on the working folder.
        hostname = os.path.abspath(hostname)
    port = output_config.get("port")
    if port and adapter_type in port_types:
        return f"{hostname}:{port}"
    return hostname


def target_location(output_config: Mapping[str, Any]) -> str:
    """Where an output's tables live: its type, host identity, database and schema."""
    parts = [str(output_config.get("type", "")), get_hostname(output_config)]
    for key in ("dbname", "database", "schema"):
        value = output_config.get(key)
        if value and not (key == "database" and output_config.get("type") in FILE_TYPES):
            parts.append(f"{key}={_mask_credentials(str(value))}")
    return " ".join(parts)


def load_ledger(project_dir: str) -> dict[str, Any] | None:
    """The record of the last check, or ``None`` when there is no readable one."""
    path = os.path.join(project_dir, _STATE_DIR, _STATE_FILE)
    if not os.path.isfile(path):
        return None
    try:
        with open(path) as handle:
            record = json.load(handle)
    except Exception:
        return None
    return record if isinstance(record, dict) else None


def save_ledger(project_dir: str, target_name: str, adapter_type: str, hostname: str) -> None:
    """Record the default target; a file that cannot be written is left as it is."""
    state_dir = os.path.join(project_dir, _STATE_DIR)
    os.makedirs(state_dir, exist_ok=True)
    record = {"name": target_name, "type": adapter_type, "hostname": hostname}
    try:
        text = json.dumps(record, indent=2, ensure_ascii=True)
        with open(os.path.join(state_dir, _STATE_FILE), "w", encoding="ascii", newline="\n") as handle:
            handle.write(text)
    except Exception:
        return


def check_target_changes(project_dir: str, current_target: str, current_config: Mapping[str, Any]) -> list[str]:
    """Compare the default target with the recorded one, then record it; at most one message."""
    messages: list[str] = []
    current_type = current_config.get("type", "")
    current_hostname = get_hostname(current_config)
    previous = load_ledger(project_dir)
    if previous:
        prev_type = previous.get("type", "")
        prev_hostname = previous.get("hostname", "")
        if prev_type and current_type and prev_type != current_type:
            messages.append(
                f"WEND008: Default target adapter type changed from '{prev_type}' to '{current_type}'. "
                f"You need to migrate all pushdown models from {prev_type} dialect to {current_type} dialect."
            )
        elif prev_type == current_type and prev_hostname and current_hostname and prev_hostname != current_hostname:
            messages.append(
                f"WEND009: Default target hostname changed from '{prev_hostname}' to '{current_hostname}' "
                f"(same adapter type '{current_type}'). If you have sources on the old instance, "
                "add connection: to those source definitions pointing to the old target."
            )
    save_ledger(project_dir, current_target, current_type, current_hostname)
    return messages
