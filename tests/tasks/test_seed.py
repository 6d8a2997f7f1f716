"""The seed command's task: one profiles read per task, and seeds loaded through the real Sling."""

from __future__ import annotations

import datetime
import glob
import hashlib
import logging
import os
import signal
import struct
import sys
import threading
import time
import uuid
from decimal import Decimal
from types import SimpleNamespace

import duckdb
import pytest
import yaml

import wend.tasks.seed as seed_module
from wend import connections
from wend.connections import connect
from kiln.artifacts.schemas.results import RunStatus
from kiln.config import RuntimeConfig
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import SeedNode
from kiln.task.seed import Sower
from wend.tasks import target_ddl
from wend.runners.sower import WendSower
from wend.tasks.seed import WendSeedTask


@pytest.fixture
def reads(monkeypatch):
    """Counts the profiles reads; the file's content is a fixed mapping."""
    calls = []

    def read(profiles_dir):
        calls.append(profiles_dir)
        return {"shop": {"outputs": {"dev": {"type": "duckdb"}}}}

    monkeypatch.setattr(seed_module, "read_profiles_yml", read)
    monkeypatch.setattr(seed_module, "default_profiles_dir", lambda: "/default/dir")
    return calls


def _seeds(n):
    return Manifest().add(*(SeedNode(name=f"s{i}") for i in range(n)))


def test_profiles_are_read_once_and_shared(reads):
    task = WendSeedTask(SimpleNamespace(PROFILES_DIR="/given"), RuntimeConfig(target_name="dev"), _seeds(10))
    runners = [task.get_runner(node) for node in task.manifest.nodes.values()]
    assert reads == ["/given"]
    assert all(isinstance(r, WendSower) for r in runners)
    assert all(r._profiles is runners[0]._profiles and r._target_name == "dev" for r in runners)


@pytest.mark.parametrize("args", [SimpleNamespace(PROFILES_DIR=""), SimpleNamespace()], ids=["empty", "absent"])
def test_default_profiles_dir(reads, args):
    task = WendSeedTask(args, RuntimeConfig(target_name="dev"), _seeds(1))
    task.get_runner(task.manifest.nodes["seed.project.s0"])
    assert reads == ["/default/dir"]


def test_unreadable_profiles_warn_once_and_hand_over_an_empty_mapping(tmp_path, caplog):
    task = WendSeedTask(SimpleNamespace(PROFILES_DIR=str(tmp_path)), RuntimeConfig(target_name="dev"), _seeds(3))
    with caplog.at_level(logging.WARNING, logger="wend.tasks.seed"):
        runners = [task.get_runner(node) for node in task.manifest.nodes.values()]
    assert [r.getMessage() for r in caplog.records] == [
        f"WEND: Could not read profiles.yml for seed: profiles.yml not found at {tmp_path / 'profiles.yml'}"]
    assert all(r._profiles == {} for r in runners)


def test_no_read_without_a_sower(reads):
    task = WendSeedTask(SimpleNamespace(select=["nothing"]), RuntimeConfig(target_name="dev"), _seeds(2))
    assert task.run() == [] and reads == []

    class PlainRunnerTask(WendSeedTask):
        def get_runner_type(self, node):
            return Sower

    plain = PlainRunnerTask(SimpleNamespace(), RuntimeConfig(target_name="dev"), _seeds(1))
    assert type(plain.get_runner(plain.manifest.nodes["seed.project.s0"])) is Sower and reads == []
    assert WendSeedTask(None, None, None).get_runner_type(None) is WendSower


# --- real seeds through Sling ----------------------------------------------------------------

CSVS = {
    "wseed_people": "id,full_name\n1,Ana\n2,Zoë\n3,O'Brien\n",
    "wseed_codes": "code,label\nA,alpha\nB,\n",
}


@pytest.fixture(params=["duckdb", "postgres", "mariadb", "sqlite"])
def engine(request, tmp_path):
    """An output config of one engine and the schema its seeds go to, the test's own."""
    if request.param in ("duckdb", "sqlite"):
        yield {"type": request.param, "path": str(tmp_path / f"target.{request.param}")}, "main"
        return
    db = request.getfixturevalue(f"{request.param}_db")
    schema = f"wend_test_{uuid.uuid4().hex[:10]}"
    if request.param == "postgres":
        con = request.getfixturevalue("pg_connect")()
        con.execute(f"CREATE SCHEMA {schema}")
        yield db.output(schema=schema), schema
        con.execute(f"DROP SCHEMA {schema} CASCADE")
    else:
        con = request.getfixturevalue("mariadb_connect")()
        con.cursor().execute(f"CREATE DATABASE {schema} CHARACTER SET utf8mb4")
        yield db.output(database=schema, schema=schema), schema
        con.cursor().execute(f"DROP DATABASE {schema}")


