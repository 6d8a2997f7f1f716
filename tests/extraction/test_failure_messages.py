"""Failures produced for real, each ending in one line that names what the user knows (the model's
inputs, the table, the views, the server, the setting) and holds no helper name or statement.

Anything that stops or crashes a server, or changes its settings, uses a private instance."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import duckdb
import psycopg
import pymysql
import pytest

from faults_support import private_mariadb, private_postgres
from wend.extraction.ferry import Ferry
from wend.extraction.sling_errors import clean_sling_error, cut_statements
from wend.tasks import target_ddl


def _one_line(message: str) -> str:
    assert "\n" not in message and len(message) < 400, message
    assert "__wend" not in message, message
    return message


def _failure(call) -> str:
    with pytest.raises(RuntimeError) as raised:
        call()
    return _one_line(str(raised.value))


# --- a crucible model's SQL error names its inputs as the model wrote them -------------------

def test_a_crucible_syntax_error_names_the_source_not_its_cached_copy(tmp_path):
    root = tmp_path / "project"
    (root / "models").mkdir(parents=True)
    (root / "kiln_project.yml").write_text("name: msgs\nprofile: msgs\n")
    outputs = {
        "dev": {"type": "duckdb", "path": str(root / "dev.duckdb"), "schema": "main"},
        "lake": {"type": "duckdb", "path": str(root / "lake.duckdb"), "schema": "main"},
        "side": {"type": "duckdb", "path": str(root / "side.duckdb"), "schema": "main"},
    }
    (root / "profiles.yml").write_text(json.dumps({"msgs": {"target": "dev", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(json.dumps({"sources": [
        {"name": "shop", "connection": "lake", "tables": [{"name": "orders"}]},
        {"name": "side", "connection": "side", "tables": [{"name": "small"}]},
    ]}))
    (root / "models" / "joined.sql").write_text(
        "select id fromm {{ source('shop', 'orders') }} join {{ source('side', 'small') }} s on s.k = id\n")
    for name, table in (("lake", "orders"), ("side", "small")):
        with duckdb.connect(str(root / f"{name}.duckdb")) as con:
            con.execute(f"CREATE TABLE {table} AS SELECT 1 AS id, 1 AS k")
    done = subprocess.run([sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root),
                           "--profiles-dir", str(root)], capture_output=True, text=True, timeout=120)
    lines = [line for line in (done.stdout + done.stderr).splitlines() if "ERROR" in line]
    assert done.returncode == 1 and len(lines) == 1, done.stdout + done.stderr
    assert lines[0].endswith("""Parser Error: syntax error at or near "source('shop', 'orders')\"""")
    assert "shop__orders" not in done.stdout + done.stderr


# --- a refused drop names the views over the table --------------------------------------------

@pytest.fixture
def viewed_table(pg_connect):
    """A PostgreSQL table with two views over it: (schema, name)."""
    con = pg_connect()
    name = f"viewed_{uuid.uuid4().hex[:8]}"
    con.execute(f"CREATE TABLE public.{name} AS SELECT 1 AS a")
    con.execute(f"CREATE VIEW public.{name}_v AS SELECT a FROM public.{name}")
    con.execute(f"CREATE VIEW public.{name}_w AS SELECT a + 1 AS b FROM public.{name}")
    yield "public", name
    con.execute(f"DROP TABLE IF EXISTS public.{name} CASCADE")


def _rebuilt(postgres_db, schema, name):
    conn = psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                           dbname=postgres_db.database)
    try:
        # Other columns: the table cannot be refilled in place under its views.
        target_ddl.rebuild(conn, "postgres", schema, name.upper(), "SELECT 2 AS a, 'x' AS b", "TABLE")
    finally:
        conn.close()


def _sling_loaded(postgres_db, schema, name, tmp_path):
    path = str(tmp_path / "result.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE result AS SELECT 2 AS a, 'x' AS b")
    Ferry().load_from_duckdb(path, postgres_db.output(), "SELECT * FROM result", f"{schema}.{name}")


