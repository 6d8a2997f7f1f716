"""The retract command: selection, order, drops, console lines, cache clean-up and tracking."""

from __future__ import annotations

import logging
import re
import sqlite3
import subprocess
import sys
from types import SimpleNamespace

import duckdb
import pytest
import yaml

import wend.tasks.retract as retract
from kiln import tracking
from kiln.config import RuntimeConfig
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import DependsOn, ModelNode, NodeConfig, SeedNode
from kiln_common.exceptions import KilnInternalError
from wend.tasks.retract import WendRetractTask


class FakeCursor:
    def __init__(self, conn):
        self.conn, self.description, self.rows = conn, None, []

    def execute(self, statement, params=None):
        if statement.startswith("SELECT"):  # the existence probe before the drop
            self.conn.probes.append((statement, params))
            self.description, self.rows = [("kind",)], [("BASE TABLE",)] if self.conn.exists else []
            return
        if statement == "SHOW WARNINGS":  # MySQL's note on a DROP ... IF EXISTS that found nothing
            self.conn.probes.append((statement, params))
            self.rows = [] if self.conn.exists else [("Note", 1051, "Unknown table 'analytics.orders'")]
            return
        self.conn.calls.append(("execute", statement))
        if self.conn.fail == "execute":
            raise RuntimeError(self.conn.error)

    def fetchall(self):
        return self.rows

    def close(self):
        if self.description is None:
            self.conn.calls.append("cursor.close")


class FakeConnection:
    """Records the calls; fails at `fail` with `error`, and its first `close_failures` closes.

    Its existence probe finds the relation when `exists` is true.
    """

    def __init__(self, fail=None, error="boom", close_failures=0, exists=True):
        self.fail, self.error, self.close_failures, self.exists = fail, error, close_failures, exists
        self.calls, self.probes = [], []

    def cursor(self):
        return FakeCursor(self)

    def rollback(self):
        self.calls.append("rollback")

    def commit(self):
        self.calls.append("commit")
        if self.fail == "commit":
            raise RuntimeError(self.error)

    def close(self):
        self.calls.append("close")
        if self.close_failures:
            self.close_failures -= 1
            raise RuntimeError("close failed")


# --- dropping one relation -------------------------------------------------------------------

@pytest.mark.parametrize(
    "adapter_type, obj_type, statement",
    [
        ("postgres", "TABLE", "DROP TABLE IF EXISTS analytics.orders CASCADE"),
        ("redshift", "TABLE", "DROP TABLE IF EXISTS analytics.orders CASCADE"),
        ("snowflake", "VIEW", "DROP VIEW IF EXISTS analytics.orders CASCADE"),
        ("oracle", "TABLE", "DROP TABLE IF EXISTS analytics.orders CASCADE"),
        ("duckdb", "TABLE", "DROP TABLE IF EXISTS analytics.orders CASCADE"),
        ("Postgres", "TABLE", "DROP TABLE IF EXISTS analytics.orders"),
        ("mysql", "VIEW", "DROP VIEW IF EXISTS analytics.orders"),
        ("sqlserver", "TABLE", "DROP TABLE IF EXISTS analytics.orders"),
    ],
    ids=["postgres", "redshift", "snowflake", "oracle", "duckdb", "other-case", "mysql", "sqlserver"],
)
def test_drop_statement(monkeypatch, adapter_type, obj_type, statement):
    conn = FakeConnection()
    monkeypatch.setattr(retract, "_get_connection", lambda t, c: conn)
    assert WendRetractTask._drop_from_target(adapter_type, {"type": adapter_type}, "analytics.orders", obj_type) == ("ok", "")
    assert conn.calls == [("execute", statement), "commit", "cursor.close", "close"]


@pytest.mark.parametrize(
    "conn, report, closes",
    [
        (FakeConnection(fail="execute", error="x" * 500), ("error", "x" * 200), 1),
        (FakeConnection(fail="commit", error="commit failed"), ("error", "commit failed"), 1),
        (FakeConnection(close_failures=1), ("error", "close failed"), 2),
        (FakeConnection(fail="execute", error="locked", close_failures=1), ("error", "locked"), 1),
    ],
    ids=["execute-fails", "commit-fails", "close-fails-after-commit", "close-fails-while-handling"],
)
def test_drop_failures(monkeypatch, conn, report, closes):
    monkeypatch.setattr(retract, "_get_connection", lambda t, c: conn)
    assert WendRetractTask._drop_from_target("mysql", {}, "t", "TABLE") == report
    assert conn.calls.count("close") == closes
    if conn.fail:
        assert "cursor.close" not in conn.calls


