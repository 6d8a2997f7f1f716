"""What a run leaves when it is interrupted or killed, through the `wend` command on the servers:
no Sling, sqlite3 or duckdb process outlives it, no credential rests in the temporary directory,
no helper table stays on the target (after SIGKILL, the next run removes them) and the old table
is intact. And names near the engines' limits build, twice."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import yaml

from wend.connections import connect
from wend.extraction import run_files
from wend.extraction.helper_names import NAME_LIMIT, helper_name, is_helper
from wend.tasks import target_ddl

SOURCE_ROWS = 300_000
SEED_ROWS = 200_000
# Seconds within which everything under a killed run must have ended.
END_BOUND = 2.0
CHILD_PROGRAMS = ("sling", "sqlite3", "duckdb")


@dataclass
class Place:
    """A test's project, its private temporary directory, and its outputs."""

    root: Path
    tmpdir: Path
    outputs: dict
    password: str
    source_schema: str
    source_table: str
    helpers_of: Callable[[], list[str]] = field(default=lambda: [])
    rows_of: Callable[[str], list[tuple]] = field(default=lambda name: [])


def _write_project(place: Place, models: dict[str, str], seeds: dict[str, str], sources: list[dict]) -> None:
    root = place.root
    for folder in ("models", "seeds"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    (root / "kiln_project.yml").write_text("name: faults\nprofile: faults\n")
    (root / "profiles.yml").write_text(yaml.safe_dump({"faults": {"target": "dev", "outputs": place.outputs}}))
    (root / "models" / "sources.yml").write_text(yaml.safe_dump({"sources": sources}))
    for name, sql in models.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    for name, text in seeds.items():
        (root / "seeds" / f"{name}.csv").write_text(text)


def _start(place: Place, command: str, *select: str) -> subprocess.Popen:
    args = [sys.executable, "-m", "wend.cli", command, "--project-dir", str(place.root), "--profiles-dir", str(place.root)]
    if select:
        args += ["--select", *select]
    return subprocess.Popen(args, env={**os.environ, "TMPDIR": str(place.tmpdir)}, cwd=place.root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _wend(place: Place, command: str, *select: str) -> subprocess.CompletedProcess:
    process = _start(place, command, *select)
    out, err = process.communicate(timeout=300)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def _processes_under(tmpdir: Path) -> list[tuple[int, str]]:
    """The processes, but this one, whose environment names the test's temporary directory."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if str(tmpdir).encode() in (entry / "environ").read_bytes():
                    found.append((int(entry.name), (entry / "comm").read_text().strip()))
            except OSError:
                pass
    return found


def _program_running(program: str) -> Callable[[Place], bool]:
    return lambda place: any(name.startswith(program) for _, name in _processes_under(place.tmpdir))


def _files_holding(tmpdir: Path, secret: str) -> list[str]:
    held = []
    for path in tmpdir.rglob("*"):
        try:
            if path.is_file() and secret.encode() in path.read_bytes():
                held.append(str(path))
        except OSError:
            pass
    return held


# --- the places: a PostgreSQL source whose role has a planted password, and a target ----------


@pytest.fixture(scope="module")
def pg_source(postgres_db):
    """A role with a planted password that reads a big table of the session's database."""
    import psycopg

    role, password = f"wend_lo_{uuid.uuid4().hex[:6]}", f"planted-{uuid.uuid4().hex}"
    table = f"wend_big_{uuid.uuid4().hex[:6]}"
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database, autocommit=True) as con:
        con.execute(f"CREATE ROLE {role} LOGIN PASSWORD '{password}'")
        con.execute(f"GRANT USAGE, CREATE ON SCHEMA public TO {role}")
        con.execute(f'GRANT CREATE ON DATABASE "{postgres_db.database}" TO {role}')
        con.execute(f"CREATE TABLE {table} AS SELECT g AS k, 'label ' || g || repeat('x', 60) AS label"
                    f" FROM generate_series(1, {SOURCE_ROWS}) g")
        con.execute(f"GRANT SELECT ON {table} TO {role}")
    yield postgres_db.output(user=role, password=password), password, table
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database, autocommit=True) as con:
        con.execute(f"DROP TABLE IF EXISTS {table}")
        con.execute(f"DROP OWNED BY {role}")
        con.execute(f"DROP ROLE {role}")