@pytest.mark.parametrize("drop", [_rebuilt, _sling_loaded], ids=["pushdown-rebuild", "sling-full-refresh"])
def test_a_refused_drop_names_the_views_over_the_table(drop, postgres_db, viewed_table, pg_connect, tmp_path):
    schema, name = viewed_table
    args = (postgres_db, schema, name, tmp_path) if drop is _sling_loaded else (postgres_db, schema, name)
    message = _failure(lambda: drop(*args))
    views = f"{schema}.{name}_v"
    expected = f"because views {views}, {schema}.{name}_w depend on it"
    assert message.endswith(expected), message
    assert pg_connect().execute(f"SELECT a FROM {schema}.{name}").fetchall() == [(1,)]


# --- MariaDB: a table of another character set, the packet limit, a server killed mid-load ----

@pytest.fixture
def latin1_table(mariadb_connect, mariadb_db):
    con = mariadb_connect()
    name = f"latin_{uuid.uuid4().hex[:8]}"
    with con.cursor() as cur:
        cur.execute(f"CREATE TABLE {name} (id int, name longtext) CHARACTER SET latin1")
    return name


def test_a_charset_refusal_names_the_table_and_quotes_no_statement(postgres_db, pg_connect, mariadb_db, latin1_table):
    relation = f"names_{uuid.uuid4().hex[:8]}"
    pg_connect().execute(f"CREATE TABLE public.{relation} AS SELECT 1 AS id, 'Michał 🎉' AS name")
    message = _failure(lambda: Ferry().extract_to_target(
        postgres_db.output(), mariadb_db.output(), f"SELECT id, name FROM public.{relation}",
        f"{mariadb_db.database}.{latin1_table}", mode="incremental", primary_key=["id"]))
    table = f"`{mariadb_db.database}`.`{latin1_table}`"
    assert message.startswith(f"Error executing: insert into {table}: Error 1366 (22007): Incorrect string value"), message
    assert message.endswith(f"for column {table}.`name` at row 1") and "select" not in message


def _private_database_with(private_mariadb, setting: str, value: int, prefix: str):
    """A database on the private MariaDB with one global setting changed for the test: (its
    output config, an admin connection), the setting put back after."""
    con = pymysql.connect(host="127.0.0.1", port=private_mariadb.port, user="root", autocommit=True)
    name = f"{prefix}_{uuid.uuid4().hex[:8]}"
    with con.cursor() as cur:
        cur.execute(f"SELECT @@global.{setting}")
        [(before,)] = cur.fetchall()
        cur.execute(f"CREATE DATABASE {name} CHARACTER SET utf8mb4")
        cur.execute(f"SET GLOBAL {setting} = {int(value)}")
    try:
        yield private_mariadb.output(name), con
    finally:
        with con.cursor() as cur:
            cur.execute(f"SET GLOBAL {setting} = {int(before)}")
            cur.execute(f"DROP DATABASE {name}")
        con.close()


@pytest.fixture
def small_packets(private_mariadb):
    """A database on the private MariaDB whose max_allowed_packet is 1 MiB, for the test."""
    yield from _private_database_with(private_mariadb, "max_allowed_packet", 1048576, "packets")


def test_rows_past_the_packet_limit_name_max_allowed_packet(small_packets, tmp_path):
    target, con = small_packets
    path = str(tmp_path / "wide.duckdb")
    with duckdb.connect(path) as duck:
        duck.execute("CREATE TABLE many AS SELECT range AS id, repeat('y', 300000) AS label FROM range(12)")
        duck.execute("CREATE TABLE huge AS SELECT 1 AS id, repeat('z', 3000000) AS label")
    database = target["database"]
    # Rows that fit one by one are sent in statements within the limit.
    Ferry().load_from_duckdb(path, target, "SELECT * FROM many", f"{database}.many")
    with con.cursor() as cur:
        cur.execute(f"SELECT count(*), sum(length(label)) FROM {database}.many")
        assert cur.fetchall() == ((12, 3600000),)
    message = _failure(lambda: Ferry().load_from_duckdb(path, target, "SELECT * FROM huge", f"{database}.huge"))
    assert "max_allowed_packet" in message and "connection reset" not in message, message


def _when_busy(find, act):
    """Runs `act` in a thread once `find` sees the work on the server; the thread."""
    def watch():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(Exception):
                if find():
                    act()
                    return
            time.sleep(0.05)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


