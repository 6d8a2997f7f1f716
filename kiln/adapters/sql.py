"""Stands in for kiln's SQL adapter of a run, kept to what wend uses.

The adapter opens its connection at the first statement and closes it again at every commit,
rollback or failed statement, so a DuckDB target file is never left open for Sling to trip over.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Protocol

from kiln_common.exceptions import KilnRuntimeError

logger = logging.getLogger(__name__)


class Connections(Protocol):
    """What opens the run's connections, handed in by the product: one DB-API connection from an
    output config, and the start of a transaction on it."""

    def connect(self, adapter_type: str, config: Mapping[str, Any]) -> Any: ...

    def begin(self, adapter_type: str, conn: Any) -> None: ...


@dataclass
class AdapterResponse:
    _message: str
    rows_affected: int = -1


class SQLAdapter:
    """Runs statements on the run's active target, whose output config it is given, with the
    connections that the product hands in."""

    def __init__(self, credentials: Mapping[str, Any] | None, connections: Connections | None = None):
        self.credentials = dict(credentials or {})
        self.connections = connections
        self.type = str(self.credentials.get("type") or "")
        self._conn: Any = None
        self._in_transaction = False

    def _connection(self) -> Any:
        if self._conn is None:
            if not self.credentials or self.connections is None:
                raise KilnRuntimeError("No connection settings for the run's target")
            self._conn = self.connections.connect(self.type, self.credentials)
            self._in_transaction = False
        return self._conn

    def execute(self, sql: str, auto_begin: bool = False, fetch: bool = False) -> tuple[AdapterResponse, list[tuple]]:
        """Run one statement, opening a transaction first when asked and none is open.

        A failed statement rolls back, closes the connection and raises.
        """
        conn = self._connection()
        try:
            if auto_begin and not self._in_transaction:
                self.connections.begin(self.type, conn)
                self._in_transaction = True
            rows, count = self._run(conn, sql, fetch)
        except BaseException:
            self.release(rollback=True)
            raise
        return AdapterResponse(_message="OK", rows_affected=count), rows

    def _run(self, conn: Any, sql: str, fetch: bool) -> tuple[list[tuple], int]:
        if self.type == "duckdb":
            # DuckDB's cursors are separate connections with their own transactions.
            result = conn.execute(sql)
            return ([tuple(r) for r in result.fetchall()] if fetch else []), -1
        cursor = conn.cursor()
        try:
            cursor.execute(sql)
            rows = [tuple(r) for r in cursor.fetchall()] if fetch else []
            return rows, cursor.rowcount
        finally:
            cursor.close()

    def commit_if_has_connection(self) -> None:
        """Commit and close the connection, when one is open."""
        if self._conn is None:
            return
        try:
            self._conn.commit()
        except BaseException:
            self.release(rollback=True)
            raise
        self.release()

    def release(self, rollback: bool = False) -> None:
        """Close the connection, rolling back an open transaction first when asked."""
        conn, self._conn, self._in_transaction = self._conn, None, False
        if conn is None:
            return
        try:
            if rollback:
                conn.rollback()
        except Exception as exc:
            logger.debug("Rollback failed: %s", exc)
        finally:
            conn.close()


def get_adapter(config: Any) -> SQLAdapter:
    """The adapter of the run's active target: `config.credentials`, its output config, opened
    with `config.connections`."""
    return SQLAdapter(getattr(config, "credentials", None), getattr(config, "connections", None))
