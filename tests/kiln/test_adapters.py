"""The run's adapter on real engines: transactions, failures, and a DuckDB file left free."""

from __future__ import annotations

import subprocess
import sys
import uuid

import pytest

from kiln.adapters import SQLAdapter, get_adapter
from kiln.config import RuntimeConfig
from kiln_common.exceptions import KilnRuntimeError
from wend import connections
from wend.connections import connect, connect_source
from wend.extraction.ferry import Ferry


@pytest.fixture(params=["duckdb", "sqlite", "postgres", "mariadb"])
def target(request, tmp_path):
    """An output config of one engine, and a fresh table name on it."""
    kind = request.param
    if kind in ("duckdb", "sqlite"):
        config = {"type": kind, "path": str(tmp_path / f"t.{kind}")}
    else:
        config = request.getfixturevalue(f"{kind}_db").output()
    return config, f"t_{uuid.uuid4().hex[:8]}"


def _count(config, table):
    conn = connect(config["type"], config)
    try:
        cur = conn.cursor()
        cur.execute(f"SELECT COUNT(*) FROM {table}")
        return cur.fetchone()[0]
    finally:
        conn.close()


def test_statements_commit_and_failures_roll_back(target):
    config, table = target
    adapter = SQLAdapter(config, connections)
    adapter.execute(f"CREATE TABLE {table} (id INTEGER)", auto_begin=True)
    adapter.execute(f"INSERT INTO {table} VALUES (1), (2)", auto_begin=True)
    adapter.commit_if_has_connection()
    assert _count(config, table) == 2

    adapter.execute(f"INSERT INTO {table} VALUES (3)", auto_begin=True)
    with pytest.raises(Exception):
        adapter.execute("SELECT * FROM no_such_table_here", auto_begin=True)
    assert _count(config, table) == 2  # the open transaction was rolled back

    response, rows = adapter.execute(f"SELECT id FROM {table} ORDER BY id", fetch=True)
    assert rows == [(1,), (2,)]
    adapter.commit_if_has_connection()
    adapter.commit_if_has_connection()  # nothing open: nothing to do
    adapter.execute(f"DROP TABLE {table}", auto_begin=True)
    adapter.commit_if_has_connection()


def test_a_duckdb_file_is_free_for_another_process_after_commit_or_failure(tmp_path):
    path = tmp_path / "target.duckdb"
    adapter = get_adapter(RuntimeConfig(target_name="dev", credentials={"type": "duckdb", "path": str(path)},
                                       connections=connections))
    opener = [sys.executable, "-c", f"import duckdb; duckdb.connect({str(path)!r}).execute('CREATE TABLE IF NOT EXISTS x (i INT)')"]

    adapter.execute("CREATE TABLE t (i INTEGER)", auto_begin=True)
    adapter.commit_if_has_connection()
    assert subprocess.run(opener, capture_output=True).returncode == 0
    with pytest.raises(Exception):
        adapter.execute("DROP TABLE t RESTRICT_NOT_A_WORD", auto_begin=True)
    assert subprocess.run(opener, capture_output=True).returncode == 0


@pytest.mark.parametrize("kind", ["duckdb", "sqlite"])
def test_a_database_file_in_missing_folders_is_created(tmp_path, kind):
    path = tmp_path / "target" / "new" / f"warehouse.{kind}"
    adapter = SQLAdapter({"type": kind, "path": str(path)}, connections)
    adapter.execute("CREATE TABLE t AS SELECT 1 AS id", auto_begin=True)
    adapter.commit_if_has_connection()
    assert _count({"type": kind, "path": str(path)}, "t") == 1


def test_no_settings_or_no_client():
    with pytest.raises(KilnRuntimeError, match="No connection settings"):
        SQLAdapter(None).execute("SELECT 1")
    with pytest.raises(ValueError, match="No database client for adapter type 'bigquery'"):
        SQLAdapter({"type": "bigquery"}, connections).execute("SELECT 1")


