"""Faults at the servers, one row each: a server that accepts and never answers, and one that goes
silent mid-run (its backend stopped, or the network path to it stops forwarding). The real `wend`
command runs on a project of the test's own; every row ends within its bound with one line naming
the server or the output (a driver's own message mid-run), leaves the old table as it was and no
process behind.

Rows stop or pause only servers of the test's own (`private_postgres`, `private_mariadb`); a
row is a `Fault`, its mid-run fault a `Strike`.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
import contextlib
from collections.abc import Callable
from dataclasses import dataclass, field
from enum import Enum
from pathlib import Path

import duckdb
import psycopg
import pymysql
import pytest
from faults_support import PausableProxy, SilentServer, running_pids, stopped

# Each row stops or pauses a server of its own and holds the command to a bound: alone, after the rest.
pytestmark = pytest.mark.serial

BIG_ROWS = 400_000
# The faulty output's own short time-outs, as a user writes them, to keep each row quick.
PROFILE_TIMEOUTS = {
    "postgres": {"connect_timeout": 4, "tcp_user_timeout": 3000, "keepalives_idle": 2,
                 "keepalives_interval": 1, "keepalives_count": 2},
    "mariadb": {"connect_timeout": 4, "read_timeout": 5, "write_timeout": 5},
}
# Model files by name; OUT stands for the faulty output.
MODELS = {
    "plain": "select 1 as x",
    "direct": "{{ config(target='OUT') }} select k, label from {{ source('lake', 'big') }}",
    "crucible": "{{ config(target='OUT') }} select b.k, b.label from {{ source('lake', 'big') }} b"
                " join {{ source('side', 'small') }} s on s.k = b.k % 2",
    "on_out": "{{ config(target='OUT') }} select 1 as x",
    "from_pg": "select t.k from {{ source('pgs', 't') }} t join {{ source('side', 'small') }} s on s.k = t.k",
    "slow_ctas": "{{ config(target='OUT') }} select 1 as x, sleep(4) as pause",
    "slow_pg_ctas": "{{ config(target='OUT') }} select k from {{ source('pgs', 't') }}",
}


class Reach(Enum):
    """How wend reaches the faulty output's server."""

    DIRECT = "direct"
    SILENT = "silent"  # a server that accepts and never answers
    PROXY = "proxy"  # through a PausableProxy
    NAMESPACE = "namespace"  # wend and the server in a network namespace whose loopback can be cut


class Act(Enum):
    STOP = "stop"  # SIGSTOP the backend found
    PAUSE = "pause"  # the proxy stops forwarding
    CUT = "cut"  # the namespace's loopback goes down


@dataclass(frozen=True)
class Strike:
    """What to break once the command is seen at work: `when` finds the moment on the server
    (a backend busy with a query, whose id it gives), `act` breaks it."""

    when: Callable[[dict], int | None]
    act: Act


@dataclass(frozen=True)
class Fault:
    command: tuple[str, ...]
    engine: str  # the faulty output's type
    model: str
    reach: Reach = Reach.DIRECT
    default: str = "dev"
    strike: Strike | None = None
    bound: float = 45.0
    kept_table: str | None = None  # the table a first, healthy build makes and the fault must leave
    shown: str = "127.0.0.1:{port}"  # what the one error line says, naming the server or the output
    kept_on: str = "out"  # the output that holds the kept table
    extra: dict = field(default_factory=dict)


def _pg(out: dict, dbname: str | None = None) -> psycopg.Connection:
    """The test's own connection to the row's PostgreSQL server, past any proxy or cut path."""
    return psycopg.connect(host=out["_test_host"], port=out["_test_port"], user="postgres",
                           dbname=dbname or out["dbname"], autocommit=True)


def _pg_backend(query_start: str) -> Callable[[dict], int | None]:
    def find(out: dict) -> int | None:
        with _pg(out) as con:
            row = con.execute(
                "SELECT pid FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND state = 'active'"
                " AND query ILIKE %s", [query_start + "%"],
            ).fetchone()
        return row[0] if row else None

    return find


def _mariadb_busy(query_part: str) -> Callable[[dict], int | None]:
    def find(out: dict) -> int | None:
        con = pymysql.connect(host="127.0.0.1", port=out["_test_port"], user="root", password="")
        try:
            with con.cursor() as cur:
                cur.execute("SELECT id FROM information_schema.processlist WHERE info LIKE %s AND id <> CONNECTION_ID()",
                            (f"%{query_part}%",))
                row = cur.fetchone()
        finally:
            con.close()
        return row[0] if row else None

    return find