@pytest.mark.parametrize(
    "table_name",
    ["main.t1;DROP TABLE public.victim;--", "public.x, public.orders", "a.b.orders", "main.", "or ders", "(orders)"],
    ids=["statement-in-name", "list-in-schema", "three-parts", "empty-name", "blank", "parenthesis"],
)
def test_a_name_that_is_not_plain_is_refused_before_connecting(monkeypatch, table_name):
    asked = []
    monkeypatch.setattr(retract, "_get_connection", lambda t, c: asked.append(t) or FakeConnection())
    status, message = WendRetractTask._drop_from_target("postgres", {}, table_name, "TABLE")
    assert (status, message.partition(": it ")[0]) == ("error", f"'{table_name}' cannot be a model's table")
    assert asked == []


@pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
def test_nothing_to_drop_is_not_reported_as_dropped(monkeypatch, adapter_type):
    conn = FakeConnection(exists=False)
    monkeypatch.setattr(retract, "_get_connection", lambda t, c: conn)
    assert WendRetractTask._drop_from_target(adapter_type, {}, "analytics.orders", "VIEW") == (
        "skip", "analytics.orders does not exist")
    if adapter_type == "postgres":
        assert conn.calls == ["rollback", "close"]
        assert conn.probes[0][1] == ["analytics", "orders"]
    else:  # the server's catalogue hides what the role may not see: its note on the drop tells
        assert conn.calls == [("execute", "DROP VIEW IF EXISTS analytics.orders"), "commit", "cursor.close", "close"]
        assert conn.probes == [("SHOW WARNINGS", None)]


def test_no_connection_is_a_failed_drop(monkeypatch):
    monkeypatch.setattr(retract, "_get_connection", lambda t, c: None)
    assert WendRetractTask._drop_from_target("", {}, "t", "TABLE") == ("error", "cannot connect to ")


# --- selection, order, names, judgement ------------------------------------------------------

def _uid(name):
    return f"model.project.{name}"


def _nodes(edges):
    return {_uid(n): ModelNode(name=n, depends_on=DependsOn(nodes=[_uid(p) for p in parents]))
            for n, parents in edges.items()}


def test_reverse_topo_sort_puts_downstream_first():
    assert WendRetractTask._reverse_topo_sort(_nodes({"c": [], "b": ["c"], "a": ["b", "b"]})) == [
        _uid("a"), _uid("b"), _uid("c")]
    # Edges only between selected models; sources and other ids are ignored.
    nodes = _nodes({"a": ["b"], "c": []})
    nodes[_uid("a")].depends_on.nodes.append("source.project.raw.x")
    assert sorted(WendRetractTask._reverse_topo_sort(nodes)) == [_uid("a"), _uid("c")]
    assert WendRetractTask._reverse_topo_sort({}) == []


@pytest.mark.parametrize("edges", [{"a": ["a"]}, {"a": ["b"], "b": ["a"], "c": []}], ids=["self", "mutual"])
def test_reverse_topo_sort_with_a_cycle_returns_every_model_once(edges):
    assert sorted(WendRetractTask._reverse_topo_sort(_nodes(edges))) == sorted(map(_uid, edges))


@pytest.mark.parametrize(
    "schema, target, config, expected",
    [
        ("analytics", "dev", {"schema": "stage"}, "analytics.orders"),
        ("analytics", "wh", {"schema": "stage", "database": "warehouse"}, "stage.orders"),
        ("analytics", "wh", {"database": "warehouse"}, "warehouse.orders"),
        ("analytics", "wh", {"schema": "", "database": "warehouse"}, "warehouse.orders"),
        ("analytics", "wh", {"type": "postgres"}, "orders"),
        ("analytics", "wh", {"type": "duckdb", "path": "x.duckdb"}, "main.orders"),
        ("analytics", "wh", {"type": "sqlite", "schema": ""}, "main.orders"),
        ("", "dev", {"type": "postgres"}, "orders"),
        ("", "dev", {"type": "duckdb"}, "main.orders"),
    ],
    ids=["default-target", "other-schema", "other-database", "empty-schema-database", "neither",
         "duckdb-without-schema", "sqlite-empty-schema", "no-schema", "no-schema-duckdb"],
)
def test_resolve_table_name(schema, target, config, expected):
    """The model is looked for where the build placed it."""
    node = ModelNode(name="orders", schema=schema)
    assert WendRetractTask._resolve_table_name(node, target, "dev", config) == expected


