"""Sling movements: seed files, source queries, DuckDB files and tables between outputs.

Each movement is one Sling replication (sling_process runs it; run_failure reads its failures).
The Sling library is loaded at first use, because importing it can fetch the Sling executable;
so are the modules that need sqlglot, so that this module loads without it.
Connection URLs carry credentials, so they go to Sling alone, and every text of Sling's is masked
before it is logged or raised.

DuckDB's side of a movement into or out of a DuckDB file is done in this process (duck_moves):
Sling writes or reads a private file, so no `duckdb` program sits between Sling and the file,
and DuckDB to DuckDB needs no Sling at all.
"""

from __future__ import annotations

import contextlib
import logging
import os
import uuid
from collections.abc import Iterable, Mapping
from typing import Any

from wend.connection_failures import named_output
from wend.connections import check_source_file
from wend.extraction import dependents, seed_file
from wend.extraction.cartographer import map_to_sling_url
from wend.extraction.duck_moves import LOCAL_FILES, DuckFileMoves, duckdb_file, ensure_file_folder, load_duckdb_rows
from wend.extraction.masking import mask_secrets, secrets_of
from wend.extraction.pg_passfile import passwords_apart
from wend.extraction.run_failure import failure_line
from wend.extraction.sling_errors import COLOUR_PATTERN, clean_sling_error, cut_statements, go_panic
from wend.extraction.sling_process import SlingSignalled, owned_replication, private_replication_file
from wend.patterns import lazy

logger = logging.getLogger(__name__)

WEND106 = (
    "WEND106: Sling is required for cross-engine extraction but was not found. "
    "Run 'wend sync' or install Sling manually."
)

# Sling's stand-in for the rows past the target's newest update key, in a query it runs.
INCREMENTAL_WHERE = "{incremental_where_cond}"
_ROW_PATTERN = lazy(r"(?:inserted|wrote)\s+(\d+)\s+rows")


class SignalledRun(RuntimeError):
    """A movement whose Sling process a signal ended."""


class Ferry(DuckFileMoves):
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
        raise RuntimeError(failure_line(error_msg, replication, configs))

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
            self._out_of_duckdb(duckdb_file(source_config), target_config, target_url, source_query, stream_config)
        elif target_config.get("type") == "duckdb":
            self._into_duckdb(source_config, source_url, source_query, duckdb_file(target_config), stream_config)
        else:
            from wend.extraction import db_stream

            sql, options = db_stream.movement_stream(source_config, target_config, query=source_query)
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
                duckdb_path = duckdb_file(target_config)
                columns = [duckfile.Column(name, duckdb_type) for name, duckdb_type in zip(seed.names, types)]
                load_duckdb_rows(duckdb_path, target_table, rows_file, "jsonlines", columns, mode)
                return {"status": "success", "target_table": target_table, "csv": csv_path, "rows": len(seed.rows)}
            if not seed.rows:  # Sling makes no table of a file without rows
                seed_file.write_rows(seed_file.SeedFile(seed.path, seed.headers, seed.names, [[None] * len(seed.names)]),
                                     types, target_type, rows_file)
            ensure_file_folder(target_config)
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
                duckdb_file(source_config), target_config, target_url, f"SELECT * FROM {source_table}",
                stream_config,
            )
        elif target_config.get("type") == "duckdb":
            self._into_duckdb(
                source_config, source_url, f"SELECT * FROM {source_table}", duckdb_file(target_config), stream_config,
            )
        else:
            from wend.extraction import db_stream

            sql, options = db_stream.movement_stream(source_config, target_config, relation=source_table)
            stream_config.update(options)
            if options.get("target_options") and target_options:
                stream_config["target_options"] = db_stream.merged_options(options["target_options"], target_options)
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
        ensure_file_folder(target_config)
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


def _with_sling_tmp(stream_config: Mapping[str, Any], adapter_type: str) -> dict[str, Any]:
    """The stream with Sling's table on the way to its object named as a helper of that object:
    recognisable, and within the engines' name limits."""
    from wend.extraction.helper_names import SLING_TMP_SUFFIX, sibling

    options = dict(stream_config.get("target_options") or {})
    options.setdefault("table_tmp", sibling(str(stream_config["object"]), SLING_TMP_SUFFIX, adapter_type))
    return {**stream_config, "target_options": options}