FAULTS = {
    # A server that accepts and never answers, from the start.
    "mariadb-silent-build-default-pushdown": Fault(("build", "--select", "plain"), "mariadb", "plain", Reach.SILENT,
                                                   default="out"),
    "mariadb-silent-build-target-pushdown": Fault(("build",), "mariadb", "on_out", Reach.SILENT),
    "mariadb-silent-build-direct": Fault(("build",), "mariadb", "direct", Reach.SILENT),
    "mariadb-silent-build-crucible": Fault(("build",), "mariadb", "crucible", Reach.SILENT),
    "mariadb-silent-seed": Fault(("seed", "--target", "out"), "mariadb", "plain", Reach.SILENT),
    "mariadb-silent-retract": Fault(("retract",), "mariadb", "on_out", Reach.SILENT, shown="cannot connect to output 'out' (127.0.0.1:{port}): the server did not answer within 4 s]  (out)"),
    "postgres-silent-source-crucible": Fault(("build",), "postgres", "from_pg", Reach.SILENT),
    # Silent mid-run.
    "postgres-target-backend-stopped-during-copy": Fault(
        ("build",), "postgres", "direct", strike=Strike(_pg_backend("COPY"), Act.STOP), kept_table="direct"),
    "mariadb-target-path-stops-forwarding-during-load": Fault(
        ("build",), "mariadb", "direct", Reach.PROXY, strike=Strike(_mariadb_busy("INSERT"), Act.PAUSE), kept_table="direct",
        shown="ERROR model direct"),
    "mariadb-path-stops-forwarding-during-pushdown": Fault(
        ("build",), "mariadb", "slow_ctas", Reach.PROXY, strike=Strike(_mariadb_busy("sleep(4)"), Act.PAUSE),
        kept_table="slow_ctas",
        shown="lost the connection to output 'out' (127.0.0.1:{port}): Lost connection to MySQL server during query"
              " (timed out)"),
    "postgres-source-path-stops-forwarding-crucible": Fault(
        ("build",), "postgres", "from_pg", Reach.NAMESPACE, strike=Strike(_pg_backend("SELECT"), Act.CUT),
        kept_table="from_pg", kept_on="dev", shown="Connection error: the server at 127.0.0.1:{port}",
        bound=90.0),  # Sling's keepalive probes start after 15 s idle
    "postgres-path-stops-forwarding-during-pushdown": Fault(
        ("build",), "postgres", "slow_pg_ctas", Reach.NAMESPACE, strike=Strike(_pg_backend("CREATE"), Act.CUT),
        kept_table="slow_pg_ctas", shown="ERROR model slow_pg_ctas"),
}


def _write_project(root: Path, fault: Fault, out: dict) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "kiln_project.yml").write_text("name: faults\nprofile: faults\n")
    outputs = {
        "dev": {"type": "duckdb", "path": str(root / "dev.duckdb"), "schema": "main"},
        "lake": {"type": "duckdb", "path": str(root / "lake.duckdb"), "schema": "main"},
        "side": {"type": "sqlite", "path": str(root / "side.db"), "schema": "main"},
        "out": {key: value for key, value in out.items() if not key.startswith("_test_")},
    }
    default = fault.default
    (root / "profiles.yml").write_text(json.dumps({"faults": {"target": default, "outputs": outputs}}))
    sources = [{"name": "lake", "connection": "lake", "tables": [{"name": "big"}]},
               {"name": "side", "connection": "side", "tables": [{"name": "small"}]}]
    if fault.engine == "postgres":
        sources.append({"name": "pgs", "connection": "out", "schema": "public", "tables": [{"name": "t"}]})
    (root / "models" / "sources.yml").write_text(json.dumps({"sources": sources}))
    (root / "models" / f"{fault.model}.sql").write_text(MODELS[fault.model].replace("OUT", "out"))
    (root / "seeds" / "numbers.csv").write_text("x\n1\n")
    with duckdb.connect(str(root / "lake.duckdb")) as con:
        con.execute(f"CREATE TABLE big AS SELECT range AS k, 'label ' || range || repeat('x', 60) AS label"
                    f" FROM range({BIG_ROWS})")
    import sqlite3

    side = sqlite3.connect(root / "side.db")
    side.execute("CREATE TABLE small AS SELECT 1 AS k")
    side.commit()
    side.close()


@pytest.fixture
def private_database(request):
    """A fresh database on the row's private server: (engine) -> name."""
    made = []

    def make(server) -> str:
        name = f"faults_{len(made)}_{os.getpid()}_{time.monotonic_ns() % 10**8}"
        if server.type == "postgres":
            test = {"_test_host": server.socket_dir or "127.0.0.1", "_test_port": server.port}
            with _pg(test, "postgres") as con:
                con.execute(f'CREATE DATABASE "{name}"')
            with _pg(test, name) as con:
                # `t` answers after `knob.pause` seconds: none on a first build, long on the faulty one.
                con.execute("CREATE TABLE knob AS SELECT 0.0::float AS pause")
                con.execute("CREATE VIEW t AS SELECT 1 AS k FROM knob, LATERAL (SELECT pg_sleep(knob.pause)) AS z")
        else:
            con = pymysql.connect(host="127.0.0.1", port=server.port, user="root", password="", autocommit=True)
            with con.cursor() as cur:
                cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
            con.close()
        made.append(name)
        return name

    return make