@pytest.fixture
def seed_project(tmp_path, engine):
    output, schema = engine
    (tmp_path / "seeds").mkdir()
    for name, text in CSVS.items():
        (tmp_path / "seeds" / f"{name}.csv").write_text(text, encoding="utf-8")
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"shop": {"target": "dev", "outputs": {"dev": output}}}))
    return tmp_path, output, schema


def _task(project, output, schema, names, target_name="dev"):
    manifest = Manifest().add(*(SeedNode(name=name, schema=schema) for name in names))
    config = RuntimeConfig(target_name=target_name, credentials=output, project_root=str(project),
                           connections=connections)
    return WendSeedTask(SimpleNamespace(PROFILES_DIR=str(project)), config, manifest)


def _rows(output, sql):
    conn = connect(output["type"], output)
    try:
        cur = conn.cursor()
        cur.execute(sql)
        return sorted(tuple(r) for r in cur.fetchall())
    finally:
        conn.close()


def test_seeds_load_into_each_engine(seed_project, tracked, caplog):
    project, output, schema = seed_project
    task = _task(project, output, schema, ["wseed_people", "wseed_codes"])
    with caplog.at_level(logging.INFO, logger="wend.runners.sower"):
        results = {r.node.name: r for r in task.run()}
    assert {name: (r.status, r.message) for name, r in results.items()} == {
        "wseed_people": (RunStatus.Success, "INSERT 3"), "wseed_codes": (RunStatus.Success, "INSERT 2")}
    assert task.interpret_results(list(results.values())) is True
    assert _rows(output, f"SELECT id, full_name FROM {schema}.wseed_people") == [(1, "Ana"), (2, "Zoë"), (3, "O'Brien")]
    assert _rows(output, f"SELECT code, label FROM {schema}.wseed_codes") == [("A", "alpha"), ("B", None)]
    assert sorted(r.getMessage() for r in caplog.records) == sorted(
        f"WEND [{name}]: {r.message} ({r.execution_time:.2f}s)" for name, r in results.items())
    assert sorted((p["seed_name_hash"], p["row_count"], p["target_adapter_type"], p["success"]) for _, p in tracked) == sorted(
        (hashlib.md5(name.encode()).hexdigest(), rows, output["type"], True) for name, rows in (("wseed_people", 3), ("wseed_codes", 2)))

    # Seeding again replaces the table.
    (project / "seeds" / "wseed_codes.csv").write_text("code,label\nC,gamma\n")
    assert [r.message for r in _task(project, output, schema, ["wseed_codes"]).run()] == ["INSERT 1"]
    assert _rows(output, f"SELECT code, label FROM {schema}.wseed_codes") == [("C", "gamma")]


def test_failed_seeds_leave_the_old_tables(seed_project, monkeypatch):
    project, output, schema = seed_project
    assert [r.status for r in _task(project, output, schema, ["wseed_people", "wseed_codes"]).run()] == [RunStatus.Success] * 2

    missing = _task(project, output, schema, ["ghost"]).run()
    assert [(r.status, r.message) for r in missing] == [(RunStatus.Error, "Seed CSV not found for ghost")]

    unknown = _task(project, output, schema, ["wseed_people"], target_name="nope").run()
    assert [(r.status, r.message) for r in unknown] == [
        (RunStatus.Error, "WEND101: Connection 'nope' not found in profiles.yml")]

    monkeypatch.setitem(sys.modules, "sling", None)
    no_sling = _task(project, output, schema, ["wseed_people", "wseed_codes"]).run()
    assert [r.status for r in no_sling] == [RunStatus.Error] * 2
    assert all(r.message.startswith("WEND106: Sling is required") for r in no_sling)

    assert len(_rows(output, f"SELECT * FROM {schema}.wseed_people")) == 3
    assert len(_rows(output, f"SELECT * FROM {schema}.wseed_codes")) == 2


# --- reloads replace the whole table or leave it as it was -----------------------------------

