"""The persistent cache: lazy connection, model results, table housekeeping, hand-over to Sling
and deleting only its own directory."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import time

import duckdb
import pytest

from wend.federation.stash import DEFAULT_CACHE_DIR, DEFAULT_CACHE_FILE, Stash

LOGGER = "wend.federation.stash"
MISSING = "DuckDB is required for extraction models but is not installed. Run 'wend sync' to install dependencies."


def _other_process_can_write(path: str) -> bool:
    """Whether a separate DuckDB process can open the file for writing (no lock held on it)."""
    done = subprocess.run([os.environ["DUCKDB_PATH"], path, "-c", "CREATE OR REPLACE TABLE probe AS SELECT 1"],
                          capture_output=True, text=True, timeout=60)
    return done.returncode == 0


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER]

    return read


@pytest.fixture
def no_duckdb(monkeypatch):
    monkeypatch.setitem(sys.modules, "duckdb", None)


def test_paths_are_fixed_at_construction(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    stash = Stash()
    monkeypatch.chdir("/")
    assert stash.cache_dir == os.path.join(str(tmp_path), DEFAULT_CACHE_DIR)
    assert stash.db_path == os.path.join(str(tmp_path), ".wend", "cache.duckdb")
    assert Stash(str(tmp_path) + "/proj/../p2/", cache_dir="").cache_dir == str(tmp_path / "p2" / ".wend")
    absolute = str(tmp_path / "elsewhere")
    assert Stash(str(tmp_path), cache_dir=absolute).db_path == os.path.join(absolute, DEFAULT_CACHE_FILE)
    assert Stash(str(tmp_path), cache_dir="state/cache").cache_dir == str(tmp_path / "state" / "cache")
    assert not (tmp_path / ".wend").exists()
    assert Stash().source_table_name("shop", "orders") == "shop__orders"
    assert Stash().model_table_name("orders") == "__model__orders"


def test_opens_lazily_with_its_settings(tmp_path, lines):
    stash = Stash(str(tmp_path), memory_limit="1GB", threads=2)
    assert not (tmp_path / ".wend").exists()
    assert stash.has_model_result("orders") is False
    assert os.path.isfile(stash.db_path)
    assert stash.execute_fetchone("SELECT current_setting('memory_limit'), current_setting('threads')") == (
        "953.6 MiB", 2,
    )
    assert stash.conn is stash.conn
    assert lines() == [f"Stash opened: {stash.db_path} (memory=1GB, threads=2)"]


def test_model_results(tmp_path, lines):
    with Stash(str(tmp_path)) as stash:
        assert stash.save_model_result("orders", "SELECT * FROM range(3) t(id)", append=True) == 3
        assert stash.save_model_result("orders", "SELECT * FROM range(10, 12) t(id)", append=True) == 5
        assert stash.save_model_result("orders", "SELECT 7 AS id") == 1
        assert stash.execute("SELECT id FROM __model__orders").fetchall() == [(7,)]
        assert stash.save_model_result("empty", "SELECT 1 AS id WHERE false") == 0
        assert stash.has_model_result("empty") and not stash.has_model_result("missing")
        stash.execute("CREATE TABLE shop__orders AS SELECT 1 AS id")
        assert stash.has_source_table("shop", "orders") and not stash.has_source_table("shop", "other")
        assert stash.execute_fetchone("SELECT 1 WHERE false") is None
    assert lines()[1:] == [
        "Stash: model result '__model__orders' saved (3 rows)",
        "Stash: model result '__model__orders' saved (5 rows)",
        "Stash: model result '__model__orders' saved (1 rows)",
        "Stash: model result '__model__empty' saved (0 rows)",
        "Stash: connection closed",
    ]


def test_kept_results_belong_to_the_output_they_were_built_on(tmp_path):
    with Stash(str(tmp_path)) as stash:
        # A result kept without its output recorded holds nothing for any output.
        stash.execute("CREATE TABLE __model__orders AS SELECT 1 AS id, 'a' AS name")
        assert stash.kept_result("orders", "dev") == ("__model__orders", False)
        assert stash.save_model_result("orders", "SELECT 1 AS id, 'a' AS name", append=True, output="dev") == 1
        assert stash.kept_result("orders", "dev") == ("__model__orders", True)
        assert stash.kept_result("orders", "prod-eu") == ("__model__orders__at__prod_eu", False)
        assert stash.save_model_result("orders", "SELECT 5 AS id, 'e' AS name", append=True, output="prod-eu") == 1
        assert stash.save_model_result("orders", "SELECT 7 AS id, 'q' AS name", output="it's") == 1
        # Appends name their columns and leave other outputs' results alone.
        assert stash.save_model_result("orders", "SELECT 'b' AS name, 2 AS id", append=True, output="dev") == 2
        assert stash.execute("SELECT id, name FROM __model__orders ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
        assert stash.execute("SELECT id, name FROM __model__orders__at__prod_eu").fetchall() == [(5, "e")]
        assert stash.kept_result("orders", "it's") == ("__model__orders__at__it_s", True)

        stash.execute("CREATE TABLE __ref__orders AS SELECT 1 AS id")
        stash.execute("CREATE TABLE __model__orders_2 AS SELECT 1 AS id")
        assert sorted(stash.model_tables("orders")) == [
            "__model__orders", "__model__orders__at__it_s", "__model__orders__at__prod_eu", "__ref__orders"]
        # Once its table is gone, the name goes to the next output that keeps a result.
        stash.drop_table("__model__orders")
        assert stash.kept_result("orders", "prod-eu") == ("__model__orders__at__prod_eu", True)
        assert stash.kept_result("orders", "dev") == ("__model__orders", False)


def test_listing_dropping_and_clearing_tables(tmp_path, lines):
    stash = Stash(str(tmp_path))
    stash.ensure_created()
    stash.ensure_created()
    stash.destroy_tables()
    for name in ("b", "a", "__model__c"):
        stash.execute(f"CREATE TABLE {name} (x INT)")
    assert stash.list_tables() == ["__model__c", "a", "b"]
    stash.drop_table("a")
    stash.drop_table("a")
    assert stash.list_tables() == ["__model__c", "b"]
    stash.destroy_tables()
    assert stash.list_tables() == []
    assert os.path.isfile(stash.db_path)
    assert lines()[1:] == [
        f"Stash: ensured at {stash.db_path}", f"Stash: ensured at {stash.db_path}",
        "Stash: dropped 0 tables", "Stash: dropped 2 tables",
    ]


def test_close_reopen_and_scope(tmp_path, lines):
    stash = Stash(str(tmp_path))
    stash.close()
    assert lines() == []
    first = stash.conn
    stash.reopen()
    assert stash.list_tables() == []
    assert stash.conn is not first
    stash.close()
    stash.close()
    opened = f"Stash opened: {stash.db_path} (memory=4GB, threads=4)"
    assert lines() == [opened, opened, "Stash: connection closed"]
    first.close()  # let go of by reopen, still held here

    with pytest.raises(ZeroDivisionError):
        with Stash(str(tmp_path)) as scoped:
            scoped.ensure_created()
            assert not _other_process_can_write(scoped.db_path)
            1 / 0
    assert _other_process_can_write(scoped.db_path)


def test_a_rejected_setting_is_not_retried(tmp_path, lines):
    stash = Stash(str(tmp_path), memory_limit="lots")
    with pytest.raises(duckdb.Error, match="Memory"):
        stash.list_tables()
    assert stash.list_tables() == []
    with duckdb.connect(":memory:") as fresh:
        defaults = fresh.execute("SELECT current_setting('memory_limit'), current_setting('threads')").fetchone()
    assert stash.execute_fetchone("SELECT current_setting('memory_limit'), current_setting('threads')") == defaults
    assert lines() == []


def test_destroy_removes_the_whole_cache_directory(tmp_path, lines):
    stash = Stash(str(tmp_path))
    stash.destroy()
    assert lines() == []
    stash.ensure_created()
    (tmp_path / ".wend" / "state.json").write_text("{}")
    stash.destroy()
    assert not (tmp_path / ".wend").exists() and tmp_path.exists()
    assert lines()[-2:] == ["Stash: connection closed", f"Stash: destroyed {stash.cache_dir}"]
    # Still usable: the next use makes a new, empty cache.
    assert stash.list_tables() == [] and os.path.isfile(stash.db_path)


@pytest.mark.parametrize(
    "cache_dir",
    [".", "..", "sub/..", "HOME", "/", "LINK"],
    ids=["project-dir", "parent", "dotted-project-dir", "home", "root", "link-to-project"],
)
def test_destroy_refuses_directories_that_are_not_its_own(tmp_path, monkeypatch, cache_dir, lines):
    home = tmp_path / "home"
    home.mkdir()
    project = tmp_path / "work" / "project"
    project.mkdir(parents=True)
    (project / "model.sql").write_text("SELECT 1")
    monkeypatch.setenv("HOME", str(home))
    os.symlink(project, tmp_path / "link")
    cache_dir = {"HOME": str(home), "LINK": str(tmp_path / "link")}.get(cache_dir, cache_dir)

    stash = Stash(str(project), cache_dir=cache_dir)
    with pytest.raises(ValueError, match="refusing to delete"):
        stash.destroy()
    assert (project / "model.sql").read_text() == "SELECT 1"
    assert lines() == []


def test_without_duckdb(tmp_path, no_duckdb, lines):
    stash = Stash(str(tmp_path))
    assert stash.has_model_result("orders") is False
    assert stash.has_source_table("shop", "orders") is False
    for call in (lambda: stash.conn, stash.list_tables, stash.ensure_created, lambda: stash.execute("SELECT 1"),
                 lambda: stash.save_model_result("m", "SELECT 1")):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == MISSING
    stash.close_and_release()
    stash.reopen()
    stash.destroy()
    assert not (tmp_path / ".wend").exists()
    assert lines() == []


def test_the_ferry_writes_into_the_cache_between_release_and_reopen(tmp_path, postgres_db, pg_connect):
    from wend.extraction.ferry import Ferry

    pg = pg_connect()
    pg.execute("DROP TABLE IF EXISTS stash_orders")
    pg.execute("CREATE TABLE stash_orders AS SELECT g AS id FROM generate_series(1, 4) g")
    stash = Stash(str(tmp_path))
    stash.save_model_result("orders", "SELECT 1 AS id")

    def extract(table):
        Ferry().extract_to_duckdb(postgres_db.output(), stash.db_path, "SELECT * FROM public.stash_orders", table)

    extract("main.shop__early")  # held open by the stash: the process shares the one database
    assert stash.execute("SELECT count(*) FROM shop__early").fetchone() == (4,)
    stash.close_and_release()
    extract("main.shop__orders")
    stash.reopen()
    assert stash.has_source_table("shop", "orders")
    assert stash.execute("SELECT count(*) FROM shop__orders").fetchone() == (4,)
    assert stash.has_model_result("orders")
    stash.close()


def _good_cache(path) -> bytes:
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE kept AS SELECT range AS id FROM range(50000)")
    return path.read_bytes()


@pytest.mark.parametrize("spoil", [
    lambda good: b"this is not a database\n",
    lambda good: b"",
    lambda good: good[:100],
    lambda good: good[: len(good) // 2],
], ids=["text", "empty", "truncated-header", "truncated-half"])
def test_a_cache_file_duckdb_cannot_read_names_the_file_and_the_way_out(tmp_path, spoil):
    stash = Stash(str(tmp_path))
    os.makedirs(stash.cache_dir)
    good = _good_cache(tmp_path / "good.duckdb")
    with open(stash.db_path, "wb") as handle:
        handle.write(spoil(good))
    with pytest.raises(RuntimeError) as caught:
        stash.list_tables()
    message = str(caught.value)
    assert message.startswith(f"the cache {stash.db_path} is not a readable DuckDB file (IO Error: ")
    assert message.endswith("): remove it; the next build rebuilds it in full")
    assert "\n" not in message
    # Nothing is lost or changed until the user removes it; then the stash starts afresh.
    assert open(stash.db_path, "rb").read() == spoil(good)
    os.remove(stash.db_path)
    assert stash.list_tables() == []
    stash.close()


def test_a_cache_another_process_holds_keeps_duckdbs_message(tmp_path):
    stash = Stash(str(tmp_path))
    os.makedirs(stash.cache_dir)
    holder = subprocess.Popen([os.environ["DUCKDB_PATH"], stash.db_path], stdin=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("CREATE TABLE held AS SELECT 1;\n")
        holder.stdin.flush()
        deadline = time.monotonic() + 30
        while not os.path.exists(stash.db_path) or not _locked(stash.db_path):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        with pytest.raises(duckdb.IOException, match="Could not set lock on file"):
            stash.list_tables()
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert stash.list_tables() == ["held"]
    stash.close()


def _locked(path: str) -> bool:
    import fcntl

    with open(path, "rb") as handle:
        try:
            fcntl.lockf(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            return True
    return False
