"""Rebuilds on the four engines the run connects to: names matched as each engine folds them,
and the old or the new table under the model's name whenever the rebuilding process dies."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from wend.connections import connect
from wend.tasks import target_ddl

NAMES = ["t_kill", "ZZ_Upper"]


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
