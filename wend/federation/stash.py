"""The project's persistent DuckDB cache: extracted source tables and model results, kept in
`.wend/cache.duckdb` between runs.

A model's kept result belongs to the output it was built on, recorded in the table's comment:
"__model__" and the model name serves the first output that keeps one, and any other output has
its own table with "__at__" and the output's name appended. The comment also records where the
output's tables lived (its location), so a result kept for another place is not taken for the
output's. "__ties__" tables keep the source rows at a result's watermark as its last build read them.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import logging
import os
import shutil
from collections.abc import Sequence

from wend.connections import connect_duckdb
from wend.interrupts import watch
from wend.patterns import lazy

logger = logging.getLogger(__name__)

DEFAULT_CACHE_DIR = ".wend"
DEFAULT_CACHE_FILE = "cache.duckdb"

_NOT_PLAIN = lazy(r"[^A-Za-z0-9_]")
_OUTPUT_SEPARATOR = "__at__"
_REF_PREFIX = "__ref__"
_TIES_PREFIX = "__ties__"
# A text key as its UTF-8 bytes: keys match so whatever collation their column keeps.
_KEY_BY_BYTES = "encode(CAST({key} AS VARCHAR))"

_NO_OWNER: tuple[None, None, str] = (None, None, "")

_MISSING_DUCKDB = (
    "DuckDB is required for extraction models but is not installed. "
    "Run 'wend sync' to install dependencies."
)
_UNREADABLE = "the cache {path} is not a readable DuckDB file ({reason}): remove it; the next build rebuilds it in full"
_VANISHED = ("the cache {path} was removed while the run used it: what this run extracted into it is gone;"
             " the next build rebuilds it in full")


class CacheVanished(RuntimeError):
    """The cache file that the stash opened is no longer at its path."""


class Stash:
    """One DuckDB connection on the cache file, opened at first use and kept until closed."""

    def __init__(
        self,
        project_dir: str = ".",
        cache_dir: str | None = None,
        memory_limit: str = "4GB",
        threads: int = 4,
    ) -> None:
        self._project_dir = os.path.normpath(os.path.abspath(project_dir))
        self._cache_dir_name = cache_dir if cache_dir else DEFAULT_CACHE_DIR
        self._memory_limit = memory_limit
        self._threads = threads
        self._conn = None
        # The file the stash opened (device, inode), to tell when it is removed under the run.
        self._opened: tuple[int, int] | None = None
        # Set once the file was found removed: what the run extracted into it is gone.
        self.vanished = False

    @property
    def cache_dir(self) -> str:
        return os.path.join(self._project_dir, self._cache_dir_name)

    @property
    def db_path(self) -> str:
        return os.path.join(self.cache_dir, DEFAULT_CACHE_FILE)

    @property
    def conn(self):
        if self._conn is not None:
            self.check_kept()
            return self._conn
        try:
            import duckdb
        except ImportError:
            raise RuntimeError(_MISSING_DUCKDB) from None
        self.check_kept()
        os.makedirs(self.cache_dir, exist_ok=True)
        db_path = self.db_path
        if os.path.isdir(db_path):
            raise RuntimeError(_UNREADABLE.format(path=db_path, reason="it is a directory"))
        try:
            conn = connect_duckdb(db_path)
        except duckdb.Error as exc:
            if not _unreadable_database(db_path):
                raise
            reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
            raise RuntimeError(_UNREADABLE.format(path=db_path, reason=reason)) from exc
        self._opened = _identity(db_path)
        self._conn = watch(conn)
        self._conn.execute(f"SET memory_limit = '{self._memory_limit}'")
        self._conn.execute(f"SET threads = {self._threads}")
        logger.info("Stash opened: %s (memory=%s, threads=%s)", db_path, self._memory_limit, self._threads)
        return self._conn

    def check_kept(self) -> None:
        """Fail, once, when the file this stash opened was removed (or replaced) since; the next
        use opens a new file."""
        if self._opened is None or _identity(self.db_path) == self._opened:
            return
        self._opened = None
        self.vanished = True
        if self._conn is not None:
            with contextlib.suppress(Exception):
                self._conn.close()
            self._conn = None
        raise CacheVanished(_VANISHED.format(path=self.db_path))

    def kept_path(self) -> str:
        """`db_path`, once the file there is known to be the one this stash opened, for another
        connection to attach."""
        self.check_kept()
        return self.db_path

    def source_table_name(self, source_name: str, table_name: str) -> str:
        return f"{source_name}__{table_name}"

    def has_source_table(self, source_name: str, table_name: str) -> bool:
        return self._table_exists(self.source_table_name(source_name, table_name))

    def model_table_name(self, model_name: str, output: str | None = None) -> str:
        """"__model__" and the model name; with `output`, the table that output uses when the
        plain name keeps another output's result."""
        name = f"__model__{model_name}"
        return f"{name}{_OUTPUT_SEPARATOR}{_NOT_PLAIN.sub('_', output)}" if output is not None else name

    def ref_table_name(self, model_name: str) -> str:
        """The copy of a model's table that other models read, extracted from its target."""
        return f"{_REF_PREFIX}{model_name}"

    def ties_table_name(self, model_name: str, output: str) -> str:
        """The source rows at the watermark of the model's result on `output`, as its last build
        read them."""
        return f"{_TIES_PREFIX}{model_name}{_OUTPUT_SEPARATOR}{_NOT_PLAIN.sub('_', output)}"

    def save_ties(self, model_name: str, output: str, sql: str) -> None:
        table = self.ties_table_name(model_name, output)
        self.conn.execute(f"CREATE OR REPLACE TABLE {_quoted(table)} AS ({sql})")
        owner = json.dumps({"model": model_name, "output": output}).replace("'", "''")
        self.conn.execute(f"COMMENT ON TABLE {_quoted(table)} IS '{owner}'")

    def has_model_result(self, model_name: str) -> bool:
        return self._table_exists(self.model_table_name(model_name))

    def kept_result(self, model_name: str, output: str, location: str = "") -> tuple[str, bool]:
        """The table that keeps the model's result built on `output`, and whether it holds one.

        A table that records no output (kept before outputs were recorded) or another output
        holds nothing for `output`; with `location`, neither does a table that records another
        place for the output's tables (the output now points elsewhere, or its relative path
        names another file).
        """
        plain, own = self.model_table_name(model_name), self.model_table_name(model_name, output)
        owners = self._owners()
        for table in (plain, own):
            owner = owners.get(table, _NO_OWNER)
            if owner[:2] == (model_name, output):
                return table, not location or owner[2] == location
        if plain not in owners or owners[plain][:2] == (None, None):
            return plain, False
        return own, False

    def save_model_result(self, model_name: str, sql: str, append: bool = False, output: str | None = None,
                          location: str = "", merge_keys: Sequence[str] = ()) -> int:
        """Store a model's result; returns the rows that its result table holds afterwards.

        With `output`, the result is kept as the one built on that output, at `location`.
        Appended rows go into the columns of their names; with `merge_keys`, they replace the
        kept rows whose keys they share. A result stored anew drops the ties kept for it.
        """
        if output is None:
            tbl, kept = self.model_table_name(model_name), append and self.has_model_result(model_name)
        else:
            tbl, kept = self.kept_result(model_name, output, location)
        from wend.extraction import zero_signs

        name, tbl = tbl, _quoted(tbl)
        appended = append and kept
        # The rows the table holds afterwards: storing an append may write the old ones again.
        after, replaced = sql, ""
        if appended:
            if merge_keys:
                texts = self._text_columns(name)
                keys = ", ".join(_KEY_BY_BYTES.format(key=_quoted(key)) if key.casefold() in texts
                                 else _quoted(key) for key in merge_keys)
                replaced = f"({keys}) IN (SELECT {keys} FROM ({sql}) wend_new)"
            after = zero_signs.appended(f"(SELECT * FROM {tbl} WHERE ({replaced or 'false'}) IS NOT TRUE)", sql)
        with zero_signs.kept(self.conn, after, _described(self.conn, after), tbl):
            if appended:
                if replaced:
                    self.conn.execute(f"DELETE FROM {tbl} WHERE {replaced}")
                self.conn.execute(f"INSERT INTO {tbl} BY NAME ({sql})")
            else:
                self.conn.execute(f"CREATE OR REPLACE TABLE {tbl} AS ({sql})")
        if not appended and output is not None:
            self.drop_table(self.ties_table_name(model_name, output))
            record = {"model": model_name, "output": output, **({"location": location} if location else {})}
            owner = json.dumps(record).replace("'", "''")
            self.conn.execute(f"COMMENT ON TABLE {tbl} IS '{owner}'")
        row = self.conn.execute(f"SELECT COUNT(*) FROM {tbl}").fetchone()
        row_count = row[0] if row else 0
        logger.info("Stash: model result '%s' saved (%s rows)", name, row_count)
        return row_count

    def _text_columns(self, table: str) -> set[str]:
        """The names, case folded, of the stash table's text columns."""
        rows = self.conn.execute(
            "SELECT column_name FROM information_schema.columns WHERE table_catalog = current_database()"
            " AND table_schema = 'main' AND table_name = ? AND data_type = 'VARCHAR'", [table]).fetchall()
        return {str(row[0]).casefold() for row in rows}

    def execute(self, sql: str):
        return self.conn.execute(sql)

    def execute_fetchone(self, sql: str):
        return self.conn.execute(sql).fetchone()

    def list_tables(self) -> list[str]:
        return [row[0] for row in self.conn.execute("SHOW TABLES").fetchall()]

    def drop_table(self, table_name: str) -> None:
        self.conn.execute(f"DROP TABLE IF EXISTS {_quoted(table_name)}")

    def model_tables(self, model_name: str) -> list[str]:
        """Every table that keeps rows of the model: its results and ties on each output, and its copy."""
        return [
            table for table, owner in self._owners().items()
            if table in (self.model_table_name(model_name), self.ref_table_name(model_name)) or owner[0] == model_name
        ]

    def _owners(self) -> dict[str, tuple[str | None, str | None, str]]:
        """Every table of the cache, with the model, output and location that its comment records."""
        rows = self.conn.execute(
            "SELECT table_name, comment FROM duckdb_tables()"
            " WHERE database_name = current_database() AND schema_name = 'main'"
        ).fetchall()
        owners: dict[str, tuple[str | None, str | None, str]] = {}
        for table, comment in rows:
            try:
                record = json.loads(comment or "")
                owners[table] = (str(record["model"]), str(record["output"]), str(record.get("location", "")))
            except (ValueError, TypeError, KeyError, AttributeError):
                owners[table] = _NO_OWNER
        return owners

    def _table_exists(self, table_name: str) -> bool:
        try:
            row = self.conn.execute(
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = ?", [table_name]
            ).fetchone()
            return bool(row) and row[0] > 0
        except CacheVanished:
            raise
        except Exception:
            return False

    def close(self) -> None:
        if self._conn is None:
            return
        try:
            self._conn.close()
        except Exception:
            pass
        self._conn = None
        logger.info("Stash: connection closed")

    def ensure_created(self) -> None:
        _ = self.conn
        logger.info("Stash: ensured at %s", self.db_path)

    def close_and_release(self) -> None:
        """Close the connection so that another process (Sling) can open the file."""
        self.close()

    def reopen(self) -> None:
        """Forget the connection; the next use connects again."""
        self._conn = None

    def destroy(self) -> None:
        """Delete the whole cache directory. Refuses a directory that is not the cache's own."""
        cache_dir = self.cache_dir
        if os.path.realpath(cache_dir) in self._protected_dirs():
            raise ValueError(
                f"Stash: refusing to delete {cache_dir}: it is the project directory, a directory "
                "above it, the home directory or the root"
            )
        self.close()
        self._opened = None
        if os.path.exists(cache_dir):
            shutil.rmtree(cache_dir, ignore_errors=True)
            logger.info("Stash: destroyed %s", cache_dir)

    def _protected_dirs(self) -> set[str]:
        protected = {os.path.realpath(os.path.expanduser("~")), os.path.realpath(os.sep)}
        current = os.path.realpath(self._project_dir)
        while True:
            protected.add(current)
            parent = os.path.dirname(current)
            if parent == current:
                return protected
            current = parent

    def destroy_tables(self) -> None:
        tables = self.list_tables()
        for name in tables:
            self.drop_table(name)
        logger.info("Stash: dropped %s tables", len(tables))

    def __enter__(self) -> Stash:
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()


def _described(conn, sql: str) -> list[tuple[str, str]]:
    return [(row[0], row[1]) for row in conn.execute(f"DESCRIBE SELECT * FROM ({sql}) wend_result").fetchall()]


def _quoted(name: str) -> str:
    from sqlglot import exp

    return exp.to_identifier(name, quoted=True).sql(dialect="duckdb")


def _identity(path: str) -> tuple[int, int] | None:
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def _unreadable_database(path: str) -> bool:
    """Whether DuckDB's failure to open `path` lies in the file's content: the file is there,
    may be read and written, and no other process holds a lock on it as DuckDB does."""
    if not os.path.isfile(path) or not os.access(path, os.R_OK | os.W_OK):
        return False
    try:
        with open(path, "rb") as handle:
            fcntl.lockf(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fcntl.lockf(handle, fcntl.LOCK_UN)
    except OSError:
        return False
    return True