@pytest.mark.parametrize(
    "results, ok",
    [([], True), ([{"status": "ok"}, {"status": "skip"}], True), ([{"status": "ok"}, {"status": "error"}], False),
     ([{"uid": "x"}], True), (None, True), ({"status": "error"}, True)],
    ids=["empty", "ok-and-skip", "one-error", "no-status", "none", "not-a-list"],
)
def test_interpret_results(results, ok):
    assert WendRetractTask(None, None, None).interpret_results(results) is ok


def test_selection_needs_manifest_and_graph():
    task = WendRetractTask(SimpleNamespace(), RuntimeConfig(target_name="dev"), Manifest())
    with pytest.raises(KilnInternalError, match="^manifest and graph must be set to perform node selection$"):
        task.get_node_selector()
    with pytest.raises(KilnInternalError):
        WendRetractTask(SimpleNamespace(), None, None).run()


def test_loading_the_module_leaves_the_stash_and_the_run_unloaded():
    code = "import sys, wend.tasks.retract; print(sorted(m for m in ('wend.federation.stash', " \
           "'wend.extraction.ferry', 'wend.tasks.paths.runner') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# --- the whole command against fake connections ----------------------------------------------

class TableConfigModel(ModelNode):
    """A model whose config is a mapping or a plain object, as some frameworks hand it over."""

    def get_materialization(self):
        return "table"


def _profiles_dir(tmp_path, outputs):
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"shop": {"target": "dev", "outputs": outputs}}))
    return str(tmp_path)


def _normalised(text):
    return re.sub(r"\d+\.\ds", "T", text).splitlines()


def test_run_prints_each_model_and_a_summary(tmp_path, monkeypatch, capsys, tracked):
    connections = {"postgres": FakeConnection(), "mysql": FakeConnection(fail="execute", error="Table locked")}
    monkeypatch.setattr(retract, "_get_connection", lambda t, c: connections.get(t))
    manifest = Manifest().add(
        ModelNode(name="stg_orders", schema="analytics", config=NodeConfig(materialized="view")),
        ModelNode(name="orders", schema="analytics", depends_on=DependsOn(nodes=[_uid("stg_orders")])),
        TableConfigModel(name="archived", config={"target": "archive"}, depends_on=DependsOn(nodes=[_uid("orders")])),
        ModelNode(name="wh_model", config=NodeConfig(target="wh"), depends_on=DependsOn(nodes=[_uid("archived")])),
        TableConfigModel(name="bq_model", config=SimpleNamespace(target="bq"), depends_on=DependsOn(nodes=[_uid("wh_model")])),
        SeedNode(name="codes"),
    )
    profiles_dir = _profiles_dir(tmp_path, {
        "dev": {"type": "postgres", "schema": "analytics"},
        "wh": {"type": "mysql", "database": "warehouse"},
        "bq": {"type": "bigquery"},
    })
    task = WendRetractTask(SimpleNamespace(PROFILES_DIR=profiles_dir, PROJECT_DIR=str(tmp_path)),
                           RuntimeConfig(target_name="dev"), manifest)
    results = task.run()

    assert _normalised(capsys.readouterr().out) == [
        "",
        "  Retracting 5 model(s) (reverse DAG order)...",
        "",
        "  1 of 5  DROP TABLE bq_model " + "." * 37 + " [ERROR: cannot connect to bigquery]  (bq)",
        "  2 of 5  DROP TABLE wh_model " + "." * 37 + " [ERROR: Table locked]  (wh)",
        "  3 of 5  SKIP archived (target 'archive' not found in profiles)",
        "  4 of 5  DROP TABLE orders " + "." * 39 + " [OK in T]  (dev)",
        "  5 of 5  DROP VIEW stg_orders " + "." * 36 + " [OK in T]  (dev)",
        "",
        "  Retract complete: 2 dropped, 0 cache cleared, 1 skipped, 2 errors in T",
        "",
    ]
    assert [(r["uid"], r["status"], r["msg"]) for r in results] == [
        (_uid("bq_model"), "error", "cannot connect to bigquery"),
        (_uid("wh_model"), "error", "Table locked"),
        (_uid("archived"), "skip", "target 'archive' not found in profiles"),
        (_uid("orders"), "ok", ""),
        (_uid("stg_orders"), "ok", ""),
    ]
    assert "elapsed" not in results[2] and all("elapsed" in r for i, r in enumerate(results) if i != 2)
    assert connections["mysql"].calls[0] == ("execute", "DROP TABLE IF EXISTS warehouse.wh_model")
    assert [name for name, payload in tracked] == ["wend_retract"]
    payload = tracked[0][1]
    assert list(payload) == ["model_count", "ok_count", "error_count", "duration_seconds", "success"]
    assert (payload["model_count"], payload["ok_count"], payload["error_count"], payload["success"]) == (5, 2, 2, False)
    assert payload["duration_seconds"] == sum(r.get("elapsed", 0) for r in results)
    assert task.interpret_results(results) is False


