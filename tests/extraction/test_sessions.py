"""An interrupted run ends its own queries on its servers: SIGTERM or SIGINT while a slow source
query runs, in wend's own session (the direct path's probe) or in Sling's (the crucible's
extraction), and the server's session is gone within seconds, on PostgreSQL and on MariaDB."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import duckdb
import psycopg
import pymysql
import pytest

SLOW_SECONDS = 60
MODELS = {
    # The direct path asks the source whether the query has rows, in wend's own session.
    "wend": "select k from {{ source('remote', 'slow') }}",
    # The crucible extracts the source through Sling.
    "sling": "select s.k from {{ source('remote', 'slow') }} s join {{ source('crm', 'a') }} a on a.k = s.k",
}


@pytest.fixture
def remote(request, postgres_db, mariadb_db):
    """(output config, running(): the slow query's sessions on the server) on a schema or
    database of the test's own."""
    name = f"slow_{uuid.uuid4().hex[:8]}"
    if request.param == "postgres":
        address = dict(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                       dbname=postgres_db.database, autocommit=True)
        with psycopg.connect(**address) as con:
            con.execute(f"CREATE SCHEMA {name}")
            con.execute(f"CREATE VIEW {name}.slow AS SELECT 1 AS k, pg_sleep({SLOW_SECONDS})::text AS s")

        def running() -> list[tuple]:
            with psycopg.connect(**address) as con:
                return con.execute("SELECT pid, application_name FROM pg_stat_activity"
                                   " WHERE datname = %s AND wait_event = 'PgSleep'", [postgres_db.database]).fetchall()

        yield postgres_db.output(schema=name), running
        with psycopg.connect(**address) as con:
            con.execute(f"DROP SCHEMA {name} CASCADE")
        return
    address = dict(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="", autocommit=True)
    con = pymysql.connect(**address)
    with con.cursor() as cur:
        cur.execute(f"CREATE DATABASE {name}")
        cur.execute(f"CREATE VIEW {name}.slow AS SELECT 1 AS k, SLEEP({SLOW_SECONDS}) AS s")

    def running() -> list[tuple]:
        with con.cursor() as cur:
            cur.execute("SELECT ID, INFO FROM information_schema.PROCESSLIST"
                        " WHERE DB = %s AND COMMAND = 'Query' AND ID <> CONNECTION_ID()", [name])
            return [tuple(row) for row in cur.fetchall()]

    yield mariadb_db.output(database=name, schema=name), running
    with con.cursor() as cur:
        cur.execute(f"DROP DATABASE {name}")
    con.close()


def _project(root, remote_output: dict, model: str):
    (root / "models").mkdir(parents=True)
    (root / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    (root / "models" / "m.sql").write_text(model)
    (root / "models" / "sources.yml").write_text(textwrap.dedent(f"""\
        sources:
          - {{name: remote, connection: remote, schema: {remote_output['schema']}, tables: [{{name: slow}}]}}
          - {{name: crm, connection: crm, tables: [{{name: a}}]}}
        """))
    remote_text = ", ".join(f"{key}: '{value}'" for key, value in remote_output.items())
    (root / "profiles.yml").write_text(textwrap.dedent(f"""\
        p:
          target: dev
          outputs:
            dev: {{type: duckdb, path: "{root / 'dev.duckdb'}", schema: main}}
            crm: {{type: duckdb, path: "{root / 'crm.duckdb'}", schema: main}}
            remote: {{{remote_text}}}
        """))
    with duckdb.connect(str(root / "crm.duckdb")) as con:
        con.execute("CREATE TABLE a AS SELECT 1 AS k")


@pytest.mark.parametrize("remote", ["postgres", "mariadb"], indirect=True)
@pytest.mark.parametrize("who, sent", [("wend", signal.SIGTERM), ("sling", signal.SIGTERM), ("sling", signal.SIGINT)],
                         ids=["wend-sigterm", "sling-sigterm", "sling-sigint"])
def test_an_interrupted_run_ends_its_query_on_the_source(tmp_path, remote, who, sent):
    output, running = remote
    _project(tmp_path / "p", output, MODELS[who])
    build = subprocess.Popen(
        [sys.executable, "-m", "wend.cli", "build", "--project-dir", str(tmp_path / "p"),
         "--profiles-dir", str(tmp_path / "p")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        deadline = time.monotonic() + 60
        while not running():
            assert build.poll() is None and time.monotonic() < deadline, build.communicate()
            time.sleep(0.1)
        if output["type"] == "postgres":
            assert all(name.startswith(f"wend-{build.pid}-") for _, name in running())
        build.send_signal(sent)
        out, err = build.communicate(timeout=30)
        ended = time.monotonic() + 15
        while running() and time.monotonic() < ended:
            time.sleep(0.1)
        assert running() == []
    finally:
        if build.poll() is None:
            build.kill()
            build.communicate()
    assert build.returncode == 128 + sent, (out, err)
    assert err == {signal.SIGTERM: "wend: terminated\n", signal.SIGINT: "wend: interrupted\n"}[sent]


def test_a_session_of_another_machine_on_the_same_port_and_user_is_not_ended():
    """MariaDB knows the run's sessions by client port and user: a session from another address
    that happens to have one of those ports stays."""
    from wend.extraction import sessions

    user = f"wend_s_{uuid.uuid4().hex[:8]}"
    admin = pymysql.connect(host="127.0.0.1", port=3306, user="root", password="", autocommit=True)
    try:
        with admin.cursor() as cur:
            cur.execute(f"CREATE USER '{user}'@'%'")
        here = pymysql.connect(host="127.0.0.1", port=3306, user=user, password="")
        away = pymysql.connect(host="127.0.0.1", port=3306, user=user, password="", bind_address="127.0.0.2")
        ending = pymysql.connect(host="127.0.0.1", port=3306, user=user, password="")
        try:
            ports = [here._sock.getsockname()[1], away._sock.getsockname()[1]]
            assert sessions._end_mysql(ending, ports) == 1
            with away.cursor() as cur:
                cur.execute("SELECT 1")
            with pytest.raises(pymysql.err.OperationalError):
                with here.cursor() as cur:
                    cur.execute("SELECT 1")
        finally:
            for con in (here, away, ending):
                try:
                    con.close()
                except Exception:
                    pass
    finally:
        with admin.cursor() as cur:
            cur.execute(f"DROP USER IF EXISTS '{user}'@'%'")
        admin.close()
