"""Rebuilding and emptying relations on the four engines the run connects to."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from kiln.adapters import connect
from wend.tasks import target_sql


@pytest.fixture(params=["duckdb", "sqlite", "postgres", "mariadb"])
def engine(request, tmp_path):
    """(adapter type, output config, schema) of a fresh place to build in."""
    if request.param == "duckdb":
        yield "duckdb", {"type": "duckdb", "path": str(tmp_path / "t.duckdb")}, "main"
        return
    if request.param == "sqlite":
        yield "sqlite", {"type": "sqlite", "path": str(tmp_path / "t.db")}, "main"
        return
    db = request.getfixturevalue("postgres_db" if request.param == "postgres" else "mariadb_db")
    schema = "public" if request.param == "postgres" else db.database
    config = db.output()
    _drop_all(request.param, config, schema)
    yield request.param, config, schema
    _drop_all(request.param, config, schema)


NAMES = ["t_rb", "t_kill", "ZZ_Upper"]


def _drop_all(adapter_type, config, schema):
    conn = connect(adapter_type, config)
    try:
        for base in NAMES:
            for name in (base, base + target_sql.NEW_SUFFIX, base + target_sql.OLD_SUFFIX):
                kind = target_sql.relation_kind(conn, adapter_type, schema, name)
                if kind:
                    target_sql.run(conn, f"DROP {kind} {schema}.{name}")
        conn.commit()
    finally:
        conn.close()


def test_rebuild_swaps_in_the_new_table_and_keeps_the_old_on_failure(engine):
    adapter_type, config, schema = engine
    conn = connect(adapter_type, config)
    try:
        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 1 AS x", "TABLE")
        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 2 AS x", "TABLE")
        assert target_sql.run(conn, f"SELECT x FROM {schema}.t_rb") == [(2,)]
        with pytest.raises(Exception):
            target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT no_such_column", "TABLE")
        assert target_sql.run(conn, f"SELECT x FROM {schema}.t_rb") == [(2,)]
        assert target_sql.relation_kind(conn, adapter_type, schema, "t_rb__wend_new") is None

        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 3 AS x", "VIEW")
        assert target_sql.relation_kind(conn, adapter_type, schema, "t_rb") == "VIEW"
        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 4 AS x", "VIEW")
        assert target_sql.run(conn, f"SELECT x FROM {schema}.t_rb") == [(4,)]
        target_sql.empty_table(conn, adapter_type, schema, "t_rb", [("x", "INTEGER"), ("label", "VARCHAR")])
        assert target_sql.relation_kind(conn, adapter_type, schema, "t_rb") == "TABLE"
        assert target_sql.run(conn, f"SELECT COUNT(*) FROM {schema}.t_rb") == [(0,)]
    finally:
        target_sql.rollback(conn)
        target_sql.run(conn, f"DROP TABLE IF EXISTS {schema}.t_rb")
        conn.commit()
        conn.close()


def test_a_dependent_view_is_never_dropped_silently(postgres_db):
    conn = connect("postgres", postgres_db.output())
    try:
        target_sql.run(conn, "DROP TABLE IF EXISTS public.t_dep CASCADE")
        target_sql.run(conn, "CREATE TABLE public.t_dep AS SELECT 1 AS x")
        target_sql.run(conn, "CREATE VIEW public.v_dep AS SELECT x FROM public.t_dep")
        conn.commit()
        with pytest.raises(Exception, match="depend"):
            target_sql.rebuild(conn, "postgres", "public", "t_dep", "SELECT 2 AS x", "TABLE")
        assert target_sql.run(conn, "SELECT x FROM public.v_dep") == [(1,)]
        assert target_sql.relation_kind(conn, "postgres", "public", "t_dep__wend_new") is None
    finally:
        target_sql.rollback(conn)
        target_sql.run(conn, "DROP TABLE IF EXISTS public.t_dep CASCADE")
        conn.commit()
        conn.close()


def test_a_mixed_case_name_is_found_as_the_engine_folds_it(engine):
    adapter_type, config, schema = engine
    conn = connect(adapter_type, config)
    try:
        for value in (1, 2, 3):
            target_sql.rebuild(conn, adapter_type, schema, "ZZ_Upper", f"SELECT {value} AS x", "TABLE")
        assert target_sql.run(conn, f"SELECT x FROM {schema}.ZZ_Upper") == [(3,)]
        assert target_sql.relation_kind(conn, adapter_type, schema, "ZZ_Upper") == "TABLE"
        target_sql.rebuild(conn, adapter_type, schema, "ZZ_Upper", "SELECT 4 AS x", "VIEW")
        assert target_sql.relation_kind(conn, adapter_type, schema, "ZZ_Upper") == "VIEW"
        if adapter_type != "mariadb":  # table names are case-sensitive there
            assert target_sql.relation_kind(conn, adapter_type, schema, "zz_upper") == "VIEW"
    finally:
        target_sql.rollback(conn)
        conn.close()


# Runs one rebuild of t_kill to rows of 2, pausing for good before the statement numbered
# argv[2] (-1: never) once it has written the marker file argv[3]; prints how many statements ran.
REBUILD_CHILD = """
import json, sys, time
from kiln.adapters import connect
from wend.tasks import target_sql

adapter_type, config, schema = json.loads(sys.argv[1])
pause_at, marker = int(sys.argv[2]), sys.argv[3]
statements = 0
real_run = target_sql.run

def run(conn, sql, params=()):
    global statements
    if statements == pause_at:
        open(marker, "w").close()
        time.sleep(600)
    statements += 1
    return real_run(conn, sql, params)

target_sql.run = run
conn = connect(adapter_type, config)
target_sql.rebuild(conn, adapter_type, schema, "t_kill", "SELECT 2 AS x", "TABLE")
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
            target_sql.rebuild(conn, adapter_type, schema, "t_kill", "SELECT 1 AS x", "TABLE")
            return (target_sql.relation_kind(conn, adapter_type, schema, "t_kill" + target_sql.NEW_SUFFIX),
                    target_sql.relation_kind(conn, adapter_type, schema, "t_kill" + target_sql.OLD_SUFFIX))
        finally:
            conn.close()

    def rows_under_the_name():
        conn = connect(adapter_type, config)
        try:
            return target_sql.run(conn, f"SELECT x FROM {schema}.t_kill")
        finally:
            target_sql.rollback(conn)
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