def test_unreadable_profiles_fail_the_command_quietly(tmp_path, capsys, caplog, tracked):
    manifest = Manifest().add(ModelNode(name="orders"))
    task = WendRetractTask(SimpleNamespace(PROFILES_DIR=str(tmp_path)), RuntimeConfig(target_name="dev"), manifest)
    with caplog.at_level(logging.ERROR, logger="wend.tasks.retract"):
        results = task.run()
    assert results == []
    assert [r.getMessage() for r in caplog.records] == [
        f"wend retract: cannot read profiles.yml: profiles.yml not found at {tmp_path / 'profiles.yml'}"]
    assert capsys.readouterr().out == "" and tracked == []
    assert task.interpret_results(results) is False


def test_no_model_selected(tmp_path, capsys, tracked):
    manifest = Manifest().add(SeedNode(name="codes"), ModelNode(name="orders"))
    task = WendRetractTask(SimpleNamespace(PROFILES_DIR=_profiles_dir(tmp_path, {"dev": {"type": "duckdb"}}),
                                           select=["codes"]),
                           RuntimeConfig(target_name="dev"), manifest)
    assert task.run() == []
    assert capsys.readouterr().out == "\n  No models selected for retraction.\n\n"
    assert tracked == [] and task.interpret_results([]) is True


def test_an_error_opening_a_connection_ends_the_command(tmp_path, monkeypatch, capsys):
    def explode(adapter_type, config):
        raise OSError("driver exploded")

    monkeypatch.setattr(retract, "_get_connection", explode)
    manifest = Manifest().add(ModelNode(name="orders"))
    task = WendRetractTask(SimpleNamespace(PROFILES_DIR=_profiles_dir(tmp_path, {"dev": {"type": "duckdb"}})),
                           RuntimeConfig(target_name="dev"), manifest)
    with pytest.raises(OSError, match="driver exploded"):
        task.run()
    assert "Retract complete" not in capsys.readouterr().out


# --- cache clean-up on a real stash file -----------------------------------------------------

def _cache(project, *tables):
    (project / ".wend").mkdir(parents=True, exist_ok=True)
    path = project / ".wend" / "cache.duckdb"
    with duckdb.connect(str(path)) as con:
        for table in tables:
            con.execute(f"CREATE TABLE {table} AS SELECT 1 AS x")
    return path


def _tables(path):
    with duckdb.connect(str(path), read_only=True) as con:
        return sorted(r[0] for r in con.execute("SHOW TABLES").fetchall())


def _models(*names):
    return {_uid(n): ModelNode(name=n) for n in names}


def test_clean_cache_drops_exactly_the_retracted_models_results(tmp_path):
    path = _cache(tmp_path, "__model__orders", "__model__customers", "src__orders",
                  "__model__a__model__b", "__MODEL__payments")
    assert WendRetractTask._clean_cache(str(tmp_path), _models("orders", "payments", "ab")) == 1
    assert _tables(path) == ["__MODEL__payments", "__model__a__model__b", "__model__customers", "src__orders"]
    assert WendRetractTask._clean_cache(str(tmp_path), _models("a__model__b")) == 1
    assert "__model__a__model__b" not in _tables(path)


def test_clean_cache_without_a_cache_file(tmp_path, caplog):
    with caplog.at_level(logging.DEBUG):
        assert WendRetractTask._clean_cache(str(tmp_path), _models("orders")) == 0
        (tmp_path / ".wend" / "cache.duckdb").mkdir(parents=True)
        assert WendRetractTask._clean_cache(str(tmp_path), _models("orders")) == 0
    assert caplog.records == []