def _wend(root: Path, tmp: Path, enter: list[str], *args: str) -> subprocess.Popen:
    return subprocess.Popen(
        [*enter, sys.executable, "-m", "wend.cli", *args, "--project-dir", str(root), "--profiles-dir", str(root)],
        env={**os.environ, "TMPDIR": str(tmp)}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def _rows(fault: Fault, root: Path, out: dict, table: str) -> int:
    if fault.kept_on == "dev":
        with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
            return con.execute(f'SELECT count(*) FROM main."{table}"').fetchone()[0]
    if out["type"] == "postgres":
        with _pg(out) as con:
            return con.execute(f'SELECT count(*) FROM public."{table}"').fetchone()[0]
    con = pymysql.connect(host="127.0.0.1", port=out["_test_port"], user="root", password="", database=out["database"])
    try:
        with con.cursor() as cur:
            cur.execute(f"SELECT count(*) FROM `{table}`")
            return cur.fetchone()[0]
    finally:
        con.close()


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_fault_ends_the_command_within_its_bound(fault, tmp_path, request, private_database):
    silent = proxy = namespace = server = None
    if fault.reach is Reach.SILENT:
        silent = SilentServer()
        port, test_host, database = silent.port, "127.0.0.1", "none"
    else:
        if fault.reach is Reach.NAMESPACE:
            namespace, server = request.getfixturevalue("namespaced_postgres")
        else:
            server = request.getfixturevalue(f"private_{fault.engine}")
        database = private_database(server)
        test_host = server.socket_dir or "127.0.0.1"
        if fault.reach is Reach.PROXY:
            proxy = PausableProxy(server.port)
            port = proxy.port
        else:
            port = server.port
    out = {"type": fault.engine, "host": "127.0.0.1", "port": port, "user": "postgres" if fault.engine == "postgres"
           else "root", "password": "", **PROFILE_TIMEOUTS[fault.engine], **fault.extra,
           "_test_host": test_host, "_test_port": server.port if server else port}
    if fault.engine == "postgres":
        out.update(dbname=database, schema="public")
    else:
        out.update(database=database, schema=database)
    root, tmp = tmp_path / "project", tmp_path / "tmp"
    tmp.mkdir()
    _write_project(root, fault, out)
    enter = namespace.enter if namespace else []
    try:
        kept = None
        if fault.kept_table:
            first = _wend(root, tmp, enter, *fault.command)
            stdout, stderr = first.communicate(timeout=180)
            assert first.returncode == 0, stdout + stderr
            kept = _rows(fault, root, out, fault.kept_table)
            if fault.engine == "postgres":
                with _pg(out) as con:
                    con.execute("UPDATE knob SET pause = 30")
        started = time.monotonic()
        command = _wend(root, tmp, enter, *fault.command)
        with contextlib.ExitStack() as undo:
            # Undone in reverse order: the fault first, then the command, if still running, killed.
            undo.callback(lambda: command.poll() is None and (command.kill(), command.wait()))
            if fault.strike:
                deadline = time.monotonic() + 60
                while (target := fault.strike.when(out)) is None:
                    assert command.poll() is None and time.monotonic() < deadline, "the fault's moment was not seen"
                    time.sleep(0.05)
                if fault.strike.act is Act.STOP:
                    undo.enter_context(stopped(target))
                elif fault.strike.act is Act.CUT:
                    namespace.cut()
                    undo.callback(namespace.mend)
                else:
                    proxy.pause()
                    undo.callback(proxy.resume)
                # The bound is the time to notice the fault: the work before it takes what the
                # machine's load makes it take.
                started = time.monotonic()
            stdout, stderr = command.communicate(timeout=fault.bound)
            elapsed = time.monotonic() - started
        assert command.returncode != 0, stdout + stderr
        assert elapsed < fault.bound
        lines = [line for line in (stdout + stderr).splitlines() if "ERROR" in line or "error:" in line]
        assert len(lines) == 1 and "Traceback" not in stdout + stderr, stdout + stderr
        assert fault.shown.format(port=port) in lines[0], lines[0]
        if kept is not None:
            assert _rows(fault, root, out, fault.kept_table) == kept
        assert running_pids(str(tmp)) == [] and list(tmp.iterdir()) == []
    finally:
        if silent:
            silent.close()
        if proxy:
            proxy.close()


def test_a_long_quiet_query_outlives_every_time_out(tmp_path, private_postgres, private_database):
    """The source answers after longer than each time-out of the profile: keepalives are answered,
    nothing waits unacknowledged, so wend's connections and Sling's see it through."""
    fault = Fault(("build",), "postgres", "from_pg", kept_on="dev")
    database = private_database(private_postgres)
    out = {"type": "postgres", "host": "127.0.0.1", "port": private_postgres.port, "user": "postgres",
           "password": "", "dbname": database, "schema": "public", **PROFILE_TIMEOUTS["postgres"],
           "_test_host": private_postgres.socket_dir, "_test_port": private_postgres.port}
    root, tmp = tmp_path / "project", tmp_path / "tmp"
    tmp.mkdir()
    _write_project(root, fault, out)
    with _pg(out) as con:
        con.execute("UPDATE knob SET pause = 6")
    command = _wend(root, tmp, [], "build")
    stdout, stderr = command.communicate(timeout=120)
    assert command.returncode == 0, stdout + stderr
    assert _rows(fault, root, out, "from_pg") == 1


# A model reaching a server that accepts and never answers: the model's own line ends it after one
# start-up of `connect_timeout`, whichever connection of the run tries first.
SILENT_ROUTES = {
    "pushdown-on-it": ("{{ config(target='out') }} select 1 as x", False),
    "direct-from-it": ("select k from {{ source('far', 't') }}", True),
    "crucible-from-it": ("select t.k from {{ source('far', 't') }} t join {{ source('lake', 'small') }} s on s.k = t.k",
                         True),
}
CONNECT_TIMEOUT = 3


@pytest.mark.parametrize("engine", ["postgres", "mariadb"])
@pytest.mark.parametrize("sql, from_it", SILENT_ROUTES.values(), ids=SILENT_ROUTES.keys())
def test_connect_timeout_bounds_a_models_start_up_once(tmp_path, engine, sql, from_it):
    silent = SilentServer()
    try:
        root = tmp_path / "project"
        (root / "models").mkdir(parents=True)
        (root / "kiln_project.yml").write_text("name: silent\nprofile: silent\n")
        out = {"type": engine, "host": "127.0.0.1", "port": silent.port, "user": "u", "password": "",
               "connect_timeout": CONNECT_TIMEOUT, "schema": "d", **({"dbname": "d"} if engine == "postgres"
                                                                       else {"database": "d"})}
        outputs = {"out": out, "dev": {"type": "duckdb", "path": str(root / "dev.duckdb")},
                   "lake": {"type": "duckdb", "path": str(root / "lake.duckdb")}}
        (root / "profiles.yml").write_text(json.dumps({"silent": {"target": "dev", "outputs": outputs}}))
        (root / "models" / "sources.yml").write_text(json.dumps({"sources": [
            {"name": "far", "connection": "out", "schema": "d", "tables": [{"name": "t"}]},
            {"name": "lake", "connection": "lake", "tables": [{"name": "small"}]}]}))
        (root / "models" / "m.sql").write_text(sql)
        with duckdb.connect(str(root / "lake.duckdb")) as con:
            con.execute("CREATE TABLE small AS SELECT 1 AS k")
        done = subprocess.run([sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root),
                               "--profiles-dir", str(root)], capture_output=True, text=True, timeout=120)
    finally:
        silent.close()
    lines = [line for line in (done.stdout + done.stderr).splitlines() if "ERROR" in line]
    assert done.returncode == 1 and len(lines) == 1, done.stdout + done.stderr
    assert f"cannot connect to output 'out' (127.0.0.1:{silent.port}): the server did not answer within" \
           f" {CONNECT_TIMEOUT} s" in lines[0], lines[0]
    # The model's own time, as its line gives it: one start-up, not one per connection it makes.
    seconds = float(lines[0].split("[", 1)[1].split("s]", 1)[0])
    assert CONNECT_TIMEOUT * 0.9 < seconds < CONNECT_TIMEOUT * 1.5, lines[0]


def test_the_addresses_of_a_host_share_one_connect_timeout(monkeypatch):
    """A host whose every address accepts and never answers: psycopg alone gives each a whole time-out."""
    import socket

    from wend import connections
    from wend.connection_failures import ConnectionFailed

    first = socket.create_server(("127.0.0.1", 0), backlog=16)
    port = first.getsockname()[1]
    second = socket.create_server(("127.0.0.2", port), backlog=16)
    monkeypatch.setattr(connections, "_addresses", lambda host, port: ["127.0.0.1", "127.0.0.2"])
    started = time.monotonic()
    try:
        with pytest.raises(ConnectionFailed, match=f"did not answer within {CONNECT_TIMEOUT} s"):
            connections.connect("postgres", {"type": "postgres", "host": "db.example", "port": port, "user": "u",
                                             "dbname": "d", "connect_timeout": CONNECT_TIMEOUT})
    finally:
        first.close()
        second.close()
    assert time.monotonic() - started < CONNECT_TIMEOUT * 1.5
