"""Sling movements: seed files, source queries, DuckDB files and tables between outputs.

Each movement is one Sling replication. The Sling library is loaded at first use, because
importing it can fetch the Sling executable. Connection URLs carry credentials, so they go to
Sling alone: the replication file that Sling reads lives in a private directory for the length
of the run, and every text of Sling's is masked before it is logged or raised.
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import tempfile
from collections.abc import Iterable, Iterator, Mapping
from typing import Any
from urllib.parse import parse_qsl, quote, quote_plus, unquote, unquote_plus, urlsplit

from wend.extraction import column_types
from wend.extraction.cartographer import map_to_sling_url

logger = logging.getLogger(__name__)

WEND106 = (
    "WEND106: Sling is required for cross-engine extraction but was not found. "
    "Run 'wend sync' or install Sling manually."
)
FALLBACK_MESSAGE = "extraction failed"
SLING_SITE_DOMAIN = "slingdata.io"
MASK = "***"

_ROW_PATTERN = re.compile(r"(?:inserted|wrote)\s+(\d+)\s+rows")
_COLOUR_PATTERN = re.compile(r"\x1b\[[0-9;]*m")
# Sling's log lines: a clock time, then the level ("8:01AM INF connecting to source database").
# A warning among them may dump a driver's error record, values included: the cause is under
# the headings of the error text instead.
_LOG_LINE = re.compile(r"^\d{1,2}:\d{2}(?:AM|PM)\s+[A-Z]{3}\s")
_PROGRESS_LINE = re.compile(r"^\d{1,2}:\d{2}(?:AM|PM)\s+(?:INF|DBG|TRC)\s")
SLING_FAILED_LINE = "Sling command failed"
# The longest message a failed run raises, as the fallback's cut.
MESSAGE_LIMIT = 500
_ELLIPSIS = "..."
_SHORTEST_HEADING = 40
_URL_USERINFO = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://)[^\s/?#@]+@")
# Config keys and URL parameters whose values are credentials: passwords, tokens, keys.
_SECRET_WORDS = ("pass", "token", "secret", "key")
_ABSENT = object()


def _is_secret_name(name: Any) -> bool:
    return isinstance(name, str) and any(word in name.lower() for word in _SECRET_WORDS)


def _spellings(secret: str) -> set[str]:
    """A credential as written raw, form-encoded, percent-encoded, and as Go writes user-info."""
    return {
        secret,
        quote(secret, safe=""),
        quote_plus(secret, safe=""),
        quote(secret, safe="$&+,;="),
    }


def _url_secrets(url: str) -> set[str]:
    found: set[str] = set()
    try:
        parts = urlsplit(url)
        password = parts.password
    except ValueError:
        return found
    if password:
        found |= {password, unquote(password), unquote_plus(password)}
    for name, value in parse_qsl(parts.query, keep_blank_values=False):
        if _is_secret_name(name) and value:
            found.add(value)
    return found


def secrets_of(*endpoints: Mapping[str, Any] | str | None) -> set[str]:
    """Every password, token and key of the given output configs and connection URLs."""
    raw: set[str] = set()
    for endpoint in endpoints:
        if isinstance(endpoint, str):
            raw |= _url_secrets(endpoint)
        elif isinstance(endpoint, Mapping):
            for name, value in endpoint.items():
                if _is_secret_name(name) and value not in (None, "", False):
                    raw.add(str(value))
    found: set[str] = set()
    for secret in raw:
        found |= _spellings(secret)
    return {secret for secret in found if secret}


def mask_secrets(text: str, secrets: Iterable[str]) -> str:
    """The text with every given credential and every URL user-info replaced by ***."""
    for secret in sorted(set(secrets), key=len, reverse=True):
        if secret:
            text = text.replace(secret, MASK)
    return _URL_USERINFO.sub(rf"\g<1>{MASK}@", text)


def _duckdb_url(path: str) -> str:
    """The URL of a DuckDB file, a relative path anchored at the working directory.

    Sling reads a relative path after "duckdb://" as a host and moves the data into a database
    of its own that nobody sees; the cartographer's DuckDB form anchors it.
    """
    return map_to_sling_url({"type": "duckdb", "path": path})


def _cause(lines: list[str]) -> str:
    """The lines under a "~ " heading of Sling's error, up to the next heading or blank line."""
    cause = []
    for line in lines:
        if not line or line.startswith(("~ ", "---")) or line == SLING_FAILED_LINE:
            break
        cause.append(line)
    return " ".join(cause)