@pytest.fixture(scope="module")
def maria_source(mariadb_db):
    """A big table of the session's MariaDB database."""
    import pymysql

    table = f"wend_big_{uuid.uuid4().hex[:6]}"
    con = pymysql.connect(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
                          database=mariadb_db.database, autocommit=True)
    try:
        with con.cursor() as cur:
            cur.execute(f"CREATE TABLE {table} AS SELECT CAST(seq AS SIGNED) AS k,"
                        f" CONCAT('label ', seq, REPEAT('x', 60)) AS label FROM seq_1_to_{SOURCE_ROWS}")
        yield mariadb_db.output(), mariadb_db.database, table
        with con.cursor() as cur:
            cur.execute(f"DROP TABLE IF EXISTS {table}")
    finally:
        con.close()


def _server_helpers(config: dict, schema: str) -> Callable[[], list[str]]:
    def helpers() -> list[str]:
        conn = connect(config["type"], config)
        try:
            rows = target_ddl.run(conn, "SELECT table_name FROM information_schema.tables WHERE table_schema = %s",
                                  [schema])
            return sorted(str(row[0]) for row in rows if is_helper(str(row[0])))
        finally:
            conn.close()
    return helpers


def _server_rows(config: dict) -> Callable[[str], list[tuple]]:
    def rows(name: str) -> list[tuple]:
        conn = connect(config["type"], config)
        try:
            return target_ddl.run(conn, f"SELECT * FROM {name} ORDER BY 1 LIMIT 3")
        finally:
            conn.close()
    return rows


@pytest.fixture
def place(request, tmp_path, pg_source):
    """The test's project, with `dev` on the target the case names and `src`, a big table on
    another engine, as its source; the role of PostgreSQL's output has a planted password."""
    pg_config, password, pg_table = pg_source
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    kind = request.param
    source_config, source_schema, source_table = pg_config, "public", pg_table
    if kind == "sqlite":
        dev = {"type": "sqlite", "path": str(tmp_path / "dev.db"), "schema": "main"}
        schema = "main"
    elif kind == "mariadb":
        dev = request.getfixturevalue("mariadb_db").output()
        schema = dev["database"]
    else:
        dev, schema = pg_config, "public"
        source_config, source_schema, source_table = request.getfixturevalue("maria_source")
    built = Place(tmp_path / "p", tmpdir, {"dev": dev, "src": source_config}, password, source_schema, source_table)
    if kind == "sqlite":
        def sqlite_helpers() -> list[str]:
            conn = connect("sqlite", dev)
            try:
                return sorted(r[0] for r in target_ddl.run(conn, "SELECT name FROM sqlite_master") if is_helper(r[0]))
            finally:
                conn.close()
        built.helpers_of = sqlite_helpers
        built.rows_of = _server_rows(dev)
    else:
        built.helpers_of = _server_helpers(dev, schema)
        built.rows_of = _server_rows(dev)
    yield built
    if kind != "sqlite":
        conn = connect(dev["type"], dev)
        try:
            rows = target_ddl.run(conn, "SELECT table_name, table_type FROM information_schema.tables"
                                  " WHERE table_schema = %s AND table_name LIKE %s", [schema, "lo\\_%"])
            for name, table_type in rows:
                target_ddl.run(conn, f"DROP {'VIEW' if 'VIEW' in table_type else 'TABLE'} IF EXISTS {name}")
            conn.commit()
        finally:
            conn.close()
    for pid, _ in _processes_under(tmpdir):
        os.kill(pid, signal.SIGKILL)


# --- the faults -------------------------------------------------------------------------------


def _seed_rows(count: int, start: int = 0) -> str:
    return "k,label\n" + "".join(f"{i},seed row {i}\n" for i in range(start, start + count))


def _sling_direct(place: Place) -> None:
    _write_project(place, {"lo_copied": "select k, label from {{ source('src', 'big') }}",
                           "lo_other": "select 1 as one"},
                   {}, [_big_source(place)])


def _big_source(place: Place) -> dict:
    return {"name": "src", "connection": "src", "schema": place.source_schema,
            "tables": [{"name": "big", "identifier": place.source_table}]}


def _seed_load(place: Place) -> None:
    _write_project(place, {"lo_other": "select 1 as one"}, {"lo_seed": _seed_rows(3)}, [_big_source(place)])


def _rebuild(place: Place) -> None:
    # The model's query sleeps as long as lo_ctl says: not at all on the first build.
    _write_project(place, {"lo_slow": "select v, sleep(s) as z from lo_ctl", "lo_other": "select 1 as one"},
                   {}, [_big_source(place)])
    _on_target(place, "CREATE OR REPLACE TABLE lo_ctl AS SELECT 1 AS v, 0 AS s")