def _execute(output, *statements):
    conn = connect(output["type"], output)
    try:
        for statement in statements:
            target_ddl.run(conn, statement)
        conn.commit()
    finally:
        conn.close()


def _state(output, schema, name):
    """The tables and views of the schema, and the seed table's columns and rows."""
    conn = connect(output["type"], output)
    try:
        if output["type"] == "sqlite":
            tables = target_ddl.run(conn, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')")
        else:
            mark = "?" if output["type"] == "duckdb" else "%s"
            tables = target_ddl.run(
                conn, f"SELECT table_name FROM information_schema.tables WHERE table_schema = {mark}", [schema])
        columns = target_ddl.table_columns(conn, output["type"], schema, name)
        rows = sorted(target_ddl.run(conn, f"SELECT * FROM {schema}.{name}"), key=repr) if columns else None
        return sorted(t[0] for t in tables), columns, rows
    finally:
        target_ddl.rollback(conn)
        conn.close()


def _seed(project, output, schema, name, text=None, **write):
    if text is not None:
        (project / "seeds" / f"{name}.csv").write_text(text, **write)
    [result] = _task(project, output, schema, [name]).run()
    return result


def _names(columns):
    return [column[0] for column in columns]


def test_a_header_only_csv_gives_an_empty_table(seed_project):
    project, output, schema = seed_project
    result = _seed(project, output, schema, "wseed_fresh", "Code,Label Text,2nd\n")
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 0")
    tables, columns, rows = _state(output, schema, "wseed_fresh")
    assert (tables, _names(columns), rows) == (["wseed_fresh"], ["code", "label_text", "_2nd"], [])

    # The header of a seed that had rows: its table is emptied in place, types and views kept.
    assert _seed(project, output, schema, "wseed_people").status == RunStatus.Success
    _execute(output, f"CREATE VIEW {schema}.wseed_people_v AS SELECT id FROM {schema}.wseed_people")
    _, before, _ = _state(output, schema, "wseed_people")
    result = _seed(project, output, schema, "wseed_people", "id,full_name\n")
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 0")
    assert _state(output, schema, "wseed_people") == (
        ["wseed_fresh", "wseed_people", "wseed_people_v"], before, [])
    assert _rows(output, f"SELECT * FROM {schema}.wseed_people_v") == []

    # A header with other columns: a new empty table, where no view is in the way.
    _execute(output, f"DROP VIEW {schema}.wseed_people_v")
    assert _seed(project, output, schema, "wseed_people", "id,Nick Name\n").status == RunStatus.Success
    tables, columns, rows = _state(output, schema, "wseed_people")
    assert (tables, _names(columns), rows) == (["wseed_fresh", "wseed_people"], ["id", "nick_name"], [])


def test_a_same_columns_reload_keeps_dependent_views_and_clears_leftovers(seed_project):
    project, output, schema = seed_project
    assert _seed(project, output, schema, "wseed_codes").status == RunStatus.Success
    _execute(
        output,
        f"CREATE VIEW {schema}.wseed_codes_project AS SELECT code, label FROM {schema}.wseed_codes",
        f"CREATE VIEW {schema}.wseed_codes_users AS SELECT label FROM {schema}.wseed_codes WHERE code <> 'A'",
        # Left behind by a load that was killed with the process.
        f"CREATE TABLE {schema}.wseed_codes__wend_seed_tmp (x INTEGER)",
    )
    _, before, _ = _state(output, schema, "wseed_codes")
    result = _seed(project, output, schema, "wseed_codes", "code,label\nC,gamma\nD,\nE,epsilon\n")
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 3")
    assert _state(output, schema, "wseed_codes") == (
        ["wseed_codes", "wseed_codes_project", "wseed_codes_users"], before,
        [("C", "gamma"), ("D", None), ("E", "epsilon")])
    assert _rows(output, f"SELECT code, label FROM {schema}.wseed_codes_project") == [
        ("C", "gamma"), ("D", None), ("E", "epsilon")]
    assert _rows(output, f"SELECT label FROM {schema}.wseed_codes_users WHERE label IS NOT NULL") == [
        ("epsilon",), ("gamma",)]


def test_changed_columns_under_a_dependent_view(seed_project):
    """The engine decides, as for a model rebuild: PostgreSQL refuses to drop a table that a view
    reads, and wend as much on SQLite; DuckDB and MariaDB views
    follow the name to the new table."""
    project, output, schema = seed_project
    assert _seed(project, output, schema, "wseed_codes").status == RunStatus.Success
    _execute(output, f"CREATE VIEW {schema}.wseed_codes_v AS SELECT code FROM {schema}.wseed_codes")
    before = _state(output, schema, "wseed_codes")
    result = _seed(project, output, schema, "wseed_codes", "code,label,rank\nC,gamma,1.5\n")
    refusals = {"postgres": f"cannot drop table {schema}.wseed_codes because view {schema}.wseed_codes_v depends on it",
                "sqlite": f"cannot drop table {schema}.wseed_codes because view {schema}.wseed_codes_v depends on it"}
    if output["type"] in refusals:
        assert result.status == RunStatus.Error and refusals[output["type"]] in result.message
        assert _state(output, schema, "wseed_codes") == before
    else:
        assert (result.status, result.message) == (RunStatus.Success, "INSERT 1")
        tables, columns, rows = _state(output, schema, "wseed_codes")
        assert (tables, _names(columns), len(rows)) == (["wseed_codes", "wseed_codes_v"], ["code", "label", "rank"], 1)
        assert _rows(output, f"SELECT code FROM {schema}.wseed_codes_v") == [("C",)]

    _execute(output, f"DROP VIEW {schema}.wseed_codes_v")
    result = _seed(project, output, schema, "wseed_codes")
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 1")
    tables, columns, rows = _state(output, schema, "wseed_codes")
    assert (tables, _names(columns), rows) == (["wseed_codes"], ["code", "label", "rank"], [("C", "gamma", 1.5)])


def _descendants(pid):
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
    found, todo = [], list(children.get(pid, []))
    while todo:
        child = todo.pop()
        found.append(child)
        todo.extend(children.get(child, []))
    return found


def _kill_sling_once_loading(stop):
    """Kills this process's Sling child, with its own children, a second after it started."""
    while not stop.is_set():
        slings = []
        for pid in _descendants(os.getpid()):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as handle:
                    if b"sling" in handle.read():
                        slings.append(pid)
            except OSError:
                pass
        if slings:
            time.sleep(1.0)
            for pid in [*slings, *(p for s in slings for p in _descendants(s))]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            return
        time.sleep(0.05)


def _kill_slings_connection(output, schema, stop):
    """Ends, on the server, the connection through which Sling loads into the test's schema."""
    conn = connect(output["type"], output)
    try:
        while not stop.is_set():
            if output["type"] == "postgres":
                found = target_ddl.run(
                    conn, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() AND query ILIKE %s", [f"copy%{schema}%"])
                statement = "SELECT pg_terminate_backend({})"
            else:
                found = target_ddl.run(
                    conn, "SELECT id FROM information_schema.processlist WHERE db = %s "
                    "AND id <> connection_id() AND info LIKE %s", [schema, "%INSERT%"])
                statement = "KILL {}"
            target_ddl.rollback(conn)
            if found:
                time.sleep(0.3)
                for (pid,) in found:
                    target_ddl.run(conn, statement.format(int(pid)))
                return
            time.sleep(0.05)
    finally:
        conn.close()


def _big_csv(path):
    with open(path, "w") as handle:
        handle.write("id,full_name\n")
        handle.writelines(f"{i},name number {i} of a seed that takes a while to load\n" for i in range(500_000))


@pytest.mark.parametrize("failure", ["empty-file", "latin1-file", "killed-load", "killed-connection"])
def test_a_failed_reload_keeps_the_old_table_exactly(seed_project, failure, tmp_path, monkeypatch):
    project, output, schema = seed_project
    (tmp_path / "tmp").mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))  # a killed Sling leaves its scripts there
    if failure == "killed-load" and output["type"] == "duckdb":
        pytest.skip("DuckDB loads a seed in this process: there is no Sling to kill")
    if failure == "killed-connection" and output["type"] not in ("postgres", "mariadb"):
        pytest.skip("a file database has no connection to end")
    assert _seed(project, output, schema, "wseed_people").status == RunStatus.Success
    _execute(output, f"CREATE VIEW {schema}.wseed_people_v AS SELECT full_name FROM {schema}.wseed_people")
    before = _state(output, schema, "wseed_people")
    path = project / "seeds" / "wseed_people.csv"
    if failure == "empty-file":
        path.write_text("\n")
        result = _seed(project, output, schema, "wseed_people")
        assert result.message == f"Seed CSV {path} has no header line"
    elif failure == "latin1-file":
        path.write_bytes("id,full_name\n4,Zoë\n".encode("latin-1"))
        result = _seed(project, output, schema, "wseed_people")
        assert result.message == f"Seed CSV {path} line 2: not UTF-8 text"
    else:
        _big_csv(path)
        stop = threading.Event()
        kill, args = ((_kill_sling_once_loading, (stop,)) if failure == "killed-load"
                      else (_kill_slings_connection, (output, schema, stop)))
        killer = threading.Thread(target=kill, args=args)
        killer.start()
        try:
            result = _seed(project, output, schema, "wseed_people")
        finally:
            stop.set()
            killer.join()
            path.unlink()  # 30 MB
    assert result.status == RunStatus.Error
    assert _state(output, schema, "wseed_people") == before
    assert _rows(output, f"SELECT full_name FROM {schema}.wseed_people_v") == [("Ana",), ("O'Brien",), ("Zoë",)]