def test_clean_cache_on_a_locked_file_answers_zero(tmp_path, caplog):
    path = _cache(tmp_path, "__model__orders")
    holder = subprocess.Popen(
        [sys.executable, "-c", f"import duckdb, sys; c = duckdb.connect({str(path)!r}); print('held', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with caplog.at_level(logging.DEBUG, logger="wend.tasks.retract"):
            assert WendRetractTask._clean_cache(str(tmp_path), _models("orders")) == 0
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert [r.getMessage().split(":")[0:2] for r in caplog.records if r.name == "wend.tasks.retract"] == [
        ["wend retract", " cache cleanup failed"]]
    assert _tables(path) == ["__model__orders"]


# --- the whole command against real engines --------------------------------------------------

def _chain(*specs):
    """Models (name, materialization, target), each depending on the one after it."""
    nodes = []
    for i, (name, materialized, target) in enumerate(specs):
        parents = [_uid(specs[i + 1][0])] if i + 1 < len(specs) else []
        nodes.append(ModelNode(name=name, schema="main", depends_on=DependsOn(nodes=parents),
                               config=NodeConfig(materialized=materialized, target=target)))
    return Manifest().add(*nodes)


def test_retract_from_duckdb_postgres_and_mariadb(tmp_path, postgres_db, pg_connect, mariadb_db, mariadb_connect,
                                                  capsys, tracked):
    duck_path = tmp_path / "target.duckdb"
    with duckdb.connect(str(duck_path)) as con:
        con.execute("CREATE TABLE main.duck_orders AS SELECT 1 AS id")
        con.execute("CREATE VIEW main.duck_view AS SELECT 2 AS id")
    pg = pg_connect()
    pg.execute("CREATE TABLE public.pg_orders (id int)")
    pg.execute("CREATE VIEW public.pg_orders_v AS SELECT id FROM public.pg_orders")  # not a model
    pg.execute("CREATE VIEW public.pg_view AS SELECT 1 AS id")
    with mariadb_connect().cursor() as cur:
        cur.execute("CREATE TABLE maria_orders (id int)")
        cur.execute("CREATE VIEW maria_v AS SELECT id FROM maria_orders")
    cache = _cache(tmp_path, "__model__duck_orders", "__model__pg_orders", "__model__other", "raw__orders")
    profiles_dir = _profiles_dir(tmp_path, {
        "dev": {"type": "duckdb", "path": str(duck_path)},
        "pg": postgres_db.output(),
        "maria": mariadb_db.output(),
    })
    manifest = _chain(("maria_v", "view", "maria"), ("maria_orders", "table", "maria"),
                      ("pg_view", "view", "pg"), ("pg_orders", "table", "pg"),
                      ("duck_view", "view", None), ("duck_orders", "incremental", None))
    task = WendRetractTask(SimpleNamespace(PROFILES_DIR=profiles_dir, PROJECT_DIR=str(tmp_path)),
                           RuntimeConfig(target_name="dev"), manifest)
    results = task.run()

    assert _normalised(capsys.readouterr().out) == [
        "",
        "  Retracting 6 model(s) (reverse DAG order)...",
        "",
        "  1 of 6  DROP VIEW maria_v " + "." * 39 + " [OK in T]  (maria)",
        "  2 of 6  DROP TABLE maria_orders " + "." * 33 + " [OK in T]  (maria)",
        "  3 of 6  DROP VIEW pg_view " + "." * 39 + " [OK in T]  (pg)",
        "  4 of 6  DROP TABLE pg_orders " + "." * 36 + " [OK in T]  (pg)",
        "  5 of 6  DROP VIEW duck_view " + "." * 37 + " [OK in T]  (dev)",
        "  6 of 6  DROP TABLE duck_orders " + "." * 34 + " [OK in T]  (dev)",
        "",
        "  Retract complete: 6 dropped, 2 cache cleared, 0 skipped, 0 errors in T",
        "",
    ]
    assert task.interpret_results(results) is True
    with duckdb.connect(str(duck_path), read_only=True) as con:
        assert con.execute("SELECT table_name FROM information_schema.tables").fetchall() == []
    assert pg.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"
        " AND table_name IN ('pg_orders', 'pg_orders_v', 'pg_view')").fetchall() == []
    with mariadb_connect().cursor() as cur:
        cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"
                    " AND table_name IN ('maria_orders', 'maria_v')")
        assert cur.fetchall() == ()
    assert _tables(cache) == ["__model__other", "raw__orders"]
    assert tracked[0][1]["ok_count"] == 6 and tracked[0][1]["success"] is True


