"""The DuckDB-file side of the Ferry's movements: a source query's rows into a table of a DuckDB
file, a DuckDB query's rows out to a target, and the file of a DuckDB output.

Sling writes or reads a private file, which DuckDB reads or writes here (duckfile); DuckDB to
DuckDB needs no Sling. The modules that need sqlglot or DuckDB load at first use.
"""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import os
import uuid
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from wend.connection_failures import ServerSilent
from wend.extraction.column_names import check_column_names

if TYPE_CHECKING:
    from wend.extraction import duck_export
    from wend.extraction.carriage.columns import Column
    from wend.extraction.carriage.forms import LeftOut

logger = logging.getLogger(__name__)

# The file system as Sling's source or target of a transfer through a private file.
LOCAL_FILES = "file://"


class DuckFileMoves:
    """The Ferry's movements into and out of DuckDB files; the Ferry runs the Sling side
    (`_replicate`, `_load`) and keeps `moved` and `panicked`."""

    moved: int | None
    panicked: bool

    def _replicate(self, *args: Any, **kwargs: Any) -> int:
        raise NotImplementedError  # the Ferry's

    def _load(self, *args: Any, **kwargs: Any) -> None:
        raise NotImplementedError  # the Ferry's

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
            source_path = duckdb_file(source_config)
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
            self.moved = load_duckdb_rows(duckdb_path, table, rows_file, data_format, columns, mode, *keys,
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
        from wend.extraction import db_stream, duckfile

        table, mode = str(stream_config["object"]), str(stream_config.get("mode") or "full-refresh")
        if target_config.get("type") == "duckdb":  # DuckDB to DuckDB: DuckDB alone moves the rows
            duckfile.copy_rows(
                duckdb_path, query, duckdb_file(target_config), table, mode,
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
                stream["target_options"] = db_stream.merged_options(typed.get("target_options", {}), given)
            self._load(LOCAL_FILES, target_config, target_url, LOCAL_FILES + rows_file, stream, (target_config,))
            if self.moved is None:
                self.moved = _line_count(rows_file)


def _line_count(path: str) -> int:
    """The rows of a JSON-lines file, one a line."""
    if not os.path.isfile(path):
        return 0
    with open(path, "rb") as handle:
        return sum(1 for line in handle if line.strip())


def load_duckdb_rows(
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


def duckdb_file(config: Mapping[str, Any]) -> str:
    """The file of a DuckDB output, refused when DuckDB cannot use it."""
    from wend.extraction import duckfile

    path = str(config.get("path") or config.get("database") or "")
    duckfile.check_path(path)
    return path


def ensure_file_folder(config: Mapping[str, Any]) -> None:
    """Create the missing folders above the file of a DuckDB or SQLite output."""
    if config.get("type") in ("duckdb", "sqlite"):
        from wend.extraction import duckfile

        path = config.get("path") or config.get("database")
        if path and str(path) != ":memory:":
            duckfile.ensure_parent(str(path))