@pytest.mark.serial
def test_a_mariadb_server_killed_mid_load_gives_one_short_line_naming_it(tmp_path):
    path = str(tmp_path / "big.duckdb")
    with duckdb.connect(path) as duck:
        duck.execute("CREATE TABLE big AS SELECT range AS id, repeat('x', 200) AS label FROM range(300000)")
    with private_mariadb() as server:
        con = pymysql.connect(host="127.0.0.1", port=server.port, user="root", autocommit=True)
        with con.cursor() as cur:
            cur.execute("CREATE DATABASE f CHARACTER SET utf8mb4")

        def inserting():
            with con.cursor() as cur:
                cur.execute("SELECT 1 FROM information_schema.processlist WHERE info LIKE 'INSERT%'")
                return bool(cur.fetchall())

        killer = _when_busy(inserting, lambda: os.kill(server.process.pid, signal.SIGKILL))
        message = _failure(lambda: Ferry().load_from_duckdb(path, server.output("f"), "SELECT * FROM big", "f.big",
                                                            mode="incremental", primary_key=["id"]))
        killer.join()
    assert message.endswith(f"(the target server at 127.0.0.1:{server.port} is not answering)"), message
    # A statement the driver quotes is cut to its head: no rows' values, whatever the wording.
    assert "VALUES" not in message.upper() and "xxxx" not in message and len(message) < 300, message


def test_a_killed_target_connection_names_the_target_alone(postgres_db, pg_connect, mariadb_db, mariadb_connect):
    """The MariaDB server still answers; only the target's connection of the run is ended."""
    relation = f"big_{uuid.uuid4().hex[:8]}"
    pg_connect().execute(f"CREATE TABLE public.{relation} AS SELECT g AS id, repeat('x', 200) AS label"
                         " FROM generate_series(1, 300000) g")
    con = mariadb_connect()

    def kill_inserts():
        with con.cursor() as cur:
            cur.execute("SELECT id FROM information_schema.processlist WHERE db = %s AND info LIKE 'INSERT%%'",
                        (mariadb_db.database,))
            found = cur.fetchall()
            for (session,) in found:
                cur.execute(f"KILL CONNECTION {int(session)}")
            return bool(found)

    killer = _when_busy(kill_inserts, lambda: None)
    message = _failure(lambda: Ferry().extract_to_target(
        postgres_db.output(), mariadb_db.output(), f"SELECT * FROM public.{relation}",
        f"{mariadb_db.database}.{relation}"))
    killer.join()
    assert message.endswith(f"(the connection to the target server at 127.0.0.1:{mariadb_db.port} was lost)"), message
    assert "source" not in message


@pytest.fixture
def read_only_pg(postgres_db):
    """A PostgreSQL database of the test's own whose transactions are read-only, holding one table."""
    name = f"wend_ro_{uuid.uuid4().hex[:8]}"
    admin = psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user, dbname="postgres",
                            autocommit=True)
    admin.execute(f'CREATE DATABASE "{name}"')
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user, dbname=name,
                         autocommit=True) as con:
        con.execute("CREATE TABLE public.l_inc_pg AS SELECT 1 AS id")
    admin.execute(f'ALTER DATABASE "{name}" SET default_transaction_read_only = on')
    try:
        yield postgres_db.output(dbname=name, database=name)
    finally:
        admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


@pytest.mark.parametrize("mode, keys", [("full-refresh", {}), ("incremental", {"primary_key": ["id"]})],
                         ids=["full-refresh", "incremental"])
def test_a_refused_helper_statement_names_the_table_not_the_statement(read_only_pg, tmp_path, mode, keys):
    path = str(tmp_path / "result.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE result AS SELECT 2 AS id")
    message = _failure(lambda: Ferry().load_from_duckdb(
        path, read_only_pg, "SELECT * FROM result", "public.l_inc_pg", mode=mode, **keys))
    assert message == ('could not write table "public"."l_inc_pg":'
                       " pq: cannot execute DROP TABLE in a read-only transaction")


# --- PostgreSQL: a source server that crashes mid-read, a refused login -------------------------