# --- build, then retract, through the command line -------------------------------------------

def _cli_project(root, outputs, models, default="dev"):
    from wend import cli

    (root / "models").mkdir(parents=True)
    (root / "kiln_project.yml").write_text("name: tiny\nprofile: tiny\n")
    (root / "profiles.yml").write_text(yaml.safe_dump({"tiny": {"target": default, "outputs": outputs}}))
    for name, sql in models.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    return lambda *args: cli.main([*args, "--project-dir", str(root), "--profiles-dir", str(root)])


def _relations(engine, db, schema):
    """Tables and views in `schema` of a DuckDB file, or of the session's PostgreSQL or MariaDB database."""
    sql = "SELECT table_name FROM information_schema.tables WHERE table_schema = %s"
    if engine == "duckdb":
        with duckdb.connect(str(db), read_only=True) as con:
            return sorted(r[0] for r in con.execute(sql.replace("%s", "?"), [schema]).fetchall())
    if engine == "sqlite":
        con = sqlite3.connect(db)
        try:
            return sorted(r[0] for r in con.execute(f"SELECT name FROM {schema}.sqlite_master WHERE type = 'table'"))
        finally:
            con.close()
    if engine == "postgres":
        import psycopg

        with psycopg.connect(host=db.host, port=db.port, user=db.user, dbname=db.database) as con:
            return sorted(r[0] for r in con.execute(sql, [schema]).fetchall())
    import pymysql

    con = pymysql.connect(host=db.host, port=db.port, user=db.user, password="", database=db.database)
    try:
        with con.cursor() as cur:
            cur.execute(sql, [schema])
            return sorted(r[0] for r in cur.fetchall())
    finally:
        con.close()


def test_retract_drops_what_build_placed_on_outputs_without_a_schema(tmp_path, postgres_db, mariadb_db, capsys):
    """Models on a DuckDB output without "schema" land in main, on an output with an empty
    "schema" in its "database", on one with neither in the search path's schema; the default
    target's schema is elsewhere."""
    duck, lite = tmp_path / "side.duckdb", tmp_path / "side.db"
    wend = _cli_project(tmp_path, {
        "dev": postgres_db.output(),
        "duck": {"type": "duckdb", "path": str(duck)},
        "lite": {"type": "sqlite", "path": str(lite)},
        "maria": mariadb_db.output(schema=""),
        "pgbare": {k: v for k, v in postgres_db.output().items() if k not in ("schema", "database")},
    }, {
        "r3_duck": "{{ config(target='duck') }} select 1 as x",
        "r3_lite": "{{ config(target='lite') }} select 6 as x",
        "r3_maria": "{{ config(target='maria') }} select 2 as x",
        "r3_pg": "select 3 as x",
        "R3_Pg_Mixed": "select 4 as x",  # PostgreSQL folds the unquoted name to lower case
        "r3_pg_bare": "{{ config(target='pgbare') }} select 5 as x",  # unqualified: the search path's schema
    })
    assert wend("build") == 0
    assert _relations("duckdb", duck, "main") == ["r3_duck"]
    assert _relations("sqlite", lite, "main") == ["r3_lite"]
    assert "r3_maria" in _relations("mariadb", mariadb_db, mariadb_db.database)
    assert {"r3_pg", "r3_pg_mixed", "r3_pg_bare"} <= set(_relations("postgres", postgres_db, "public"))
    capsys.readouterr()

    assert wend("retract") == 0
    lines = _normalised(capsys.readouterr().out)
    assert sorted(line.split()[5] for line in lines if "[OK in T]" in line) == [
        "R3_Pg_Mixed", "r3_duck", "r3_lite", "r3_maria", "r3_pg", "r3_pg_bare"]
    assert "  Retract complete: 6 dropped, 0 cache cleared, 0 skipped, 0 errors in T" in lines
    assert _relations("duckdb", duck, "main") == _relations("sqlite", lite, "main") == []
    assert "r3_maria" not in _relations("mariadb", mariadb_db, mariadb_db.database)
    assert not {"r3_pg", "r3_pg_mixed", "r3_pg_bare"} & set(_relations("postgres", postgres_db, "public"))

    # Nothing is left: a second retract drops nothing and says so.
    assert wend("retract") == 0
    lines = _normalised(capsys.readouterr().out)
    assert sorted(line.split()[5] for line in lines if "[SKIP]" in line) == [
        "R3_Pg_Mixed", "r3_duck", "r3_lite", "r3_maria", "r3_pg", "r3_pg_bare"]
    assert "  Retract complete: 0 dropped, 0 cache cleared, 6 skipped, 0 errors in T" in lines