def _on_target(place: Place, statement: str) -> None:
    conn = connect("mariadb", place.outputs["dev"])
    try:
        target_ddl.run(conn, statement)
        conn.commit()
    finally:
        conn.close()


def _crucible(place: Place) -> None:
    # The big source joined with a table of the target: computed in a crucible, then loaded.
    _rebuild(place)
    local = {"name": "local", "schema": place.outputs["dev"]["database"], "tables": [{"name": "lo_ctl"}]}
    _write_project(place, {"lo_copied": "select b.k, b.label from {{ source('src', 'big') }} b"
                                        " join {{ source('local', 'lo_ctl') }} c on c.v = 1",
                           "lo_other": "select 1 as one"},
                   {}, [_big_source(place), local])


def _crucible_loading(place: Place) -> bool:
    return bool(list(place.tmpdir.glob("wend_crucible_*/wend_compute_*"))) and _program_running("sling")(place)


def _slow_rebuild_next(place: Place) -> None:
    _on_target(place, "UPDATE lo_ctl SET v = 2, s = 30")


def _bigger_seed(place: Place) -> None:
    (place.root / "seeds" / "lo_seed.csv").write_text(_seed_rows(SEED_ROWS, start=1000))


def _rebuild_running(place: Place) -> bool:
    conn = connect("mariadb", place.outputs["dev"])
    try:
        rows = target_ddl.run(conn, "SELECT COUNT(*) FROM information_schema.processlist"
                              " WHERE info LIKE %s AND id <> CONNECTION_ID()",
                              ["%lo\\_slow\\_\\_wend\\_new%"])
        return rows[0][0] > 0
    finally:
        conn.close()


@dataclass(frozen=True)
class Fault:
    """A run signalled at a moment: its project, the table it rebuilds and how it must end."""

    target: str
    command: str
    setup: Callable[[Place], None]
    table: str  # built first, then rebuilt by the run that is signalled ("" for none)
    moment: Callable[[Place], bool]
    signum: int
    exit_code: int
    before_second_run: Callable[[Place], None] = lambda place: None


FAULTS = {
    # Sling loading a seed into SQLite row by row.
    "sigkill-seed-into-sqlite": Fault("sqlite", "seed", _seed_load, "lo_seed", _program_running("sling"),
                                      signal.SIGKILL, -signal.SIGKILL, _bigger_seed),
    # Sling loading from PostgreSQL (a planted password in its replication) into MariaDB, staged.
    "sigkill-sling-into-mariadb": Fault("mariadb", "build", _sling_direct, "", _program_running("sling"),
                                        signal.SIGKILL, -signal.SIGKILL),
    "sigkill-sling-into-postgres": Fault("postgres", "build", _sling_direct, "", _program_running("sling"),
                                         signal.SIGKILL, -signal.SIGKILL),
    # Rows and the crucible's file stay after SIGKILL until the next run.
    "sigkill-crucible-into-mariadb": Fault("mariadb", "build", _crucible, "", _crucible_loading,
                                           signal.SIGKILL, -signal.SIGKILL),
    "sigterm-sling-into-mariadb": Fault("mariadb", "build", _sling_direct, "", _program_running("sling"),
                                        signal.SIGTERM, 143),
    "sigterm-sling-into-postgres": Fault("postgres", "build", _sling_direct, "", _program_running("sling"),
                                         signal.SIGTERM, 143),
    "sigterm-mariadb-rebuild": Fault("mariadb", "build", _rebuild, "lo_slow", _rebuild_running,
                                     signal.SIGTERM, 143, _slow_rebuild_next),
    "sigint-mariadb-rebuild": Fault("mariadb", "build", _rebuild, "lo_slow", _rebuild_running,
                                    signal.SIGINT, 130, _slow_rebuild_next),
    "sigterm-seed-into-mariadb": Fault("mariadb", "seed", _seed_load, "lo_seed", _program_running("sling"),
                                       signal.SIGTERM, 143, _bigger_seed),
    "sigterm-seed-into-postgres": Fault("postgres", "seed", _seed_load, "lo_seed", _program_running("sling"),
                                        signal.SIGTERM, 143, _bigger_seed),
}