def _with_cause(heading: str, lines: list[str]) -> str:
    return _joined(heading, _cause(lines))


def _joined(heading: str, cause: str) -> str:
    """Heading and cause within the message's length; a long heading (Sling quotes whole
    statements in some) gives way to the cause."""
    if not cause:
        return _shortened(heading, MESSAGE_LIMIT)
    cause = _shortened(cause, MESSAGE_LIMIT - len(_ELLIPSIS) - 2 - _SHORTEST_HEADING)
    return f"{_shortened(heading, MESSAGE_LIMIT - len(cause) - 2)}: {cause}"


def _shortened(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: limit - len(_ELLIPSIS)] + _ELLIPSIS


def _without_progress(text: str) -> str:
    """Sling's error text without its banner and progress lines, which hold no cause."""
    kept = [line for line in text.split("\n") if not _PROGRESS_LINE.match(line) and line.strip()]
    return "\n".join(kept) if kept else text


@contextlib.contextmanager
def _private_replication_file(replication: Any) -> Iterator[None]:
    """The replication's file for Sling, owner-only in a private directory, gone after the run.

    Left to itself the library writes the file, URLs and passwords included, into the shared
    temporary directory and keeps it when the run fails. A replication that names a file of its
    own, or one that writes no file, is left as it is.
    """
    if getattr(replication, "file_path", _ABSENT) is not None:
        yield
        return
    from sling import JsonEncoder

    config = {
        "source": replication.source,
        "target": replication.target,
        "defaults": replication.defaults,
        "streams": replication.streams,
        "env": replication.env,
        "hooks": replication.hooks,
    }
    with tempfile.TemporaryDirectory(prefix="wend_sling_", ignore_cleanup_errors=True) as folder:
        path = os.path.join(folder, "replication.json")
        try:
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as handle:
                json.dump(config, handle, cls=JsonEncoder)
            replication.file_path = path
            yield
        finally:
            replication.file_path = None