@pytest.mark.parametrize("password", ["pässwörd-€-😀", "späce ünd ß"], ids=["outside-latin-1", "latin-1-letters"])
def test_mariadb_password_is_sent_as_utf8(mariadb_db, server_user, password):
    user = server_user("mariadb", password, (f"GRANT ALL ON `{mariadb_db.database}`.* TO {{user}}",))
    conn = connect("mariadb", mariadb_db.output(user=user, password=password))
    try:
        cur = conn.cursor()
        cur.execute("SELECT CURRENT_USER()")
        assert cur.fetchone()[0] == f"{user}@%"
    finally:
        conn.close()


@pytest.fixture
def missing_source(tmp_path, request):
    kind = request.param
    path = tmp_path / "gone" / f"src.{kind}"
    return {"type": kind, "path": str(path)}, path


@pytest.mark.parametrize("missing_source", ["duckdb", "sqlite"], indirect=True)
@pytest.mark.parametrize(
    "open_source",
    [
        lambda source, tmp: connect_source(source["type"], source),
        lambda source, tmp: Ferry().extract_to_duckdb(source, str(tmp / "t.duckdb"), "SELECT 1 AS a", "t"),
        lambda source, tmp: Ferry().extract_to_target(source, {"type": "duckdb", "path": str(tmp / "t.duckdb")},
                                                      "SELECT 1 AS a", "main.t"),
        lambda source, tmp: Ferry().load_cross_target(source, {"type": "sqlite", "path": str(tmp / "t.db")},
                                                      "main.events", "main.t"),
    ],
    ids=["own-connection", "into-duckdb", "direct", "cross-target"],
)
def test_a_missing_source_file_is_refused_and_not_created(missing_source, open_source, tmp_path):
    source, path = missing_source
    with pytest.raises(FileNotFoundError) as raised:
        open_source(source, tmp_path)
    assert str(raised.value) == f"source file missing: {path}"
    assert not path.parent.exists()


@pytest.mark.parametrize("kind", ["duckdb", "sqlite"])
def test_a_source_file_is_opened_read_only(tmp_path, kind):
    config = {"type": kind, "path": str(tmp_path / f"it's #1 ?.{kind}")}
    conn = connect(kind, config)
    conn.execute("CREATE TABLE t AS SELECT 1 AS id")
    conn.close()
    conn = connect_source(kind, config)
    try:
        assert conn.execute("SELECT id FROM t").fetchall() == [(1,)]
        with pytest.raises(Exception, match="(?i)read.?only"):
            conn.execute("INSERT INTO t VALUES (2)")
    finally:
        conn.close()


@pytest.mark.parametrize("kind, settings, query, value, error", [
    ("postgres", {"options": "-c statement_timeout=1234"}, "SHOW statement_timeout", "1234ms", None),
    ("postgres", {"options": "-c statement_timeout=200"}, "SELECT pg_sleep(2)", None, "statement timeout"),
    ("postgres", {}, "SELECT pg_sleep(2)::text", "", None),
    ("mariadb", {"read_timeout": 1}, "SELECT SLEEP(3)", None, "Lost connection"),
    ("mariadb", {"connect_timeout": 1}, "SELECT SLEEP(2)", 0, None),
], ids=["pg-options-set", "pg-statement-time-out", "pg-no-default-ends-a-long-query",
        "mariadb-read-time-out", "mariadb-no-default-ends-a-long-query"])
def test_a_profiles_time_outs_reach_the_connection(request, kind, settings, query, value, error):
    conn = connect(kind, request.getfixturevalue(f"{kind}_db").output(**settings))
    try:
        cur = conn.cursor()
        if error:
            with pytest.raises(Exception, match=error):
                cur.execute(query)
        else:
            cur.execute(query)
            assert cur.fetchone()[0] == value
    finally:
        conn.close()


def test_a_time_out_that_is_no_number_is_named():
    with pytest.raises(ValueError, match=r"^The profile's 'read_timeout' must be a number$"):
        connect("mariadb", {"host": "127.0.0.1", "read_timeout": "soon"})