def test_a_view_in_the_seeds_place_stays(seed_project):
    project, output, schema = seed_project
    _execute(output, f"CREATE VIEW {schema}.wseed_codes AS SELECT 1 AS code")
    result = _seed(project, output, schema, "wseed_codes")
    assert (result.status, result.message) == (
        RunStatus.Error, f"{schema}.wseed_codes is a view; a seed writes a table")
    assert _state(output, schema, "wseed_codes")[::2] == (["wseed_codes"], [(1,)])


def test_hostile_names_reach_no_sql(seed_project):
    project, output, schema = seed_project
    _execute(output, f"CREATE TABLE {schema}.victim (id INTEGER)", f"INSERT INTO {schema}.victim VALUES (7)")
    hostile = f"t1;DROP TABLE {schema}.victim;--"
    (project / "seeds" / f"{hostile}.csv").write_text("id\n1\n")
    (project / "seeds" / "codes.csv").write_text("id\n1\n")
    cases = [(hostile, schema), ("codes", f"{schema}; DROP TABLE {schema}.victim; --")]
    for name, seed_schema in cases:
        [result] = _task(project, output, seed_schema, [name]).run()
        refused = name if seed_schema == schema else seed_schema
        assert (result.status, result.message) == (
            RunStatus.Error, f"'{refused}' cannot name a seed's table or schema: it holds ';'")
    assert _rows(output, f"SELECT id FROM {schema}.victim") == [(7,)]
    assert _state(output, schema, "victim")[0] == ["victim"]


