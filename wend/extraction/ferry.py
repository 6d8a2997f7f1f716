"""Sling movements: seed files, source queries, DuckDB files and tables between outputs.

Each movement is one Sling replication (sling_process runs it; sling_errors reads its failures).
The Sling library is loaded at first use, because importing it can fetch the Sling executable;
so are the modules that need sqlglot, so that this module loads without it.
Connection URLs carry credentials, so they go to Sling alone, and every text of Sling's is masked
before it is logged or raised.

DuckDB's side of a movement into or out of a DuckDB file is done in this process (duckfile):
Sling writes or reads a private file, so no `duckdb` program sits between Sling and the file,
and DuckDB to DuckDB needs no Sling at all.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import os
import socket
import uuid
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from wend.connection_failures import ServerSilent, named_output, sling_cannot_connect
from wend.connections import check_source_file
from wend.extraction import dependents, seed_file
from wend.extraction.cartographer import map_to_sling_url
from wend.extraction.column_names import check_column_names
from wend.extraction.masking import mask_secrets, secrets_of
from wend.extraction.pg_passfile import passwords_apart
from wend.extraction.sling_errors import (
    COLOUR_PATTERN, FALLBACK_MESSAGE, clean_sling_error, cut_statements, go_panic, lost_connection,
    naming_servers, without_progress,
)
from wend.extraction.sling_process import SlingSignalled, owned_replication, private_replication_file
from wend.patterns import lazy

if TYPE_CHECKING:
    from wend.extraction import duck_export
    from wend.extraction.carriage.columns import Column
    from wend.extraction.carriage.forms import LeftOut

logger = logging.getLogger(__name__)

WEND106 = (
    "WEND106: Sling is required for cross-engine extraction but was not found. "
    "Run 'wend sync' or install Sling manually."
)

# Sling's stand-in for the rows past the target's newest update key, in a query it runs.
INCREMENTAL_WHERE = "{incremental_where_cond}"
# The file system as Sling's source or target of a transfer through a private file.
LOCAL_FILES = "file://"

# Seconds a server gets to take a connection when a lost one is reported.
_PROBE_SECONDS = 1.0
_ROW_PATTERN = lazy(r"(?:inserted|wrote)\s+(\d+)\s+rows")


class SignalledRun(RuntimeError):
    """A movement whose Sling process a signal ended."""


class Ferry:
    """Runs Sling replications between outputs, CSV files and DuckDB files."""

    SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}

    def __init__(self) -> None:
        # The rows that the last movement wrote; none when it did not tell.
        self.moved: int | None = None
        # Whether the last replication's Sling ended in a Go panic.
        self.panicked = False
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

            owned = owned_replication(Replication)
        except Exception:
            self._available = False
            return
        self._Replication = owned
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
        configs = tuple(configs)
        secrets = secrets_of(
            *configs, getattr(replication, "source", None), getattr(replication, "target", None)
        )
        self.moved = None
        self.panicked = False
        try:
            with passwords_apart(replication, configs) as driver_env, private_replication_file(replication):
                output = replication.run(return_output=True, env={**self.SLING_ENV, **driver_env})
            if not output:
                return 0
            for line in output.strip().split("\n"):
                if line.strip():
                    logger.debug("%s", mask_secrets(COLOUR_PATTERN.sub("", line), secrets))
                match = _ROW_PATTERN.search(line)
                if match:
                    self.moved = int(match.group(1))
            return self.moved or 0
        except Exception as exc:
            error_msg = cut_statements(mask_secrets(COLOUR_PATTERN.sub("", str(exc)), secrets))
            signalled = exc.line if isinstance(exc, SlingSignalled) else None
        self.panicked = go_panic(error_msg) is not None
        logger.warning("Sling raw error: %s", error_msg[:2000])
        if signalled:
            raise SignalledRun(signalled)
        message = self._clean_sling_error(error_msg)
        if message == FALLBACK_MESSAGE:
            message = f"{FALLBACK_MESSAGE}: {without_progress(error_msg)[:500]}"
        named = sling_cannot_connect(error_msg, message, _servers(replication), configs)
        if named:
            message = named
        elif lost_connection(message):
            servers = _servers(replication)
            down = [server for server in servers if not _answers(server[1])]
            message = naming_servers(message, servers, down, _schemes(replication))
        raise RuntimeError(message)

    _clean_sling_error = staticmethod(clean_sling_error)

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
        try:
            return self._run_replication(replication, configs=configs)
        except RuntimeError as exc:
            table = str(stream_options.get("object") or "")
            configs = tuple(configs)
            if isinstance(exc, SignalledRun) and configs:
                # What the run was doing: reading a source into a file, or writing a table.
                if table.startswith(LOCAL_FILES):
                    raise SignalledRun(f"{exc} while reading from {named_output(configs[0])}") from None
                exc = SignalledRun(f"{exc} while writing table {table} on {named_output(configs[-1])}")
            if table.startswith(LOCAL_FILES):
                raise exc from None
            from wend.extraction.helper_names import as_table

            # The server names Sling's table or ours on the way: the message names the table.
            shown = as_table(str(exc), table)
            if shown == str(exc):
                raise exc from None
            raise type(exc)(shown) from None

    def extract_to_target(
        self,
        source_config: Mapping[str, Any],
        target_config: Mapping[str, Any],
        source_query: str,
        target_table: str,
        mode: str = "full-refresh",
        primary_key: list[str] | None = None,
    ) -> dict[str, Any]:
        """Run a query on the source and write its rows straight into a table of the target;
        `moved` tells the rows written."""
        self.moved = None
        self._check_available()
        check_source_file(source_config)
        source_url = map_to_sling_url(source_config)
        target_url = map_to_sling_url(target_config)
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        if isinstance(primary_key, list) and primary_key:
            stream_config["primary_key"] = primary_key
        logger.info(
            "Sling Direct: %s → %s [%s] mode=%s",
            source_config.get("type"), target_config.get("type"), target_table, mode,
        )
        if source_config.get("type") == "duckdb":
            self._out_of_duckdb(_duckdb_file(source_config), target_config, target_url, source_query, stream_config)
        elif target_config.get("type") == "duckdb":
            self._into_duckdb(source_config, source_url, source_query, _duckdb_file(target_config), stream_config)
        else:
            sql, options = _typed_stream(source_config, target_config, query=source_query)
            stream_config.update(options)
            self._load(
                source_url, target_config, target_url, "custom_sql", {"sql": sql or source_query, **stream_config},
                (source_config, target_config),
            )
        return {"status": "success", "target_table": target_table, "mode": mode}

    def extract_to_duckdb(
        self,
        source_config: Mapping[str, Any],
        duckdb_path: str,
        source_query: str,
        duckdb_table: str,
        leave_out_uncarried: bool = False,
    ) -> dict[str, Any]:
        """Run a query on the source and write its rows into a table of a DuckDB file.

        Sling writes the rows into a private file, which DuckDB reads here into the table with
        the column types that the source's driver gives for the query. A column of a type the
        carriage table refuses, or holding a value that DuckDB cannot hold, fails the extraction;
        with `leave_out_uncarried`, such columns are left out of the table instead (while another
        column is left), and the result's "left_out" (a LeftOut) gives each one's refusal and
        every column of the query in order.
        """
        self._check_available()
        check_source_file(source_config)
        source_url = map_to_sling_url(source_config)
        logger.info("Sling → DuckDB: %s → duckdb [%s]", source_config.get("type"), duckdb_table)
        from wend.extraction import duckfile

        duckfile.check_path(duckdb_path)
        left_out = self._into_duckdb(
            source_config, source_url, source_query, duckdb_path, {"object": duckdb_table, "mode": "full-refresh"},
            leave_out_uncarried,
        )
        return {"status": "success", "duckdb_table": duckdb_table, **({"left_out": left_out} if left_out else {})}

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
        """Run a query in a DuckDB file and write its rows into a table of the target.

        DuckDB writes the rows into a private file here, which Sling loads into the target with
        the result's column types (`_out_of_duckdb`). Sling's "{incremental_where_cond}" in the query lets
        every row through; Sling itself keeps the rows past the target's newest `update_key`.
        """
        self._check_available()
        target_url = map_to_sling_url(target_config)
        logger.info(
            "DuckDB → Sling: duckdb → %s [%s] mode=%s", target_config.get("type"), target_table, mode
        )
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        if isinstance(primary_key, list) and primary_key:
            stream_config["primary_key"] = primary_key
        if update_key:
            stream_config["update_key"] = update_key
        from wend.extraction import duckfile

        duckfile.check_path(duckdb_path)
        query = source_query.replace(INCREMENTAL_WHERE, "true")
        self._out_of_duckdb(duckdb_path, target_config, target_url, query, stream_config)
        return {"status": "success", "target_table": target_table}

    def load_seed(
        self,
        csv_path: str,
        target_config: Mapping[str, Any],
        target_table: str,
        mode: str = "truncate",
        seed: seed_file.SeedFile | None = None,
    ) -> dict[str, Any]:
        """Load a seed CSV file into a table of the target; the result carries the row count.

        The file is read and checked here (or handed over as `seed`, read already); its values
        decide the column types. Sling loads the values from a private JSON lines file, which
        keeps every character of the text; into a DuckDB file, DuckDB reads that file here.
        """
        self._check_available()
        target_url = map_to_sling_url(target_config)
        logger.info("Sling Seed: %s → %s mode=%s", csv_path, target_table, mode)
        from wend.extraction import duckfile
        from wend.extraction.carriage import target_types

        seed = seed if seed is not None else seed_file.read_seed(csv_path)
        target_type = str(target_config.get("type"))
        types = seed_file.column_types(seed, target_type)
        with duckfile.private_folder() as folder:
            rows_file = os.path.join(folder, "rows.jsonl")
            seed_file.write_rows(seed, types, target_type, rows_file)
            if target_type == "duckdb":
                duckdb_path = _duckdb_file(target_config)
                columns = [duckfile.Column(name, duckdb_type) for name, duckdb_type in zip(seed.names, types)]
                _load_duckdb_rows(duckdb_path, target_table, rows_file, "jsonlines", columns, mode)
                return {"status": "success", "target_table": target_table, "csv": csv_path, "rows": len(seed.rows)}
            if not seed.rows:  # Sling makes no table of a file without rows
                seed_file.write_rows(seed_file.SeedFile(seed.path, seed.headers, seed.names, [[None] * len(seed.names)]),
                                     types, target_type, rows_file)
            _ensure_file_folder(target_config)
            stream_config: dict[str, Any] = {
                "object": target_table, "mode": mode,
                # NULL is JSON's null alone: Sling would read the text "NULL" as one too.
                "source_options": {
                    "format": "jsonlines", "flatten": True, "empty_as_null": False,
                    "null_if": f"wend-null-{uuid.uuid4().hex}",
                },
                **target_types.seed_stream_options(list(zip(seed.names, types)), target_type),
            }
            stream_config = _with_sling_tmp(stream_config, target_type)
            rows = self._replicate(
                LOCAL_FILES, target_url, LOCAL_FILES + rows_file, stream_config, (target_config,),
            )
        return {"status": "success", "target_table": target_table, "csv": csv_path, "rows": rows if seed.rows else 0}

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
        check_source_file(source_config)
        source_url = map_to_sling_url(source_config)
        target_url = map_to_sling_url(target_config)
        stream_config: dict[str, Any] = {"object": target_table, "mode": mode}
        if target_options:
            stream_config["target_options"] = target_options
        logger.info(
            "Sling Cross-Target: %s → %s [%s]",
            source_config.get("type"), target_config.get("type"), target_table,
        )
        if source_config.get("type") == "duckdb":
            self._out_of_duckdb(
                _duckdb_file(source_config), target_config, target_url, f"SELECT * FROM {source_table}",
                stream_config,
            )
        elif target_config.get("type") == "duckdb":
            self._into_duckdb(
                source_config, source_url, f"SELECT * FROM {source_table}", _duckdb_file(target_config), stream_config,
            )
        else:
            sql, options = _typed_stream(source_config, target_config, relation=source_table)
            stream_config.update(options)
            if options.get("target_options") and target_options:
                stream_config["target_options"] = _merged_options(options["target_options"], target_options)
            if sql:
                stream_config = {"sql": sql, **stream_config}
            self._load(
                source_url, target_config, target_url, source_table, stream_config, (source_config, target_config),
            )
        return {"status": "success", "target_table": target_table}

    def _load(
        self,
        source: str,
        target_config: Mapping[str, Any],
        target_url: str,
        stream_name: str,
        stream_config: Mapping[str, Any],
        configs: Iterable[Mapping[str, Any]],
    ) -> None:
        """Replicate one stream into a table of a database target.

        MariaDB cannot drop and re-create a table inside a transaction, and Sling's full refresh
        drops the table before its last insert: a full refresh is loaded beside the table and
        swapped in by one RENAME, so a failed load leaves the table as it was.
        """
        from wend.extraction.helper_names import SLING_TMP_SUFFIX, drop_target_helpers
        from wend.extraction.mysql_staging import MYSQL_TARGETS, drop_staging, staging_name, swap_in

        table = stream_config["object"]
        staged = stream_config.get("mode") == "full-refresh" and target_config.get("type") in MYSQL_TARGETS
        _ensure_file_folder(target_config)
        adapter_type = str(target_config.get("type"))
        if not staged:
            try:
                self._replicate(source, target_url, stream_name, _with_sling_tmp(stream_config, adapter_type), configs)
            except BaseException as exc:
                drop_target_helpers(target_config, table, (SLING_TMP_SUFFIX,))
                if adapter_type == "postgres" and isinstance(exc, RuntimeError) and dependents.refused_drop(str(exc)):
                    raise RuntimeError(_naming_views(target_config, table, str(exc))) from None
                raise
            return
        # A staged table left by a run that did not end must not be swapped in; where the target
        # cannot be reached, Sling's run says why.
        with contextlib.suppress(Exception):
            drop_staging(target_config, table)
        try:
            staged_stream = _with_sling_tmp({**stream_config, "object": staging_name(table)}, adapter_type)
            self._replicate(source, target_url, stream_name, staged_stream, configs)
            swap_in(target_config, table)
        except BaseException:
            with contextlib.suppress(Exception):
                drop_staging(target_config, table)
            raise

    def _into_duckdb(
        self,
        source_config: Mapping[str, Any],
        source_url: str,
        query: str,
        duckdb_path: str,
        stream_config: Mapping[str, Any],
        leave_out_uncarried: bool = False,
    ) -> LeftOut | None:
        """Write the rows of a query on the source into a table of a DuckDB file, as the stream's
        "object", "mode" and keys say; with `leave_out_uncarried`, the columns left out (none
        when every column arrived).

        Sling writes the rows into a private file, which DuckDB reads here; DuckDB to DuckDB needs
        no Sling. A mode other than a full refresh reads the rows into a table of their own
        first, from which DuckDB writes them as the mode says.
        """
        from wend.extraction import db_stream, duckfile
        from wend.extraction.carriage import casts, target_limits
        from wend.extraction.carriage.columns import UncarriedType, carried_query, has_driver

        table, mode = str(stream_config["object"]), str(stream_config.get("mode") or "full-refresh")
        keys = (stream_config.get("primary_key") or (), stream_config.get("update_key"))
        duckfile.table_name(table)
        if source_config.get("type") == "duckdb":  # DuckDB to DuckDB: DuckDB alone moves the rows
            source_path = _duckdb_file(source_config)
            query, left_out = _carried_duckdb_query(source_path, query, table, leave_out_uncarried)
            self.moved = duckfile.copy_rows(source_path, query, duckdb_path, table, mode, *keys)
            return left_out
        source_type = str(source_config.get("type"))
        refused: dict[str, str] = {}
        order: list[str] = []
        with duckfile.private_folder() as folder:
            # JSON lines keep NULL apart from ''; without the source's driver, whose column types
            # give the order of the columns, CSV keeps that order.
            data_format = "jsonlines" if has_driver(source_config) else "csv"
            rows_file = os.path.join(folder, f"rows.{data_format}")
            try:
                columns = _source_columns(source_config, query) if data_format == "jsonlines" else None
            except UncarriedType as exc:
                if not leave_out_uncarried or not exc.carried:
                    raise
                refused, order = dict(exc.refused), exc.columns
                query = carried_query(source_type, exc.carried, query)
                columns = _source_columns(source_config, query)
            sql = None
            arrived = columns
            if columns is not None:
                order = order or [column.name for column in columns]
                refusals = target_limits.refusals([(column.name, column.cast_type) for column in columns],
                                                  source_type, "duckdb")
                if refusals and leave_out_uncarried:
                    unfit = _first_by_column(db_stream.met_on_source(source_config, query, refusals))
                    if unfit and len(unfit) < len(columns):
                        refused.update(unfit)
                        columns = [column for column in columns if column.name not in unfit]
                        query = carried_query(source_type, [column.name for column in columns], query)
                    elif unfit:
                        raise RuntimeError(next(iter(unfit.values())))
                elif refusals:
                    db_stream.check_source(source_config, query, refusals)
                # the values Sling would change travel as text
                sql, carried = casts.cast_query(source_type, [(column.name, column.cast_type) for column in columns],
                                                query)
                columns = [
                    dataclasses.replace(column, carry=carried[column.name], embedded_json=False)
                    if column.name in carried else column
                    for column in columns
                ]
            stream = {
                "sql": sql or query, "object": LOCAL_FILES + rows_file, "mode": "full-refresh",
                "target_options": {"format": data_format, "column_casing": "source"},
            }
            try:
                self._replicate(source_url, LOCAL_FILES, "custom_sql", stream, (source_config,))
            except RuntimeError as exc:
                # Sling sometimes crashes after a run it reported done: the run is made once more,
                # into a new file; a second crash fails with its line.
                if not self.panicked:
                    raise
                logger.warning("%s; extracting %s once more", exc, table)
                with contextlib.suppress(FileNotFoundError):
                    os.remove(rows_file)
                self._replicate(source_url, LOCAL_FILES, "custom_sql", stream, (source_config,))
            leave_out_unfit = leave_out_uncarried and mode == "full-refresh" and columns is not None
            unfit_values: dict[str, str] | None = {} if leave_out_unfit else None
            self.moved = _load_duckdb_rows(duckdb_path, table, rows_file, data_format, columns, mode, *keys,
                                           refused=unfit_values)
            refused.update(unfit_values or {})
        if not refused:
            return None
        for message in refused.values():
            logger.warning("%s: it is left out of %s", message, table)
        return _left_out(refused, order, arrived)

    def _out_of_duckdb(
        self,
        duckdb_path: str,
        target_config: Mapping[str, Any],
        target_url: str,
        query: str,
        stream_config: Mapping[str, Any],
    ) -> None:
        """Write the rows of a query on a DuckDB file into a table of the target, as the stream
        says.

        DuckDB writes the rows into a private JSON-lines file here, each value as text that the
        target reads back exactly under our DDL (duck_export), which Sling loads; the stream's own
        "target_options" come on top. A value the target cannot store fails before anything moves.
        DuckDB to DuckDB needs no Sling.
        """
        from wend.extraction import duckfile

        table, mode = str(stream_config["object"]), str(stream_config.get("mode") or "full-refresh")
        if target_config.get("type") == "duckdb":  # DuckDB to DuckDB: DuckDB alone moves the rows
            duckfile.copy_rows(
                duckdb_path, query, _duckdb_file(target_config), table, mode,
                stream_config.get("primary_key") or (), stream_config.get("update_key"),
            )
            return
        stream = dict(stream_config)
        target_type = str(target_config.get("type"))
        with duckfile.private_folder() as folder:
            rows_file = os.path.join(folder, "rows.jsonl")
            typed = duckfile.write_rows(
                duckdb_path, query, rows_file,
                lambda columns: _export(columns, target_type),
            )
            # NULL is JSON's null alone: Sling would read the text "NULL" as one too.
            stream["source_options"] = {
                "format": "jsonlines", "flatten": True, "empty_as_null": False, "null_if": f"wend-null-{uuid.uuid4().hex}",
            }
            stream.update(typed)
            if stream_config.get("target_options"):
                given = stream_config["target_options"]
                stream["target_options"] = _merged_options(typed.get("target_options", {}), given)
            self._load(LOCAL_FILES, target_config, target_url, LOCAL_FILES + rows_file, stream, (target_config,))
            if self.moved is None:
                self.moved = _line_count(rows_file)


def _line_count(path: str) -> int:
    """The rows of a JSON-lines file, one a line."""
    if not os.path.isfile(path):
        return 0
    with open(path, "rb") as handle:
        return sum(1 for line in handle if line.strip())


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


def _naming_views(target_config: Mapping[str, Any], table: str, text: str) -> str:
    """Sling's refused drop of a PostgreSQL table, the views over it named from the catalogue."""
    from wend.connections import connect
    from wend.extraction.helper_names import table_parts

    schema, name = table_parts(table, "postgres")
    try:
        conn = connect("postgres", target_config)
    except Exception as exc:
        logger.debug("Could not read the views over %s: %s", table, type(exc).__name__)
        return text
    try:
        return dependents.explained(conn, schema.lower(), name.lower(), text)
    finally:
        conn.close()