@pytest.mark.parametrize("engine", ["duckdb", "postgres", "mariadb"])
def test_retract_refuses_names_that_are_not_plain(engine, tmp_path, capsys, request):
    if engine == "duckdb":
        db, output, schema = tmp_path / "dev.duckdb", {"type": "duckdb", "path": str(tmp_path / "dev.duckdb")}, "main"
    else:
        db = request.getfixturevalue(f"{engine}_db")
        output = db.output()
        schema = "public" if engine == "postgres" else db.database
    victim = f"r4_victim_{engine}"
    hostile_file = f"r4_t1;DROP TABLE {schema}.{victim};--"
    wend = _cli_project(tmp_path, {"dev": output}, {victim: "select 1 as kept"})
    assert wend("build", "--select", victim) == 0
    capsys.readouterr()

    # A model or schema name that cannot be built stops the whole project before anything runs.
    rule = "a model's, seed's or schema's name holds letters, digits, underscores and hyphens only"
    for file, text, what in (
        (hostile_file, "select 2 as x", f"model '{hostile_file}' cannot be built: it holds ';'"),
        ("r4_listed", f"{{{{ config(schema='{schema}.x, {schema}') }}}} select 3 as x",
         f"schema '{schema}.x, {schema}' of model 'r4_listed' cannot be built: it holds '.'"),
    ):
        hostile = tmp_path / "models" / f"{file}.sql"
        hostile.write_text(text)
        assert wend("retract", "--select", file) == 2
        assert capsys.readouterr().err == f"wend: error: models/{file}.sql: the name of {what}; {rule}\n"
        hostile.unlink()
    assert victim in _relations(engine, db, schema)


def test_retract_with_target_drops_where_build_with_target_built(tmp_path, capsys):
    """--target b builds every model on b, models that name another output too: retract
    --target b drops them from b, and the other output's tables of the same name stay."""
    dev, a, b = tmp_path / "dev.duckdb", tmp_path / "a.duckdb", tmp_path / "b.duckdb"
    wend = _cli_project(tmp_path, {
        "dev": {"type": "duckdb", "path": str(dev)},
        "a": {"type": "duckdb", "path": str(a)},
        "b": {"type": "duckdb", "path": str(b)},
    }, {
        "t4_named": "{{ config(target='a') }} select 1 as x",
        "t4_plain": "select 2 as x",
    })
    assert wend("build") == 0
    assert wend("build", "--target", "b") == 0
    assert _relations("duckdb", b, "main") == ["t4_named", "t4_plain"]
    capsys.readouterr()

    assert wend("retract", "--target", "b") == 0
    lines = _normalised(capsys.readouterr().out)
    assert "  Retract complete: 2 dropped, 0 cache cleared, 0 skipped, 0 errors in T" in lines
    assert _relations("duckdb", b, "main") == []
    assert _relations("duckdb", a, "main") == ["t4_named"]
    assert _relations("duckdb", dev, "main") == ["t4_plain"]


@pytest.mark.parametrize(
    "engine, refusal",
    [
        ("postgres", "must be owner of table r5_secret"),
        ("mariadb", "DROP command denied to user"),
    ],
)
def test_retract_as_a_role_without_rights_fails_and_keeps_the_table(
        engine, refusal, tmp_path, capsys, request, server_user):
    """The catalogue views list only what a role may use: a table the role cannot see is
    still there, and the server's refusal is the model's error."""
    db = request.getfixturevalue(f"{engine}_db")
    owner = request.getfixturevalue("pg_connect" if engine == "postgres" else "mariadb_connect")()
    if engine == "postgres":
        owner.execute("CREATE TABLE public.r5_secret (id int)")
        user = server_user(engine)
        schema = "public"
    else:
        with owner.cursor() as cur:
            cur.execute("CREATE TABLE r5_secret (id int)")
            cur.execute("CREATE TABLE r5_visible (id int)")
        # Rights on another table only, so that the user may open the database.
        user = server_user(engine, "pw", (f"GRANT SELECT ON `{db.database}`.r5_visible TO {{user}}",))
        schema = db.database
    wend = _cli_project(tmp_path, {"dev": db.output(user=user, password="pw")}, {"r5_secret": "select 1 as id"})

    assert wend("retract") == 1
    lines = _normalised(capsys.readouterr().out)
    assert "  Retract complete: 0 dropped, 0 cache cleared, 0 skipped, 1 errors in T" in lines
    assert refusal in [line for line in lines if "r5_secret" in line][0]
    assert "r5_secret" in _relations(engine, db, schema)