def test_a_seed_name_of_the_longest_length_loads_and_reloads(seed_project):
    project, output, schema = seed_project
    name = "wseed_" + "x" * 57  # 63 characters, PostgreSQL's limit
    for text, rows in (("id\n1\n2\n", [(1,), (2,)]), ("id\n3\n", [(3,)])):
        assert _seed(project, output, schema, name, text).status == RunStatus.Success
        tables, _, loaded = _state(output, schema, name)
        assert (tables, loaded) == ([name], rows)


def test_a_refused_connection_shows_no_password(seed_project, caplog):
    project, output, schema = seed_project
    if output["type"] != "mariadb":
        pytest.skip("the local PostgreSQL trusts every password; file databases have none")
    secret = "Pa55-w0rd-planted"
    (project / "profiles.yml").write_text(
        yaml.safe_dump({"shop": {"outputs": {"dev": {**output, "password": secret}}}}))
    with caplog.at_level(logging.DEBUG):
        [result] = _task(project, output, schema, ["wseed_codes"]).run()
    assert result.status == RunStatus.Error and "Access denied" in result.message
    assert secret not in result.message and secret not in caplog.text


# --- the file's values, as written, on every engine --------------------------------------------

AWKWARD_CSV = (
    "id,Note Text,Is Active,Born,Seen,Amount\r\n"
    '1,"one\r\ntwo",TRUE,0001-01-01,0001-01-01 00:00:00,0.1234567890123456789012345\r\n'
    '2,"NULL",false,2024-02-29,2024-02-29 23:59:59.999999,-123456789012.1234567890123456789012345\r\n'
    "3,NULL,,,,\r\n"
    "4,null,True,9999-12-31,9999-12-31 23:59:59.999999,0\r\n"
    "5,\\N,FALSE,,,1\r\n"
    '6,"",,,,\r\n'
    "7,,,,,\r\n"
    '8," lone\rCR, ""quoted"" ",,,,\r\n'
)
AWKWARD_ROWS = [
    (1, "one\r\ntwo", True, datetime.date(1, 1, 1), datetime.datetime(1, 1, 1), Decimal("0.1234567890123456789012345")),
    (2, "NULL", False, datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 23, 59, 59, 999999),
     Decimal("-123456789012.1234567890123456789012345")),
    (3, "NULL", None, None, None, None),
    (4, "null", True, datetime.date(9999, 12, 31), datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), Decimal(0)),
    (5, "\\N", False, None, None, Decimal(1)),
    (6, "", None, None, None, None),
    (7, None, None, None, None, None),
    (8, ' lone\rCR, "quoted" ', None, None, None, None),
]
# The flag's and the amount's column types, as each engine's catalogue spells them.
AWKWARD_TYPES = {
    "duckdb": ("BOOLEAN", "DECIMAL(38,25)"), "postgres": ("boolean", "numeric"),
    "mariadb": ("tinyint(1)", "decimal(38,25)"), "sqlite": ("BOOLEAN", "TEXT"),
}


