"""The temporary compute database: lazy path and connection, model SQL, result tables, clean-up of
every file on close, and handing its file to Sling."""

from __future__ import annotations

import logging
import os
import stat
import subprocess
import sys
import tempfile

import duckdb
import pytest

from wend.federation.crucible import Crucible

LOGGER = "wend.federation.crucible"
MISSING = (
    "DuckDB is required for multi-source extraction models but is not installed. "
    "Run 'wend sync' to install dependencies."
)
CLOSED = "Crucible: closed and cleaned up"


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER]

    return read


def _other_process_can_write(path: str) -> bool:
    done = subprocess.run([os.environ["DUCKDB_PATH"], path, "-c", "CREATE OR REPLACE TABLE probe AS SELECT 1"],
                          capture_output=True, text=True, timeout=60)
    return done.returncode == 0


def test_unused_crucible_only_logs_on_close(lines):
    crucible = Crucible()
    crucible.close()
    crucible.close()
    assert lines() == [CLOSED, CLOSED]


def test_path_is_chosen_at_first_use_in_a_private_directory(lines):
    crucible = Crucible()
    path = crucible.db_path
    assert crucible.db_path == path
    directory = os.path.dirname(path)
    assert os.path.dirname(directory) == tempfile.gettempdir()
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    name = os.path.basename(path)
    assert name.startswith("wend_compute_") and name.endswith(".duckdb")
    assert os.listdir(directory) == []
    crucible.close()
    assert not os.path.exists(directory)
    assert crucible.db_path != path
    crucible.close()
    assert lines() == [CLOSED, CLOSED]


def test_runs_model_sql_and_keeps_results(lines):
    settings_sql = "SELECT current_setting('memory_limit'), current_setting('threads')"
    with Crucible(memory_limit="1GB", threads=2) as crucible:
        assert crucible.list_tables() == []
        path = crucible.db_path
        assert os.path.isfile(path)
        assert crucible.execute_model_sql(settings_sql).fetchone() == ("953.6 MiB", 2)
        assert crucible.create_result_table("SELECT * FROM range(5) t(id)", "result") == 5
        assert crucible.create_result_table("SELECT 1 AS id WHERE false", "empty") == 0
        crucible.conn.execute("CREATE SCHEMA out")
        assert crucible.create_result_table("SELECT 2 AS id", '"out"."Named"') == 1
        assert crucible.conn.execute('SELECT id FROM out."Named"').fetchall() == [(2,)]
        assert crucible.list_tables() == ["empty", "result"]
    assert not os.path.exists(os.path.dirname(path))
    assert lines() == [
        f"Crucible initialized: {path} (memory=1GB, threads=2)",
        f"Crucible: executing model SQL ({len(settings_sql)} chars)",
        "Crucible: result table 'result' created with 5 rows",
        "Crucible: result table 'empty' created with 0 rows",
        "Crucible: result table '\"out\".\"Named\"' created with 1 rows",
        CLOSED,
    ]


def test_length_counts_characters_not_bytes(lines):
    with Crucible() as crucible:
        assert crucible.execute_model_sql("SELECT 'äöü'").fetchall() == [("äöü",)]
        with pytest.raises(duckdb.Error):
            crucible.execute_model_sql("äöü")
    # The line comes before the connection is opened.
    assert lines()[0] == "Crucible: executing model SQL (12 chars)"
    assert lines()[1].startswith("Crucible initialized: ")
    assert lines()[2] == "Crucible: executing model SQL (3 chars)"


def test_close_removes_the_file_and_its_side_files():
    crucible = Crucible()
    crucible.create_result_table("SELECT 1 AS id", "t")
    path = crucible.db_path
    for suffix in (".wal", ".tmp"):
        with open(path + suffix, "w") as side:
            side.write("x")
    crucible.close()
    assert not os.path.exists(os.path.dirname(path))


def test_error_in_scope_passes_on_after_clean_up():
    with pytest.raises(ZeroDivisionError):
        with Crucible() as crucible:
            crucible.create_result_table("SELECT 1 AS id", "t")
            path = crucible.db_path
            1 / 0
    assert not os.path.exists(path)