@pytest.mark.parametrize(
    "case, place", [(case, fault.target) for case, fault in FAULTS.items()], indirect=["place"],
    ids=list(FAULTS),
)
def test_a_signalled_run_leaves_nothing(case, place):
    fault = FAULTS[case]
    fault.setup(place)
    if fault.table:
        first = _wend(place, fault.command, fault.table)
        assert first.returncode == 0, first.stdout + first.stderr
        kept = place.rows_of(fault.table)
        fault.before_second_run(place)
    run = _start(place, fault.command, *([fault.table] if fault.table else ["lo_copied"]))
    try:
        deadline = time.monotonic() + 60
        while not fault.moment(place):
            assert run.poll() is None and time.monotonic() < deadline, "the moment was not seen: " + str(run.communicate())
            time.sleep(0.02)
        time.sleep(0.3)
        run.send_signal(fault.signum)
        out, err = run.communicate(timeout=30)
    finally:
        if run.poll() is None:
            run.kill()
    ended = time.monotonic()
    assert run.returncode == fault.exit_code, out + err
    while _processes_under(place.tmpdir) and time.monotonic() - ended < END_BOUND:
        time.sleep(0.02)
    assert _processes_under(place.tmpdir) == []
    assert not fault.moment(place)  # a rebuild's statement too has ended on the server
    assert _files_holding(place.tmpdir, place.password) == []
    if fault.signum == signal.SIGKILL:
        # The next run, whichever model it builds, removes what the killed one left.
        assert list(place.tmpdir.glob("wend_*"))
        following = _wend(place, "build", "lo_other")
        assert following.returncode == 0, following.stdout + following.stderr
        assert list(place.tmpdir.iterdir()) == []
    else:
        assert list(place.tmpdir.iterdir()) == []
    assert place.helpers_of() == []
    if fault.table:
        assert place.rows_of(fault.table) == kept


# --- names near the engines' limits -----------------------------------------------------------


def _long_name(length: int) -> str:
    return ("lo_long_" + "n" * 64)[:length - 1] + "x"


@pytest.mark.parametrize("length", [60, 63])
@pytest.mark.parametrize("path", ["pushdown", "direct", "seed"])
@pytest.mark.parametrize("place", ["postgres", "mariadb"], indirect=True)
def test_a_name_near_the_limit_builds_twice(place, path, length):
    name = _long_name(length)
    models = {"lo_other": "select 1 as one"}
    seeds = {}
    if path == "pushdown":
        models[name] = "select 7 as seven"
    elif path == "direct":
        models[name] = "select k, label from {{ source('src', 'big') }} where k <= 3"
    else:
        seeds[name] = _seed_rows(3)
    _write_project(place, models, seeds, [_big_source(place)])
    for _ in range(2):
        done = _wend(place, "seed" if path == "seed" else "build", name)
        assert done.returncode == 0, done.stdout + done.stderr
    expected = {"pushdown": [(7,)], "direct": [(1, "label 1" + "x" * 60), (2, "label 2" + "x" * 60),
                                                 (3, "label 3" + "x" * 60)],
                "seed": [(0, "seed row 0"), (1, "seed row 1"), (2, "seed row 2")]}[path]
    assert place.rows_of(name) == expected
    assert place.helpers_of() == []


# --- the rules themselves -----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["t", "n" * 52, "n" * 53, "n" * 63, "é" * 40])
@pytest.mark.parametrize("suffix", ["__wend_new", "__wend_seed", "__wend_tmp"])
def test_a_helper_name_fits_the_limit_and_is_recognised(name, suffix):
    derived = helper_name(name, suffix)
    assert len(derived.encode()) <= NAME_LIMIT and derived.endswith(suffix) and is_helper(derived)
    # Two long names that share their first characters keep apart.
    assert helper_name(name + "a" * 60, suffix) != helper_name(name + "b" * 60, suffix)


@pytest.mark.parametrize("name", ["orders_tmp", "orders_new", "wend_new", "orders__wend", "orders__wend_news"])
def test_a_users_table_is_no_helper(name):
    assert not is_helper(name)


def test_only_folders_of_ended_runs_are_swept(tmp_path):
    ended = subprocess.Popen(["true"])
    ended.wait()
    mine = run_files._owner_mark()
    folders = {
        "ended": f"wend_ferry_{ended.pid}-1_abc",
        "pid-used-again": f"wend_crucible_{os.getpid()}-1_abc",
        "running": f"wend_sling_{mine}_abc",
        "not-marked": "wend_ferry_abc",
        "other": "something_else",
    }
    for folder in folders.values():
        (tmp_path / folder).mkdir()
    removed = run_files.sweep(str(tmp_path))
    assert sorted(Path(p).name for p in removed) == sorted([folders["ended"], folders["pid-used-again"]])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [folders["running"], folders["not-marked"], folders["other"]])