def _typed(row):
    """A row as read back, with the text and integers that stand for values on some engines parsed."""
    number, note, flag, born, seen, amount = row
    return (
        number, note, None if flag is None else bool(flag),
        datetime.date.fromisoformat(born) if isinstance(born, str) else born,
        datetime.datetime.fromisoformat(seen) if isinstance(seen, str) else seen,
        None if amount is None else Decimal(amount),
    )


def test_every_value_arrives_as_the_file_holds_it(seed_project):
    project, output, schema = seed_project
    (project / "seeds" / "wseed_awkward.csv").write_bytes(AWKWARD_CSV.encode("utf-8"))
    result = _seed(project, output, schema, "wseed_awkward")
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 8")
    got = [_typed(row) for row in _rows(output, f"SELECT id, note_text, is_active, born, seen, amount FROM {schema}.wseed_awkward")]
    for got_row, want_row in zip(got, AWKWARD_ROWS, strict=True):
        for got_value, want_value in zip(got_row, want_row, strict=True):
            assert (got_value, type(got_value)) == (want_value, type(want_value)), got_row
    _, columns, _ = _state(output, schema, "wseed_awkward")
    types = {column[0]: column for column in columns}
    assert (types["is_active"][1], types["amount"][1]) == AWKWARD_TYPES[output["type"]]
    if output["type"] == "postgres":
        assert types["amount"][3:5] == (38, 25)


def test_a_field_of_more_than_a_mebibyte_loads_whole(seed_project):
    project, output, schema = seed_project
    long = ("ł\"a,b\r\nc " * 150_000)[:1_100_000]  # past 1 MiB, the csv module's bound is 131,072
    quoted = long.replace('"', '""')
    (project / "seeds" / "wseed_long.csv").write_bytes(f'id,body\n1,"{quoted}"\n2,short\n'.encode("utf-8"))
    result = _seed(project, output, schema, "wseed_long")
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 2")
    got = _rows(output, f"SELECT id, body FROM {schema}.wseed_long")
    assert [int(row[0]) for row in got] == [1, 2]
    assert (len(got[0][1]), got[0][1] == long, got[1][1]) == (len(long), True, "short")


REFUSED_FILES = {
    "extra-field": (b"id,full_name\n4,Dee\n5,Eve,surplus\n", "line 3: 3 fields where the header has 2"),
    "not-utf8": (b"id,full_name\n4,Dee\n5,Ev\xe9\n6,Fay\n", "line 3: not UTF-8 text"),
    "not-utf8-in-header": (b"id,full_n\xe4me\n4,Dee\n", "line 1: not UTF-8 text"),
    "duplicate-header": (b"id,currency,Currency\n4,EUR,USD\n", "line 1: the headers 'currency' and 'Currency' both name column 'currency'"),
    "same-name-after-naming": (b"\nid,unit price,unit-price\n4,1,2\n", "line 2: the headers 'unit price' and 'unit-price' both name column 'unit_price'"),
    "broken-quote": (b'id,full_name\n4,"Dee\n', "line 2: unexpected end of data"),
}