@pytest.mark.parametrize(
    "existing, obj_type, report",
    [
        ("VIEW", "TABLE", ("error", "'{db}.r5_kind' is a view")),
        ("TABLE", "VIEW", ("error", "'{db}.r5_kind' is not of type 'VIEW'")),
        (None, "TABLE", ("skip", "{db}.r5_kind does not exist")),
    ],
    ids=["table-over-a-view", "view-over-a-table", "nothing-there"],
)
def test_mariadb_drop_reads_the_servers_notes(mariadb_db, mariadb_connect, existing, obj_type, report):
    """MariaDB's DROP ... IF EXISTS drops nothing of the other kind and only notes it."""
    with mariadb_connect().cursor() as cur:
        cur.execute("DROP VIEW IF EXISTS r5_kind")
        cur.execute("DROP TABLE IF EXISTS r5_kind")
        if existing:
            cur.execute(f"CREATE {existing} r5_kind " + ("AS SELECT 1 AS x" if existing == "VIEW" else "(x int)"))
    table_name = f"{mariadb_db.database}.r5_kind"
    assert WendRetractTask._drop_from_target("mariadb", mariadb_db.output(), table_name, obj_type) == (
        report[0], report[1].format(db=mariadb_db.database))
    assert ("r5_kind" in _relations("mariadb", mariadb_db, mariadb_db.database)) == bool(existing)


def test_on_sqlite_a_retracted_table_builds_again_under_its_views(tmp_path, capsys):
    """retract leaves the project's view over t, and a view of the user's over a table gone
    stays in the file: neither stops t (Sling direct) nor another model from building."""
    db = tmp_path / "dev.db"
    with duckdb.connect(str(tmp_path / "src.duckdb")) as con:
        con.execute("CREATE TABLE s AS SELECT 1 AS x")
    wend = _cli_project(tmp_path, {
        "dev": {"type": "sqlite", "path": str(db), "schema": "main"},
        "src": {"type": "duckdb", "path": str(tmp_path / "src.duckdb"), "schema": "main"},
    }, {
        "r6_t": "select x from {{ source('src', 's') }}",
        "r6_v": "{{ config(materialized='view') }} select x from {{ ref('r6_t') }}",
        "r6_other": "select 2 as y",
    })
    (tmp_path / "models" / "sources.yml").write_text(
        "sources:\n  - name: src\n    connection: src\n    tables: [{name: s}]\n")
    assert wend("build") == 0
    con = sqlite3.connect(db)
    con.executescript("CREATE TABLE r6_gone (a); CREATE VIEW r6_users AS SELECT a FROM r6_gone; DROP TABLE r6_gone;")
    con.close()
    assert wend("retract", "--select", "r6_t") == 0
    capsys.readouterr()
    assert wend("build", "--select", "r6_t", "r6_v") == 0, capsys.readouterr().out
    assert wend("build", "--select", "r6_other") == 0, capsys.readouterr().out
    con = sqlite3.connect(db)
    try:
        assert con.execute("SELECT x FROM r6_v").fetchall() == [(1,)]
        assert con.execute("SELECT y FROM r6_other").fetchall() == [(2,)]
    finally:
        con.close()


def test_retract_with_target_names_that_output_on_every_line(tmp_path, capsys):
    wend = _cli_project(tmp_path, {
        "dev": {"type": "duckdb", "path": str(tmp_path / "dev.duckdb")},
        "lite": {"type": "sqlite", "path": str(tmp_path / "lite.db")},
    }, {"t_one": "select 1 as x", "t_two": "select x from {{ ref('t_one') }}"})
    assert wend("build", "--target", "lite") == 0
    capsys.readouterr()
    assert wend("retract", "--target", "lite") == 0
    lines = [line for line in _normalised(capsys.readouterr().out) if " of 2 " in line]
    assert lines == ["  1 of 2  DROP TABLE t_two " + "." * 40 + " [OK in T]  (lite)",
                     "  2 of 2  DROP TABLE t_one " + "." * 40 + " [OK in T]  (lite)"]
    assert _relations("sqlite", tmp_path / "lite.db", "main") == []