@pytest.mark.serial
def test_a_postgres_source_crash_names_the_server(tmp_path):
    with private_postgres() as server:
        con = psycopg.connect(host=server.socket_dir, port=server.port, user="postgres", dbname="postgres",
                              autocommit=True)
        con.execute("CREATE TABLE big AS SELECT g AS id, repeat('x', 200) AS label FROM generate_series(1, 2000000) g")

        def reading():
            # Running a while: a short probe of the columns before the read proper must not set it off.
            return con.execute("SELECT 1 FROM pg_stat_activity WHERE query ILIKE 'select%from big%'"
                               " AND state = 'active' AND now() - query_start > interval '1 second'"
                               " AND pid <> pg_backend_pid()").fetchall()

        killer = _when_busy(reading, lambda: os.kill(server.process.pid, signal.SIGKILL))
        message = _failure(lambda: Ferry().extract_to_duckdb(
            server.output("postgres"), str(tmp_path / "copy.duckdb"), "SELECT * FROM big", "big"))
        killer.join()
        con.close()
    assert message.endswith(f"(the source server at 127.0.0.1:{server.port} is not answering)"), message


def test_a_refused_login_gets_no_sslmode_advice(postgres_db, tmp_path):
    path = str(tmp_path / "result.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE result AS SELECT 1 AS a")
    role = f"nobody_{uuid.uuid4().hex[:8]}"
    message = _failure(lambda: Ferry().load_from_duckdb(
        path, postgres_db.output(user=role, password="pw"), "SELECT * FROM result", "public.nowhere"))
    assert message == f'could not connect to database: pq: role "{role}" does not exist'


# --- connections: the output's name, its server and the server's words ---------------------------