def _load_duckdb_rows(
    duckdb_path: str,
    table: str,
    rows_file: str,
    data_format: str,
    columns: Sequence[Any] | None,
    mode: str,
    primary_key: Sequence[str] = (),
    update_key: str | None = None,
    refused: dict[str, str] | None = None,
) -> int:
    """Write the rows of a file that Sling wrote into a table of a DuckDB file as the mode says;
    the rows written.

    A full refresh replaces the table (leaving out the columns whose values DuckDB cannot hold,
    given `refused`: see duckfile.load_rows); any other mode reads the rows into a table of
    their own first, from which DuckDB writes them as copy_rows does for that mode.
    """
    from wend.extraction import duckfile

    if mode == "full-refresh":
        return duckfile.load_rows(duckdb_path, table, rows_file, data_format, columns, refused) or 0
    rows_table = f"wend_rows_{uuid.uuid4().hex}"
    try:
        if duckfile.load_rows(duckdb_path, rows_table, rows_file, data_format, columns) is None:
            return 0
        return duckfile.copy_rows(
            duckdb_path, f"SELECT * FROM {rows_table}", duckdb_path, table, mode, primary_key, update_key,
        )
    finally:
        duckfile.drop_table(duckdb_path, rows_table)


def _carried_duckdb_query(path: str, query: str, table: str, leave_out: bool) -> tuple[str, LeftOut | None]:
    """A query on a DuckDB file with the columns no DuckDB file holds left out, and those columns;
    without `leave_out` (or when nothing else is left) such a column fails the move."""
    from wend.extraction import duckfile
    from wend.extraction.carriage import duckdb as duckdb_rules
    from wend.extraction.carriage.columns import UncarriedType, carried_query
    from wend.extraction.carriage.forms import LeftOut

    described = duckfile.describe(path, query)
    refused, carried = duckdb_rules.unstored(described)
    if not refused:
        return query, None
    if not leave_out or not carried:
        raise UncarriedType(refused, carried, [name for name, _ in described])
    for message in refused.values():
        logger.warning("%s: it is left out of %s", message, table)
    return carried_query("duckdb", carried, query), LeftOut(
        refused, tuple((name, "" if name in refused else kind) for name, kind in described))