@pytest.mark.parametrize("content, fault", REFUSED_FILES.values(), ids=REFUSED_FILES.keys())
def test_a_faulty_file_is_refused_with_its_line_and_the_old_table_stays(seed_project, content, fault):
    project, output, schema = seed_project
    assert _seed(project, output, schema, "wseed_people").status == RunStatus.Success
    before = _state(output, schema, "wseed_people")
    path = project / "seeds" / "wseed_people.csv"
    path.write_bytes(content)
    result = _seed(project, output, schema, "wseed_people")
    assert (result.status, result.message) == (RunStatus.Error, f"Seed CSV {path} {fault}")
    assert _state(output, schema, "wseed_people") == before


# Doubles no column of some targets holds: refused there naming the column, the old table kept;
# elsewhere they land as the double their digits name, sign included.
UNHELD_DOUBLES = {
    "past-a-double": ("1E400", {"*": "past the largest double"}),
    "negative-past-a-double": ("-1E400", {"*": "past the largest double"}),
    "underflow": ("1e-400", {"*": "nearer 0 than the smallest double, which would make it 0"}),
    "negative-zero": ("-0.0e0", {"mariadb": "which MariaDB cannot store", "sqlite": "which SQLite cannot store"}),
    "negative-zero-decimal": ("-0.0", {}),
}


@pytest.mark.parametrize("value, refusals", UNHELD_DOUBLES.values(), ids=UNHELD_DOUBLES.keys())
def test_a_value_the_target_cannot_hold_is_refused_or_kept_exactly(seed_project, value, refusals):
    project, output, schema = seed_project
    assert _seed(project, output, schema, "wseed_people").status == RunStatus.Success
    before = _state(output, schema, "wseed_people")
    path = project / "seeds" / "wseed_people.csv"
    first = "2.5e0" if "e" in value else "2.5"
    result = _seed(project, output, schema, "wseed_people", f"id,v\n1,{first}\n2,{value}\n")
    fault = refusals.get(output["type"], refusals.get("*"))
    if fault:
        message = f"Seed CSV {path}: column 'v' of type DOUBLE holds {value}, {fault}"
        assert (result.status, result.message) == (RunStatus.Error, message)
        assert _state(output, schema, "wseed_people") == before
        return
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 2")
    [(_, first), (_, second)] = _rows(output, f"SELECT id, v FROM {schema}.wseed_people")
    if "e" in value:
        assert (first, struct.pack(">d", second)) == (2.5, struct.pack(">d", float(value)))
    else:
        assert (Decimal(first), Decimal(second)) == (Decimal("2.5"), Decimal(value))


def test_mixed_case_names_land_where_an_unquoted_name_finds_them(seed_project):
    """Seed and schema names are unquoted, as a model's: PostgreSQL folds them to lower case."""
    project, output, schema = seed_project
    seed_schema = schema if output["type"] == "mariadb" else schema.upper()  # MariaDB's databases keep case
    stored = "wseed_mixed" if output["type"] == "postgres" else "WSeed_Mixed"
    for text, rows in (("id\n1\n2\n3\n", [(1,), (2,), (3,)]), ("id\n4\n", [(4,)])):
        (project / "seeds" / "WSeed_Mixed.csv").write_text(text)
        [result] = _task(project, output, seed_schema, ["WSeed_Mixed"]).run()
        assert (result.status, result.message) == (RunStatus.Success, f"INSERT {len(rows)}")
        assert _rows(output, f"SELECT id FROM {seed_schema}.WSeed_Mixed") == rows
        assert _state(output, schema, stored)[0] == [stored]


@pytest.mark.parametrize("folder", ["out#1", "p%41q"])
def test_a_sqlite_path_sling_would_misread_is_refused_before_anything_moves(tmp_path, folder):
    (tmp_path / "seeds").mkdir()
    (tmp_path / "seeds" / "wseed_codes.csv").write_text(CSVS["wseed_codes"])
    path = tmp_path / folder / "t.db"
    output = {"type": "sqlite", "path": str(path)}
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"shop": {"outputs": {"dev": output}}}))
    [result] = _task(tmp_path, output, "main", ["wseed_codes"]).run()
    assert result.status == RunStatus.Error
    assert result.message.startswith(f"Sling cannot use the SQLite file '{path}': its path holds ")
    assert sorted(os.listdir(tmp_path)) == ["profiles.yml", "seeds"]
