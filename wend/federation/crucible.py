"""A throwaway DuckDB database for cross-engine model SQL, deleted with its files when closed."""

from __future__ import annotations

import logging
import os
import secrets
import shutil

from wend.connections import connect_duckdb
from wend.extraction import run_files, zero_signs
from wend.interrupts import watch

logger = logging.getLogger(__name__)

_MISSING_DUCKDB = (
    "DuckDB is required for multi-source extraction models but is not installed. "
    "Run 'wend sync' to install dependencies."
)
_SIDE_FILE_SUFFIXES = (".wal", ".tmp")


class Crucible:
    """A DuckDB file in a private temporary directory, opened at first use."""

    def __init__(self, memory_limit: str = "4GB", threads: int = 4) -> None:
        self._memory_limit = memory_limit
        self._threads = threads
        self._db_path: str | None = None
        self._conn = None

    @property
    def db_path(self) -> str:
        if self._db_path is None:
            directory = run_files.make_dir("crucible")
            self._db_path = os.path.join(directory, f"wend_compute_{secrets.token_hex(8)}.duckdb")
        return self._db_path

    @property
    def conn(self):
        if self._conn is not None:
            return self._conn
        try:
            import duckdb
        except ImportError:
            raise RuntimeError(_MISSING_DUCKDB) from None
        db_path = self.db_path
        self._conn = watch(connect_duckdb(db_path))
        self._conn.execute(f"SET memory_limit = '{self._memory_limit}'")
        self._conn.execute(f"SET threads = {self._threads}")
        logger.info("Crucible initialized: %s (memory=%s, threads=%s)", db_path, self._memory_limit, self._threads)
        return self._conn

    def execute_model_sql(self, sql: str):
        logger.info("Crucible: executing model SQL (%s chars)", len(sql))
        return self.conn.execute(sql)

    def create_result_table(self, sql: str, table_name: str) -> int:
        columns = [(r[0], r[1]) for r in self.conn.execute(f"DESCRIBE SELECT * FROM ({sql}) wend_result").fetchall()]
        with zero_signs.kept(self.conn, sql, columns, table_name):
            self.conn.execute(f"CREATE OR REPLACE TABLE {table_name} AS ({sql})")
        row = self.conn.execute(f"SELECT COUNT(*) FROM {table_name}").fetchone()
        row_count = row[0] if row else 0
        logger.info("Crucible: result table '%s' created with %s rows", table_name, row_count)
        return row_count

    def list_tables(self) -> list[str]:
        return [row[0] for row in self.conn.execute("SHOW TABLES").fetchall()]

    def close_and_release(self) -> None:
        """Close the connection but keep the database file, so that Sling can open it."""
        if self._conn is None:
            return
        self._close_connection()
        logger.info("Crucible: connection released")

    def reopen(self) -> None:
        """Forget the connection; the next use connects to the same file again."""
        self._conn = None

    def close(self) -> None:
        self._close_connection()
        if self._db_path is not None:
            try:
                os.remove(self._db_path)
                for suffix in _SIDE_FILE_SUFFIXES:
                    side_file = self._db_path + suffix
                    if os.path.lexists(side_file):
                        os.remove(side_file)
            except OSError:
                pass
            shutil.rmtree(os.path.dirname(self._db_path), ignore_errors=True)
            self._db_path = None
        logger.info("Crucible: closed and cleaned up")

    def _close_connection(self) -> None:
        if self._conn is None:
            return
        try:
            self._conn.close()
        except Exception:
            pass
        self._conn = None

    def __enter__(self) -> Crucible:
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()