def _first_by_column(refusals: Iterable[Any]) -> dict[str, str]:
    """The first refusal's message of each column, by name."""
    found: dict[str, str] = {}
    for refusal in refusals:
        found.setdefault(refusal.column, refusal.message)
    return found


def _left_out(refused: Mapping[str, str], order: Sequence[str], columns: Sequence[Column] | None) -> LeftOut:
    """The columns left out of an extracted table, and every column in order with the DuckDB type
    it would have had: a value refused by DuckDB's type keeps that type, so that a model
    reading it is bound as over the real column."""
    from wend.extraction.carriage.forms import MAX_DECIMAL_DIGITS, LeftOut

    kinds = {}
    for column in columns or ():
        kinds[column.name] = column.duckdb_type or (
            f"DECIMAL({MAX_DECIMAL_DIGITS},{min(column.scale, MAX_DECIMAL_DIGITS)})" if column.numeric else "")
    return LeftOut(dict(refused), tuple((name, kinds.get(name, "")) for name in order))


def _export(columns: Sequence[tuple[str, str]], target_type: str) -> duck_export.Export:
    """How a DuckDB result is written out for the target; names Sling cannot carry are refused."""
    from wend.extraction import duck_export, duckfile

    check_column_names((name for name, _ in columns), target_type)
    return duck_export.export(columns, target_type, duckfile.sling_name)