def test_a_rejected_memory_limit_is_not_retried(lines):
    crucible = Crucible(memory_limit="lots")
    with pytest.raises(duckdb.Error, match="Memory"):
        crucible.list_tables()
    with duckdb.connect(":memory:") as fresh:
        defaults = fresh.execute("SELECT current_setting('memory_limit'), current_setting('threads')").fetchone()
    assert crucible.conn.execute(
        "SELECT current_setting('memory_limit'), current_setting('threads')"
    ).fetchone() == defaults
    crucible.close()
    assert lines() == [CLOSED]


def test_without_duckdb(monkeypatch, lines):
    monkeypatch.setitem(sys.modules, "duckdb", None)
    crucible = Crucible()
    with pytest.raises(RuntimeError) as raised:
        crucible.execute_model_sql("SELECT 1")
    assert str(raised.value) == MISSING
    assert crucible._db_path is None  # the failed open chose no path
    for call in (crucible.list_tables, lambda: crucible.create_result_table("SELECT 1", "t")):
        with pytest.raises(RuntimeError, match="wend sync"):
            call()
    crucible.close()
    assert lines() == ["Crucible: executing model SQL (8 chars)", CLOSED]


def test_the_ferry_reads_the_result_between_release_and_reopen(tmp_path, postgres_db, pg_connect, lines):
    from wend.extraction.ferry import Ferry

    crucible = Crucible()
    crucible.create_result_table("SELECT range AS id, 'row ' || range AS label FROM range(3)", "model_result")
    path = crucible.db_path

    def load():
        Ferry().load_from_duckdb(path, postgres_db.output(), "SELECT * FROM main.model_result", "public.crucible_out")

    # While the crucible holds its file open for writing, the transfer cannot read it.
    with pytest.raises(Exception, match="configuration"):
        load()
    crucible.close_and_release()
    crucible.close_and_release()
    assert os.path.isfile(path)
    load()
    assert pg_connect().execute("SELECT id, label FROM public.crucible_out ORDER BY id").fetchall() == [
        (0, "row 0"), (1, "row 1"), (2, "row 2"),
    ]
    crucible.reopen()
    assert crucible.list_tables() == ["model_result"]
    assert crucible.db_path == path
    crucible.close()
    assert not os.path.exists(os.path.dirname(path))
    assert lines().count("Crucible: connection released") == 1


def test_reopen_forgets_an_open_connection_without_closing_it():
    crucible = Crucible()
    first = crucible.conn
    crucible.reopen()
    assert crucible.conn is not first
    assert first.execute("SELECT 1").fetchone() == (1,)
    first.close()
    path = crucible.db_path
    crucible.close_and_release()
    assert _other_process_can_write(path)
    crucible.close()


def _crucible(tmp_path):
    crucible = Crucible()
    yield crucible.conn
    crucible.close()


def _stash(tmp_path):
    from wend.federation.stash import Stash

    stash = Stash(str(tmp_path))
    yield stash.conn
    stash.close()


def _session(tmp_path):
    from wend.extraction import duckfile

    duckdb.connect(str(tmp_path / "file.duckdb")).close()
    with duckfile.session(str(tmp_path / "file.duckdb"), read_only=True) as con:
        yield con


def _target(tmp_path):
    from wend import connections

    con = connections.connect("duckdb", {"type": "duckdb", "path": str(tmp_path / "target.duckdb")})
    yield con
    con.close()


def _source(tmp_path):
    from wend import connections

    duckdb.connect(str(tmp_path / "source.duckdb")).close()
    con = connections.connect_source("duckdb", {"type": "duckdb", "path": str(tmp_path / "source.duckdb")})
    yield con
    con.close()


@pytest.mark.parametrize("opened", [_crucible, _stash, _session, _target, _source],
                         ids=["crucible", "stash", "duckfile-session", "target", "source"])
@pytest.mark.parametrize("name", ["self", "os", "logger", "secrets", "crucible", "opened"])
def test_a_name_in_sql_never_reads_a_python_object(opened, name, tmp_path):
    """wend's DuckDB connections look no table name up among the program's own objects, in a
    session of theirs too: a name that is no table is a missing table."""
    found = opened(tmp_path)
    con = next(found)
    for session in (con, con.cursor()):
        with pytest.raises(duckdb.CatalogException, match=f"Table with name {name} does not exist"):
            session.execute(f"SELECT * FROM {name}")
    next(found, None)