PLANTED = "planted-Secret-42"
ROLE = f"nobody_{uuid.uuid4().hex[:8]}"
# id: (engine, changes to the output, the server's words the line holds; FREE and DB_ stand in)
CONNECTION_FAILURES = {
    "mariadb-access-denied": ("mariadb", {"user": ROLE, "password": PLANTED},
                              f"Access denied for user '{ROLE}'@'127.0.0.1'"),
    "mariadb-refused-port": ("mariadb", {"port": "FREE"}, "connection refused"),
    "mariadb-unknown-database": ("mariadb", {"database": "DB_none", "schema": "DB_none"},
                                 "Unknown database 'DB_none'"),
    "postgres-unknown-database": ("postgres", {"dbname": "DB_none", "password": PLANTED},
                                  'database "DB_none" does not exist'),
    "postgres-refused-port": ("postgres", {"port": "FREE"}, "connection refused"),
}
# How the failing output is reached: the model's target (wend's own connection), a source that
# Sling copies directly, or the target that retract drops the model from.
ROUTES = {
    "target": ("build", "wh", "select 1 as x"),
    "sling-source": ("build", "dev", "select * from {{ source('far', 't') }}"),
    "retract": ("retract", "wh", "select 1 as x"),
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("engine, changes, words", CONNECTION_FAILURES.values(), ids=CONNECTION_FAILURES.keys())
def test_a_connection_failure_is_one_line_naming_the_output_and_server(tmp_path, capsys, request, engine, changes,
                                                                       words, route):
    from faults_support import free_port
    from wend import cli

    db = request.getfixturevalue(f"{engine}_db")
    port = free_port()
    changes = {key: port if value == "FREE" else value.replace("DB_", f"{db.database}_")
               for key, value in changes.items()}
    words = words.replace("DB_", f"{db.database}_")
    config = db.output(**changes)
    command, default, model = ROUTES[route]
    root = tmp_path / "project"
    (root / "models").mkdir(parents=True)
    (root / "kiln_project.yml").write_text("name: conn\nprofile: conn\n")
    outputs = {"wh": config, "dev": {"type": "duckdb", "path": str(root / "dev.duckdb"), "schema": "main"}}
    (root / "profiles.yml").write_text(json.dumps({"conn": {"target": default, "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(json.dumps(
        {"sources": [{"name": "far", "connection": "wh", "tables": [{"name": "t"}]}]}))
    (root / "models" / "m.sql").write_text(model)
    assert cli.main([command, "--project-dir", str(root), "--profiles-dir", str(root)]) == 1
    captured = capsys.readouterr()
    out = captured.out
    lines = [line for line in out.splitlines() if "ERROR" in line]
    assert len(lines) == 1, out
    assert f"cannot connect to output 'wh' ({db.host}:{config['port']}): " in lines[0], lines[0]
    assert PLANTED not in captured.err
    assert words.lower() in lines[0].lower(), lines[0]
    assert PLANTED not in out


# --- the text rules, on Sling's own wording -------------------------------------------------------

VALUES = ", ".join(f"({i}, 'row data {i}')" for i in range(400))
ERROR_TEXTS = {
    "multi-row-insert": (
        f"fatal:\n~ insertBatch\nError executing: INSERT INTO `db`.`t` (`id`, `v`) VALUES {VALUES}:"
        " Error 1317 (70100): Query execution was interrupted\nSling command failed",
        "Error executing: INSERT INTO `db`.`t`: Error 1317 (70100): Query execution was interrupted",
    ),
    "nested-headings-over-the-cause": (
        "fatal:\n~ error parsing records\n~ could not COPY into table \"public\".\"t\"\n"
        "pq: canceling statement due to statement timeout\nSling command failed",
        "error parsing records: pq: canceling statement due to statement timeout",
    ),
    "statement-over-lines": (
        "fatal:\n~ Error executing: insert into `db`.`t`\n(`id`)\nselect `id` from `db`.`t__wend_tmp` src\n"
        "Error 1366 (22007): Incorrect string value\nSling command failed",
        "Error executing: insert into `db`.`t`: Error 1366 (22007): Incorrect string value",
    ),
    "prepared-insert-then-cause": (
        "fatal:\n~ could not prepare Tx: insert into t values " + "(?, ?)," * 200 + "\ninvalid connection",
        "could not prepare Tx: insert into t: invalid connection",
    ),
    "insert-cut-without-cause": (
        f"fatal:\n~ Error executing: INSERT INTO `db`.`t` (`id`, `v`) VALUES {VALUES}\nSling command failed",
        "Error executing: INSERT INTO `db`.`t` ...",
    ),
    "ssl-hint-kept-for-ssl": (
        "fatal:\n~ could not connect to database(try adding `sslmode=require` or `sslmode=disable`)\n"
        "pq: SSL is not enabled on the server",
        "could not connect to database(try adding `sslmode=require` or `sslmode=disable`): "
        "pq: SSL is not enabled on the server",
    ),
    "ssl-hint-dropped-for-password": (
        "fatal:\n~ could not connect to database(try adding `sslmode=require` or `sslmode=disable`)\n"
        'pq: password authentication failed for user "u"',
        'could not connect to database: pq: password authentication failed for user "u"',
    ),
}


@pytest.mark.parametrize("text, message", ERROR_TEXTS.values(), ids=ERROR_TEXTS.keys())
def test_slings_error_text_becomes_one_short_line(text, message):
    assert clean_sling_error(cut_statements(text)) == message
    assert "row data" not in cut_statements(text)


HELPER_NAMES = {
    "staged-load": ("db.orders__wend_new", "for column `db`.`orders__wend_new__wend_tmp`.`name` at row 1",
                    "for column `db`.`orders`.`name` at row 1"),
    "seed-staging": ("raw.codes__wend_seed", "into codes__wend_seed__wend_tmp and codes__wend_seed",
                     "into codes and codes"),
    "plain-load": ("orders", "table orders__wend_tmp, not orders__wend_tmpx", "table orders, not orders__wend_tmpx"),
    "long-name-hashed": ("x" * 60, f"table {'x' * 60}__wend_tmp", f"table {'x' * 60}__wend_tmp"),
    "helper-statement": ('"public"."t"',
                         'Error executing [tx: false] drop table if exists "public"."t__wend_tmp": pq: no',
                         'could not write table "public"."t": pq: no'),
    "own-statement-kept": ("db.t", "Error executing: drop table `db`.`t`: Error 1142",
                           "Error executing: drop table `db`.`t`: Error 1142"),
}


# A lost connection's servers: (message, the sides' URL schemes, the side not answering) and the
# words added.
LOST = {
    "mysql-driver-on-target": ("insertBatch: invalid connection", {"source": "postgres", "target": "mysql"}, None,
                               "(the connection to the target server at t:3306 was lost)"),
    "pq-on-source": ("pq: terminating connection due to administrator command",
                     {"source": "postgres", "target": "mysql"}, None,
                     "(the connection to the source server at s:5432 was lost)"),
    "same-engines-untold": ("unexpected EOF", {"source": "postgres", "target": "postgres"}, None,
                            "(a connection to the source server at s:5432 or the target server at t:3306 was lost)"),
    "server-down": ("unexpected EOF", {"source": "postgres", "target": "mysql"}, "source",
                    "(the source server at s:5432 is not answering)"),
}


@pytest.mark.parametrize("message, schemes, down, added", LOST.values(), ids=LOST.keys())
def test_a_lost_connection_names_only_the_side_it_can_tell(message, schemes, down, added):
    from wend.extraction.sling_errors import naming_servers

    servers = [("source", "s:5432"), ("target", "t:3306")]
    named = naming_servers(message, servers, [server for server in servers if server[0] == down], schemes)
    assert named == f"{message} {added}"


@pytest.mark.parametrize("table, text, shown", HELPER_NAMES.values(), ids=HELPER_NAMES.keys())
def test_helper_tables_in_an_error_are_named_as_the_table(table, text, shown):
    from wend.extraction.helper_names import as_table

    assert as_table(text, table) == shown


# --- a statement of wend's own that the server refuses: its words, the output and the table ------

INCREMENTAL = ("{{ config(materialized='incremental', unique_key='id', incremental_key='id') }}"
               " select 1 as id, 'a' as v")


def _built(tmp_path, config, model=INCREMENTAL):
    """A project whose one model `inc` is built on the output 'wh' of `config`: the build's
    arguments."""
    root = tmp_path / "project"
    (root / "models").mkdir(parents=True, exist_ok=True)
    (root / "kiln_project.yml").write_text("name: refused\nprofile: refused\n")
    outputs = {"wh": config}
    (root / "profiles.yml").write_text(json.dumps({"refused": {"target": "wh", "outputs": outputs}}))
    (root / "models" / "inc.sql").write_text(model)
    return ["build", "--project-dir", str(root), "--profiles-dir", str(root)]


def _error_line(capsys) -> str:
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if "ERROR" in line]
    assert len(lines) == 1, out
    return _one_line(lines[0].split("]  ", 1)[1])


@pytest.fixture
def short_lock_waits(private_mariadb):
    """A database on the private MariaDB whose row locks are waited for 1 s, for the test."""
    yield from _private_database_with(private_mariadb, "innodb_lock_wait_timeout", 1, "locks")


def test_a_row_lock_ends_a_merge_with_the_servers_words_the_output_and_the_table(short_lock_waits, tmp_path, capsys):
    from wend import cli

    config, con = short_lock_waits
    args = _built(tmp_path, config)
    assert cli.main(args) == 0
    capsys.readouterr()
    locker = pymysql.connect(host="127.0.0.1", port=config["port"], user="root", database=config["database"])
    try:
        with locker.cursor() as cur:
            cur.execute("UPDATE inc SET v = 'b' WHERE id = 1")
            assert cli.main(args) == 1
    finally:
        locker.rollback()
        locker.close()
    assert _error_line(capsys) == (f"table {config['database']}.inc on output 'wh' (127.0.0.1:{config['port']}):"
                                   " Lock wait timeout exceeded; try restarting transaction")
    with con.cursor() as cur:
        cur.execute(f"SELECT id, v FROM {config['database']}.inc")
        assert cur.fetchall() == ((1, "a"),)


def test_a_killed_query_gives_the_servers_words_the_output_and_the_table(mariadb_db, mariadb_connect, tmp_path, capsys):
    from wend import cli

    config = mariadb_db.output()
    table = f"slow_{uuid.uuid4().hex[:8]}"
    args = _built(tmp_path, config, "select 1 as id, sleep(30) as pause")
    (tmp_path / "project" / "models" / "inc.sql").rename(tmp_path / "project" / "models" / f"{table}.sql")
    con = mariadb_connect()

    def running():
        with con.cursor() as cur:
            cur.execute("SELECT id FROM information_schema.processlist WHERE info LIKE %s AND id <> CONNECTION_ID()",
                        ("%sleep(30)%",))
            found = cur.fetchall()
            for (session,) in found:
                cur.execute(f"KILL QUERY {int(session)}")
            return bool(found)

    killer = _when_busy(running, lambda: None)
    assert cli.main(args) == 1
    killer.join()
    assert _error_line(capsys) == (f"table {mariadb_db.database}.{table} on output 'wh' (127.0.0.1:{mariadb_db.port}):"
                                   " Query execution was interrupted")


def test_a_read_only_target_gives_the_servers_words_the_output_and_the_table(read_only_pg, tmp_path, capsys):
    from wend import cli

    args = _built(tmp_path, read_only_pg, INCREMENTAL.replace("select 1 as id, 'a' as v", "select 2 as id"))
    (tmp_path / "project" / "models" / "inc.sql").rename(tmp_path / "project" / "models" / "l_inc_pg.sql")
    assert cli.main(args) == 1
    line = _error_line(capsys)
    assert line.startswith(f"table public.l_inc_pg on output 'wh' (127.0.0.1:{read_only_pg['port']}): cannot execute ")
    assert line.endswith(" in a read-only transaction"), line


# --- a Sling process that a signal ends, from outside the run ------------------------------------

def _descendants() -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            with contextlib.suppress(OSError, ValueError, IndexError):
                with open(os.path.join(entry.path, "stat"), "rb") as handle:
                    children.setdefault(int(handle.read().rsplit(b")", 1)[1].split()[1]), []).append(int(entry.name))
    found, todo = [], [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), ()):
            found.append(child)
            todo.append(child)
    return found


def _kill_sling(sig):
    """Sends `sig` to this test's own Sling process once it has been at work for a second."""
    def sling_running():
        for pid in _descendants():
            with contextlib.suppress(OSError):
                if "sling-linux" in os.readlink(f"/proc/{pid}/exe"):
                    time.sleep(1)
                    os.kill(pid, sig)
                    return True
        return False

    return _when_busy(sling_running, lambda: None)


MANY = "SELECT g AS id, repeat('x', 200) AS label FROM generate_series(1, 3000000) g"
# id: (signal, movement(postgres output, mariadb output, folder), what the line says it was doing)
SIGNALLED = {
    "direct-SIGKILL": (signal.SIGKILL, lambda pg, my, folder: Ferry().extract_to_target(
        pg, my, MANY, f"{my['database']}.many"), "writing table {db}.many on output 'my' (127.0.0.1:{port})"),
    "extraction-SIGTERM": (signal.SIGTERM, lambda pg, my, folder: Ferry().extract_to_duckdb(
        pg, str(folder / "copy.duckdb"), MANY, "many"), "reading from output 'pg' (127.0.0.1:5432)"),
    "seed-SIGHUP": (signal.SIGHUP, lambda pg, my, folder: Ferry().load_seed(
        str(_big_csv(folder)), my, f"{my['database']}.codes"), "writing table {db}.codes on output 'my' (127.0.0.1:{port})"),
}


def _big_csv(folder):
    path = folder / "codes.csv"
    path.write_text("id,label\n" + "".join(f"{i},{'y' * 100}\n" for i in range(300000)))
    return path


@pytest.mark.parametrize("sig, movement, doing", SIGNALLED.values(), ids=SIGNALLED.keys())
def test_a_sling_process_ended_by_a_signal_says_so_naming_it(sig, movement, doing, postgres_db, mariadb_db, tmp_path):
    from wend.connection_failures import name_outputs

    pg, my = postgres_db.output(), mariadb_db.output()
    name_outputs({"pg": pg, "my": my})
    killer = _kill_sling(sig)
    try:
        message = _failure(lambda: movement(pg, my, tmp_path))
    finally:
        killer.join()
        name_outputs({})
    assert message == (f"Sling was ended by signal {sig.name} while "
                       + doing.format(db=mariadb_db.database, port=mariadb_db.port))


# --- the cache: a directory in its place, or removed while the run uses it -----------------------

def _two_crucible_models(root):
    (root / "models").mkdir(parents=True)
    (root / "kiln_project.yml").write_text("name: cached\nprofile: cached\n")
    outputs = {"dev": {"type": "duckdb", "path": str(root / "dev.duckdb"), "schema": "main"},
               "lake": {"type": "duckdb", "path": str(root / "lake.duckdb"), "schema": "main"},
               "side": {"type": "sqlite", "path": str(root / "side.db"), "schema": "main"}}
    (root / "profiles.yml").write_text(json.dumps({"cached": {"target": "dev", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(json.dumps({"sources": [
        {"name": "lake", "connection": "lake", "tables": [{"name": "big"}]},
        {"name": "side", "connection": "side", "tables": [{"name": "small"}]}]}))
    for name in ("a", "b"):
        (root / "models" / f"{name}.sql").write_text(
            "select b.k from {{ source('lake', 'big') }} b join {{ source('side', 'small') }} s on s.k = b.k")
    with duckdb.connect(str(root / "lake.duckdb")) as con:
        con.execute("CREATE TABLE big AS SELECT range AS k FROM range(3)")
    import sqlite3

    side = sqlite3.connect(root / "side.db")
    side.execute("CREATE TABLE small AS SELECT 1 AS k")
    side.commit()
    side.close()
    return ["build", "--project-dir", str(root), "--profiles-dir", str(root)]


def _a_directory(root, monkeypatch):
    (root / ".wend" / "cache.duckdb").mkdir(parents=True)
    return "is not a readable DuckDB file (it is a directory): remove it; the next build rebuilds it in full"


def _removed_after_the_first_extraction(root, monkeypatch):
    from wend.tasks.paths import crucible

    real = crucible.extract
    removed = []

    def extract(ferry, holder, *args, **kwargs):
        rows = real(ferry, holder, *args, **kwargs)
        if not removed and holder.db_path.endswith("cache.duckdb"):
            os.remove(holder.db_path)
            removed.append(holder.db_path)
        return rows

    monkeypatch.setattr(crucible, "extract", extract)
    return ("was removed while the run used it: what this run extracted into it is gone;"
            " the next build rebuilds it in full")


@pytest.mark.parametrize("spoil", [_a_directory, _removed_after_the_first_extraction],
                         ids=["a-directory", "removed-mid-run"])
def test_a_cache_out_of_place_gives_its_line_when_first_missed(spoil, tmp_path, capsys, monkeypatch):
    from wend import cli

    root = tmp_path / "project"
    args = _two_crucible_models(root)
    words = spoil(root, monkeypatch)
    assert cli.main(args) == 1
    out = capsys.readouterr().out
    lines = [line for line in out.splitlines() if "ERROR" in line]
    # A directory fails every model that needs the cache; a file removed, the model that missed it.
    assert len(lines) == (2 if spoil is _a_directory else 1) and " model a " in lines[0], out
    assert all(line.endswith(f"the cache {root / '.wend' / 'cache.duckdb'} {words}") for line in lines), out
    if spoil is _removed_after_the_first_extraction:  # the next model extracts again into a new file
        assert "OK    model b" in out, out
        with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
            assert con.execute("SELECT k FROM main.b").fetchall() == [(1,)]


# --- a failed movement drops its own helper tables while the server answers ----------------------

# id: (the lock another session holds on the table, the load's mode and keys). Each makes a
# statement wait past the output's read_timeout, and the statement waits on at the server.
HELD_LOCKS = {
    # Sling's merge from its table waits for a row, holding its lock on its table.
    "row-lock-on-a-merge": ("UPDATE {t} SET v = 'held' WHERE id = 1", {"mode": "incremental", "primary_key": ["id"]}),
    # The RENAME that swaps a full refresh in waits for the table, and would swap it in later.
    "table-read-in-an-open-transaction": ("SELECT * FROM {t}", {"mode": "full-refresh"}),
}


@pytest.mark.parametrize("held, load", HELD_LOCKS.values(), ids=HELD_LOCKS.keys())
def test_a_movement_that_its_read_timeout_ends_leaves_no_helper_table(held, load, mariadb_db, mariadb_connect,
                                                                      tmp_path):
    path = str(tmp_path / "result.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE result AS SELECT 1 AS id, 'b' AS v")
    name = f"locked_{uuid.uuid4().hex[:8]}"
    con = mariadb_connect()
    with con.cursor() as cur:
        cur.execute(f"CREATE TABLE {name} (id int PRIMARY KEY, v varchar(10))")
        cur.execute(f"INSERT INTO {name} VALUES (1, 'a')")
    locker = mariadb_connect()
    try:
        with locker.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute(held.format(t=name))
        with pytest.raises(Exception):
            Ferry().load_from_duckdb(path, mariadb_db.output(read_timeout=2), "SELECT * FROM result",
                                     f"{mariadb_db.database}.{name}", **load)
        with con.cursor() as cur:
            cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s"
                        " AND table_name LIKE %s", (mariadb_db.database, f"{name}%"))
            assert cur.fetchall() == ((name,),)
    finally:
        locker.rollback()
    time.sleep(0.5)  # nothing of the failed load goes on at the server once the lock is gone
    with con.cursor() as cur:
        cur.execute(f"SELECT id, v FROM {name}")
        assert cur.fetchall() == ((1, "a"),)
        cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s AND table_name LIKE %s",
                    (mariadb_db.database, f"{name}%"))
        assert cur.fetchall() == ((name,),)