def _with_sling_tmp(stream_config: Mapping[str, Any], adapter_type: str) -> dict[str, Any]:
    """The stream with Sling's table on the way to its object named as a helper of that object:
    recognisable, and within the engines' name limits."""
    from wend.extraction.helper_names import SLING_TMP_SUFFIX, sibling

    options = dict(stream_config.get("target_options") or {})
    options.setdefault("table_tmp", sibling(str(stream_config["object"]), SLING_TMP_SUFFIX, adapter_type))
    return {**stream_config, "target_options": options}


def _merged_options(ours: Mapping[str, Any], given: Mapping[str, Any]) -> dict[str, Any]:
    """The caller's target options on top of ours; our post_sql, which the values need, runs first."""
    merged = {**ours, **given}
    if ours.get("post_sql") and given.get("post_sql"):
        merged["post_sql"] = f"{ours['post_sql']}; {given['post_sql']}"
    return merged


def _typed_stream(
    source_config: Mapping[str, Any], target_config: Mapping[str, Any], relation: str = "", query: str = "",
) -> tuple[str | None, dict[str, Any]]:
    """The source query with casts (none when it needs none) and the stream options ("target_options",
    "columns") that keep the source's values and types on a database target; (None, {}) where Sling
    keeps its own typing.

    The source is described through its own driver, and a column name Sling cannot carry into
    the target is refused; when describing fails, Sling's run reports why. A value the target
    cannot store fails the movement here, before anything moves.
    """
    from wend.extraction import db_stream
    from wend.extraction.carriage import target_types
    from wend.extraction.carriage.columns import UnfitValues, source_column_types

    source_type, target_type = str(source_config.get("type")), str(target_config.get("type"))
    if source_type not in target_types.SOURCE_DIALECTS:
        return None, {}
    select = query or f"SELECT * FROM {relation}"
    try:
        columns = source_column_types(source_config, relation=relation, query=query)
    except (UnfitValues, ServerSilent):
        raise  # Sling would wait for a server that did not answer once more
    except Exception as exc:
        logger.debug("Could not read the source's column types: %s", mask_secrets(str(exc), secrets_of(source_config)))
        return None, {}
    check_column_names((name for name, _ in columns), target_type)
    if target_type not in target_types.TYPED_TARGETS:
        return None, {}
    stream = db_stream.typed_stream(columns, target_type, source_type, select)
    if stream.refusals:
        db_stream.check_source(source_config, select, stream.refusals)
    return stream.sql, stream.options


def _source_columns(source_config: Mapping[str, Any], query: str) -> list[Column] | None:
    """The query's columns through the source's driver; none, and the values decide, without one.

    Values that no DuckDB type holds as they are fail the movement before anything moves.
    """
    from wend.extraction.carriage.columns import UnfitValues, query_columns

    try:
        return query_columns(source_config, query)
    except (UnfitValues, ServerSilent):
        raise  # Sling would wait for a server that did not answer once more
    except Exception as exc:
        logger.debug("No column types from the source's driver (%s); the values decide them", type(exc).__name__)
        return None


def _duckdb_file(config: Mapping[str, Any]) -> str:
    """The file of a DuckDB output, refused when DuckDB cannot use it."""
    from wend.extraction import duckfile

    path = str(config.get("path") or config.get("database") or "")
    duckfile.check_path(path)
    return path


def _ensure_file_folder(config: Mapping[str, Any]) -> None:
    """Create the missing folders above the file of a DuckDB or SQLite output."""
    if config.get("type") in ("duckdb", "sqlite"):
        from wend.extraction import duckfile

        path = config.get("path") or config.get("database")
        if path and str(path) != ":memory:":
            duckfile.ensure_parent(str(path))