class Ferry:
    """Runs Sling replications between outputs, CSV files and DuckDB files."""

    SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}

    def __init__(self) -> None:
        self._Replication: Any = None
        self._ReplicationStream: Any = None
        self._checked = False
        self._available = False

    def _ensure_loaded(self) -> None:
        if self._checked:
            return
        self._checked = True
        try:
            from sling import Replication, ReplicationStream
        except Exception:
            self._available = False
            return
        self._Replication = Replication
        self._ReplicationStream = ReplicationStream
        self._available = True

    @property
    def available(self) -> bool:
        self._ensure_loaded()
        return self._available

    def _check_available(self) -> None:
        self._ensure_loaded()
        if not self._available:
            raise RuntimeError(WEND106)

    def _run_replication(self, replication: Any, *, configs: Iterable[Mapping[str, Any]] = ()) -> int:
        """Run one replication; the row count Sling reports, 0 when it reports none.

        `configs` are the movement's output configs, whose credentials are masked, with those
        of the replication's URLs, in every text of Sling's that is logged or raised.
        """
        secrets = secrets_of(
            *configs, getattr(replication, "source", None), getattr(replication, "target", None)
        )
        try:
            with _private_replication_file(replication):
                output = replication.run(return_output=True, env=dict(self.SLING_ENV))
            rows = 0
            if not output:
                return rows
            for line in output.strip().split("\n"):
                if line.strip():
                    logger.debug("%s", mask_secrets(line, secrets))
                match = _ROW_PATTERN.search(line)
                if match:
                    rows = int(match.group(1))
            return rows
        except Exception as exc:
            error_msg = mask_secrets(_COLOUR_PATTERN.sub("", str(exc)), secrets)
        logger.warning("Sling raw error: %s", error_msg[:2000])
        message = self._clean_sling_error(error_msg)
        if message == FALLBACK_MESSAGE:
            message = f"{FALLBACK_MESSAGE}: {_without_progress(error_msg)[:500]}"
        raise RuntimeError(message)

    @staticmethod
    def _clean_sling_error(error_msg: str) -> str:
        """The one line of Sling's error text that states the error, with the cause under it.

        Sling heads each failure with a "~ " line ("~ SQL Error", "~ could not connect to
        database") and prints the driver's cause on the lines below: a chosen heading gets them,
        and when no line names an error, the first heading with a cause is the message.
        """
        lines = [piece.strip() for piece in _COLOUR_PATTERN.sub("", error_msg).split("\n")]
        for index, line in enumerate(lines):
            if not line or "Sling CLI" in line or SLING_SITE_DOMAIN in line or "config file for" in line:
                continue
            if _LOG_LINE.match(line):
                continue
            lowered = line.lower()
            if "fatal:" in lowered or "error" in lowered:
                chosen = line.replace("fatal:", "").replace("~ ", "").strip()
                if chosen:
                    if line.startswith("~ ") and chosen != FALLBACK_MESSAGE:
                        return _with_cause(chosen, lines[index + 1:])
                    return chosen
        for index, line in enumerate(lines):
            if line.startswith("~ ") and SLING_SITE_DOMAIN not in line:
                cause = _cause(lines[index + 1:])
                if cause:
                    return _joined(line[2:].strip(), cause)
        return FALLBACK_MESSAGE

    def _replicate(
        self,
        source: str,
        target: str,
        stream_name: str,
        stream_options: Mapping[str, Any],
        configs: Iterable[Mapping[str, Any]],
        defaults: Mapping[str, Any] | None = None,
    ) -> int:
        stream = self._ReplicationStream(**stream_options)
        extra = {} if defaults is None else {"defaults": defaults}
        replication = self._Replication(
            env=dict(self.SLING_ENV), source=source, target=target, **extra,
            streams={stream_name: stream},
        )
        return self._run_replication(replication, configs=configs)

    def extract_to_target(
        self,
        source_config: Mapping[str, Any],
        target_config: Mapping[str, Any],
        source_query: str,
        target_table: str,
        mode: str = "full-refresh",
        primary_key: list[str] | None = None,
    ) -> dict[str, Any]:
        """Run a query on the source and write its rows straight into a table of the target."""
        self._check_available()
        source_url = map_to_sling_url(source_config)
        target_url = map_to_sling_url(target_config)
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        if isinstance(primary_key, list) and primary_key:
            stream_config["primary_key"] = primary_key
        logger.info(
            "Sling Direct: %s → %s [%s] mode=%s",
            source_config.get("type"), target_config.get("type"), target_table, mode,
        )
        sql, options = _typed_stream(source_config, target_config, query=source_query)
        if options:
            stream_config["target_options"] = options
        self._replicate(
            source_url, target_url, "custom_sql", {"sql": sql or source_query, **stream_config},
            (source_config, target_config),
        )
        return {"status": "success", "target_table": target_table, "mode": mode}

    def extract_to_duckdb(
        self,
        source_config: Mapping[str, Any],
        duckdb_path: str,
        source_query: str,
        duckdb_table: str,
    ) -> dict[str, Any]:
        """Run a query on the source and write its rows into a table of a DuckDB file."""
        self._check_available()
        source_url = map_to_sling_url(source_config)
        target_url = _duckdb_url(duckdb_path)
        logger.info("Sling → DuckDB: %s → duckdb [%s]", source_config.get("type"), duckdb_table)
        self._replicate(
            source_url, target_url, "custom_sql",
            {"sql": source_query, "object": duckdb_table, "mode": "full-refresh"},
            (source_config,),
        )
        return {"status": "success", "duckdb_table": duckdb_table}

    def load_from_duckdb(
        self,
        duckdb_path: str,
        target_config: Mapping[str, Any],
        source_query: str,
        target_table: str,
        mode: str = "full-refresh",
        primary_key: list[str] | None = None,
        update_key: str | None = None,
    ) -> dict[str, Any]:
        """Run a query in a DuckDB file and write its rows into a table of the target."""
        self._check_available()
        source_url = _duckdb_url(duckdb_path)
        target_url = map_to_sling_url(target_config)
        logger.info(
            "DuckDB → Sling: duckdb → %s [%s] mode=%s", target_config.get("type"), target_table, mode
        )
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        if primary_key:
            stream_config["primary_key"] = primary_key
        if update_key:
            stream_config["update_key"] = update_key
        self._replicate(
            source_url, target_url, "custom_sql", {"sql": source_query, **stream_config},
            (target_config,),
        )
        return {"status": "success", "target_table": target_table}

    def load_seed(
        self,
        csv_path: str,
        target_config: Mapping[str, Any],
        target_table: str,
        mode: str = "truncate",
    ) -> dict[str, Any]:
        """Load a seed CSV file into a table of the target; the result carries the row count."""
        self._check_available()
        target_url = map_to_sling_url(target_config)
        logger.info("Sling Seed: %s → %s mode=%s", csv_path, target_table, mode)
        defaults = {
            "source_options": {"flatten": True, "empty_as_null": True},
            "target_options": {"column_casing": "snake", "adjust_column_type": True},
        }
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        stream_config.update(column_types.seed_stream_options(csv_path, str(target_config.get("type")), target_table))
        rows = self._replicate(
            "file://.", target_url, "file://" + csv_path, stream_config, (target_config,), defaults,
        )
        return {"status": "success", "target_table": target_table, "csv": csv_path, "rows": rows}

    def load_cross_target(
        self,
        source_config: Mapping[str, Any],
        target_config: Mapping[str, Any],
        source_table: str,
        target_table: str,
        mode: str = "full-refresh",
        target_options: Mapping[str, Any] | None = None,
    ) -> dict[str, Any]:
        """Copy a table of one output into a table or object of another."""
        self._check_available()
        source_url = map_to_sling_url(source_config)
        target_url = map_to_sling_url(target_config)
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        if target_options:
            stream_config["target_options"] = target_options
        logger.info(
            "Sling Cross-Target: %s → %s [%s]",
            source_config.get("type"), target_config.get("type"), target_table,
        )
        sql, options = _typed_stream(source_config, target_config, relation=source_table)
        if options:
            stream_config["target_options"] = {**options, **(target_options or {})}
        if sql:
            stream_config = {"sql": sql, **stream_config}
        self._replicate(source_url, target_url, source_table, stream_config, (source_config, target_config))
        return {"status": "success", "target_table": target_table}


def _typed_stream(
    source_config: Mapping[str, Any], target_config: Mapping[str, Any], relation: str = "", query: str = "",
) -> tuple[str | None, dict[str, Any]]:
    """The source query with casts (none when it needs none) and the target options that keep
    the source's types on a database target; (None, {}) where Sling keeps its own typing.

    The source is described through its own driver; when that fails, Sling's run reports why.
    """
    source_type, target_type = str(source_config.get("type")), str(target_config.get("type"))
    if target_type not in column_types.TYPED_TARGETS or source_type not in column_types.SOURCE_DIALECTS:
        return None, {}
    try:
        columns = column_types.source_column_types(source_config, relation=relation, query=query)
    except Exception as exc:
        logger.debug("Could not read the source's column types: %s", mask_secrets(str(exc), secrets_of(source_config)))
        return None, {}
    return column_types.typed_stream(columns, target_type, source_type, query or f"SELECT * FROM {relation}")
