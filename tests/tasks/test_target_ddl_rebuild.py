"""Rebuilds on the four engines the run connects to: names matched as each engine folds them,
the old or the new table under the model's name whenever the rebuilding process dies, and the
project's views over a rebuilt table."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from wend.connections import connect
from wend.tasks import in_place, target_ddl

NAMES = ["t_gone_v", "t_views_u", "t_views_w", "t_views_v", "t_gone", "t_views", "t_kill", "ZZ_Upper"]  # views first


@pytest.fixture(params=["duckdb", "sqlite", "postgres", "mariadb"])
def engine(request, tmp_path):
    """(adapter type, output config, schema) of a place to build in, cleared before and after."""
    if request.param in ("duckdb", "sqlite"):
        suffix = "duckdb" if request.param == "duckdb" else "db"
        place = request.param, {"type": request.param, "path": str(tmp_path / f"t.{suffix}")}, "main"
    else:
        db = request.getfixturevalue("postgres_db" if request.param == "postgres" else "mariadb_db")
        place = request.param, db.output(), "public" if request.param == "postgres" else db.database
    _drop_all(*place)
    yield place
    _drop_all(*place)


def _drop_all(adapter_type, config, schema):
    conn = connect(adapter_type, config)
    try:
        for base in NAMES:
            for name in (base, base + target_ddl.NEW_SUFFIX, base + target_ddl.OLD_SUFFIX):
                kind = target_ddl.relation_kind(conn, adapter_type, schema, name)
                if kind:
                    target_ddl.run(conn, f"DROP {kind} {schema}.{name}")
        conn.commit()
    finally:
        conn.close()


def test_a_mixed_case_name_is_found_as_the_engine_folds_it(engine):
    adapter_type, config, schema = engine
    conn = connect(adapter_type, config)
    try:
        for value in (1, 2, 3):
            target_ddl.rebuild(conn, adapter_type, schema, "ZZ_Upper", f"SELECT {value} AS x", "TABLE")
        assert target_ddl.run(conn, f"SELECT x FROM {schema}.ZZ_Upper") == [(3,)]
        assert target_ddl.relation_kind(conn, adapter_type, schema, "ZZ_Upper") == "TABLE"
        for value in (4, 5):
            target_ddl.rebuild(conn, adapter_type, schema, "ZZ_Upper", f"SELECT {value} AS x", "VIEW")
        assert target_ddl.relation_kind(conn, adapter_type, schema, "ZZ_Upper") == "VIEW"
        assert target_ddl.run(conn, f"SELECT x FROM {schema}.ZZ_Upper") == [(5,)]
        if adapter_type != "mariadb":  # table names are case-sensitive there
            assert target_ddl.relation_kind(conn, adapter_type, schema, "zz_upper") == "VIEW"
    finally:
        target_ddl.rollback(conn)
        conn.close()


# Runs one rebuild of t_kill to rows of 2, pausing for good before the statement numbered
# argv[2] (-1: never) once it has written the marker file argv[3]; prints how many statements ran.
REBUILD_CHILD = """
import json, sys, time
from wend.connections import connect
from wend.tasks import target_ddl

adapter_type, config, schema = json.loads(sys.argv[1])
pause_at, marker = int(sys.argv[2]), sys.argv[3]
statements = 0
real_run = target_ddl.run

def run(conn, sql, params=()):
    global statements
    if statements == pause_at:
        open(marker, "w").close()
        time.sleep(600)
    statements += 1
    return real_run(conn, sql, params)

target_ddl.run = run
conn = connect(adapter_type, config)
target_ddl.rebuild(conn, adapter_type, schema, "t_kill", "SELECT 2 AS x", "TABLE")
print(statements)
"""


def _rebuild_in_child(engine, tmp_path, pause_at: int) -> subprocess.Popen:
    script = tmp_path / "rebuild_child.py"
    script.write_text(REBUILD_CHILD)
    marker = tmp_path / "paused"
    marker.unlink(missing_ok=True)
    return subprocess.Popen(
        [sys.executable, str(script), json.dumps(list(engine)), str(pause_at), str(marker)],
        stdout=subprocess.PIPE, text=True, cwd=os.getcwd(),
    )


def test_a_rebuild_killed_at_any_statement_leaves_the_old_or_the_new_table(engine, tmp_path):
    adapter_type, config, schema = engine

    def rebuild_to_old_rows():
        conn = connect(adapter_type, config)
        try:
            target_ddl.rebuild(conn, adapter_type, schema, "t_kill", "SELECT 1 AS x", "TABLE")
            return (target_ddl.relation_kind(conn, adapter_type, schema, "t_kill" + target_ddl.NEW_SUFFIX),
                    target_ddl.relation_kind(conn, adapter_type, schema, "t_kill" + target_ddl.OLD_SUFFIX))
        finally:
            conn.close()

    def rows_under_the_name():
        conn = connect(adapter_type, config)
        try:
            return target_ddl.run(conn, f"SELECT x FROM {schema}.t_kill")
        finally:
            target_ddl.rollback(conn)
            conn.close()

    rebuild_to_old_rows()
    child = _rebuild_in_child(engine, tmp_path, -1)
    statements = int(child.communicate(timeout=60)[0])
    assert child.returncode == 0 and rows_under_the_name() == [(2,)]

    for pause_at in range(statements):
        assert rebuild_to_old_rows() == (None, None)  # leftovers of the last kill cleared
        child = _rebuild_in_child(engine, tmp_path, pause_at)
        deadline = time.monotonic() + 60
        while not (tmp_path / "paused").exists():
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=60)
        assert rows_under_the_name() in ([(1,)], [(2,)]), f"killed before statement {pause_at}"


# The project's view models v over t and w over v, rebuilt under each change of t: (new SQL of
# t, its kind, the rows w answers after, or the error where a view is bound to what it read).
UNDER_VIEWS = {
    "same-columns": ("SELECT 2 AS x", "TABLE", [(2,)]),
    "other-columns": ("SELECT 3 AS x, 'y' AS y", "TABLE", [(3,)]),
    "now-a-view": ("SELECT 4 AS x", "VIEW", [(4,)]),
    "column-gone": ("SELECT 5 AS y", "TABLE",
                    "view {schema}.t_views_v cannot be built again over the new {schema}.t_views"),
}


@pytest.mark.parametrize("case", list(UNDER_VIEWS))
def test_the_projects_views_over_a_rebuilt_table_come_along(engine, case):
    adapter_type, config, schema = engine
    sql, kind, expected = UNDER_VIEWS[case]
    defined = {"t_views_v": f"SELECT x FROM {schema}.t_views", "t_views_w": f"SELECT x FROM {schema}.t_views_v"}
    stored = target_ddl.stored_name(adapter_type, schema)
    views = {in_place.view_key(stored, name): in_place.ViewModel(stored, name, lambda sql=view_sql: sql)
             for name, view_sql in defined.items()}
    conn = connect(adapter_type, config)
    try:
        target_ddl.rebuild(conn, adapter_type, schema, "t_views", "SELECT 1 AS x", "TABLE", views)
        for name, view_sql in defined.items():
            target_ddl.rebuild(conn, adapter_type, schema, name, view_sql, "VIEW", views)
        if isinstance(expected, list):
            target_ddl.rebuild(conn, adapter_type, schema, "t_views", sql, kind, views)
            assert target_ddl.run(conn, f"SELECT x FROM {schema}.t_views_w") == expected
        elif adapter_type in in_place.KEEPING_TYPES:
            with pytest.raises(RuntimeError, match=expected.format(schema=schema)):
                target_ddl.rebuild(conn, adapter_type, schema, "t_views", sql, kind, views)
            assert target_ddl.run(conn, f"SELECT x FROM {schema}.t_views_w") == [(1,)]
        else:  # views bound by name follow it, and fail when read
            target_ddl.rebuild(conn, adapter_type, schema, "t_views", sql, kind, views)
            with pytest.raises(Exception):
                target_ddl.run(conn, f"SELECT x FROM {schema}.t_views_w")
        assert target_ddl.relation_kind(conn, adapter_type, schema, "t_views" + target_ddl.NEW_SUFFIX) is None
    finally:
        target_ddl.rollback(conn)
        conn.close()


# A view of someone else's over t_views (t_views_u) and the project's v over it, after t_views was
# dropped (as retract leaves it), beside a view over a table dropped elsewhere (t_gone_v): (the
# t_views there before or none, its new SQL, the rows both views answer after, or the error that
# keeps the old t_views).
BESIDE_VIEWS = {
    "retracted": (None, "SELECT 1 AS x", [(1,)]),
    "same-columns": ("SELECT 1 AS x", "SELECT 2 AS x", [(2,)]),
    "other-columns": ("SELECT 1 AS x", "SELECT 3 AS x, 'y' AS y",
                      "cannot drop table main.t_views because view main.t_views_u depends on it"),
}


@pytest.mark.parametrize("sql, rows", [("SELECT x FROM t_base", [(1,)]), ("SELECT x, 2 AS y FROM t_base", [(1,)])],
                         ids=["same-columns", "other-columns"])
def test_on_sqlite_a_view_model_is_rebuilt_under_a_users_view(tmp_path, sql, rows):
    config = {"type": "sqlite", "path": str(tmp_path / "t.db")}
    views = {in_place.view_key("main", "t_v"): in_place.ViewModel("main", "t_v", lambda: sql)}
    conn = connect("sqlite", config)
    try:
        for statement in ("CREATE TABLE t_base AS SELECT 1 AS x", "CREATE VIEW t_v AS SELECT x FROM t_base",
                          "CREATE VIEW t_users AS SELECT x FROM t_v"):
            target_ddl.run(conn, statement)
        conn.commit()
        target_ddl.rebuild(conn, "sqlite", "main", "t_v", sql, "VIEW", views)
        assert target_ddl.run(conn, "SELECT x FROM t_users") == rows
    finally:
        target_ddl.rollback(conn)
        conn.close()


@pytest.mark.parametrize("case", list(BESIDE_VIEWS))
def test_only_a_view_over_the_rebuilt_table_stops_it_on_sqlite(tmp_path, case):
    config, schema = {"type": "sqlite", "path": str(tmp_path / "t.db")}, "main"
    before, sql, expected = BESIDE_VIEWS[case]
    views = {in_place.view_key(schema, "t_views_v"):
             in_place.ViewModel(schema, "t_views_v", lambda: f"SELECT x FROM {schema}.t_views")}
    conn = connect("sqlite", config)
    try:
        for statement in ("CREATE TABLE t_gone (a)", "CREATE VIEW t_gone_v AS SELECT a FROM t_gone", "DROP TABLE t_gone",
                          "CREATE TABLE t_views (x)", "CREATE VIEW t_views_u AS SELECT x FROM t_views",
                          "CREATE VIEW t_views_v AS SELECT x FROM t_views", "DROP TABLE t_views"):
            target_ddl.run(conn, statement)
        conn.commit()
        if before:
            target_ddl.rebuild(conn, "sqlite", schema, "t_views", before, "TABLE", views)
        target_ddl.rebuild(conn, "sqlite", schema, "t_kill", "SELECT 1 AS x", "TABLE")  # unrelated
        if isinstance(expected, list):
            target_ddl.rebuild(conn, "sqlite", schema, "t_views", sql, "TABLE", views)
            assert target_ddl.run(conn, "SELECT x FROM t_views_v") == expected
            assert target_ddl.run(conn, "SELECT x FROM t_views_u") == expected
        else:
            with pytest.raises(RuntimeError, match=expected):
                target_ddl.rebuild(conn, "sqlite", schema, "t_views", sql, "TABLE", views)
            assert target_ddl.run(conn, "SELECT * FROM t_views") == [(1,)]
        assert target_ddl.run(conn, "SELECT x FROM t_kill") == [(1,)]
        with pytest.raises(Exception, match="no such table: main.t_gone"):
            target_ddl.run(conn, "SELECT * FROM t_gone_v")
    finally:
        target_ddl.rollback(conn)
        conn.close()


# Views over t_read whose SQL sqlglot cannot read (SQLite's own type name UNSIGNED BIG INT makes
# it fall back to a bare command; a column named glob fails its parser), with t_read (x, glob)
# rebuilt from new SQL: (the view's SQL, whether it is the project's with that SQL as its model,
# the new SQL, the rows the view answers after, or the error that keeps the old t_read).
UNREAD_VIEWS = {
    "type-name-columns-gone": ("SELECT CAST(x AS UNSIGNED BIG INT) AS big FROM t_read", False, "SELECT 3 AS y",
                               "cannot drop table main.t_read because view main.t_read_u depends on it"),
    "column-named-glob-gone": ("SELECT glob FROM t_read", False, "SELECT 3 AS x",
                               "cannot drop table main.t_read because view main.t_read_u depends on it"),
    "columns-kept": ("SELECT CAST(x AS UNSIGNED BIG INT) AS big FROM t_read", False, "SELECT 3 AS x, 4 AS y", [(3,)]),
    "broken-before": ("SELECT CAST(gone AS UNSIGNED BIG INT) AS big FROM t_read", False, "SELECT 3 AS y", None),
    "the-projects": ("SELECT CAST(glob AS UNSIGNED BIG INT) AS big FROM t_read", True, "SELECT 3 AS big_x", [(3,)]),
}


@pytest.mark.parametrize("case", list(UNREAD_VIEWS))
def test_a_view_sqlglot_cannot_read_stops_a_rebuild_it_would_break_on_sqlite(tmp_path, case):
    view_sql, projects, sql, expected = UNREAD_VIEWS[case]
    views = {in_place.view_key("main", "t_read_u"): in_place.ViewModel(
        "main", "t_read_u", lambda: "SELECT CAST(big_x AS UNSIGNED BIG INT) AS big FROM t_read")} if projects else {}
    conn = connect("sqlite", {"type": "sqlite", "path": str(tmp_path / "t.db")})
    try:
        target_ddl.rebuild(conn, "sqlite", "main", "t_read", "SELECT 1 AS x, 2 AS glob", "TABLE")
        target_ddl.run(conn, f"CREATE VIEW t_read_u AS {view_sql}")
        conn.commit()
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=expected):
                target_ddl.rebuild(conn, "sqlite", "main", "t_read", sql, "TABLE", views)
            assert target_ddl.run(conn, "SELECT * FROM t_read") == [(1, 2)]
            assert target_ddl.run(conn, "SELECT * FROM t_read_u") == [(1,) if "x" in view_sql else (2,)]
            return
        target_ddl.rebuild(conn, "sqlite", "main", "t_read", sql, "TABLE", views)
        assert target_ddl.run(conn, "SELECT * FROM t_read") == target_ddl.run(conn, sql)
        if expected is not None:
            assert target_ddl.run(conn, "SELECT * FROM t_read_u") == expected
    finally:
        target_ddl.rollback(conn)
        conn.close()
