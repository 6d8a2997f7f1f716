"""Building models on their paths, on DuckDB and SQLite files: rebuilds, empty results, the
shared stash, incremental watermarks."""

from __future__ import annotations

import decimal
import getpass
import shutil
import socket
import sqlite3
import subprocess
import textwrap
import time
from pathlib import Path

import duckdb
import pytest

from wend import cli

SOURCES = """
sources:
  - name: src
    connection: src
    tables: [{name: orders}, {name: customers}]
  - name: old
    connection: old
    tables: [{name: items}]
"""


@pytest.fixture
def project(tmp_path):
    """A project built into dev.duckdb, with sources in src.duckdb and old.db (SQLite)."""
    (tmp_path / "models").mkdir()
    (tmp_path / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    (tmp_path / "models" / "sources.yml").write_text(SOURCES)
    (tmp_path / "profiles.yml").write_text(textwrap.dedent(f"""\
        p:
          target: dev
          outputs:
            dev: {{type: duckdb, path: "{tmp_path / 'dev.duckdb'}", schema: main}}
            other: {{type: duckdb, path: "{tmp_path / 'other.duckdb'}", schema: main}}
            src: {{type: duckdb, path: "{tmp_path / 'src.duckdb'}", schema: main}}
            old: {{type: sqlite, path: "{tmp_path / 'old.db'}", schema: main}}
        """))
    with duckdb.connect(str(tmp_path / "src.duckdb")) as con:
        con.execute("CREATE TABLE orders AS SELECT i AS id, i % 3 AS customer_id, i * 10 AS amount,"
                    " TIMESTAMP '2024-01-01' + i * INTERVAL 1 HOUR AS ts FROM range(1, 11) t(i)")
        con.execute("CREATE TABLE customers AS SELECT i AS customer_id, 'c' || i AS name FROM range(3) t(i)")
    with sqlite3.connect(tmp_path / "old.db") as con:
        con.execute("CREATE TABLE items (id INTEGER, label TEXT)")
        con.executemany("INSERT INTO items VALUES (?, ?)", [(1, "a"), (2, "b")])
    return tmp_path


def model(project: Path, name: str, sql: str) -> None:
    (project / "models" / f"{name}.sql").write_text(sql)


def build(project: Path, *args: str) -> int:
    return cli.run(["build", "--project-dir", str(project), "--profiles-dir", str(project), *args])


def rows(project: Path, sql: str, file: str = "dev.duckdb") -> list[tuple]:
    with duckdb.connect(str(project / file), read_only=True) as con:
        return con.execute(sql).fetchall()


def source(project: Path, sql: str) -> None:
    with duckdb.connect(str(project / "src.duckdb")) as con:
        con.execute(sql)


JOIN = ("select o.id, c.name from {{ source('src', 'orders') }} o"
        " join {{ source('old', 'items') }} i on i.id = o.customer_id"
        " join {{ source('src', 'customers') }} c on c.customer_id = o.customer_id")


@pytest.mark.parametrize(
    "sql",
    [JOIN, "select id, amount from {{ source('src', 'orders') }}"],
    ids=["crucible", "sling-direct"],
)
def test_an_empty_result_empties_the_table(project, sql):
    model(project, "m", sql)
    assert build(project) == 0
    assert rows(project, "SELECT COUNT(*) FROM main.m")[0][0] > 0
    source(project, "DELETE FROM orders")
    assert build(project) == 0
    assert rows(project, "SELECT COUNT(*) FROM main.m") == [(0,)]
    assert rows(project, "DESCRIBE main.m")[0][:2] == ("id", "BIGINT")


def test_an_empty_source_table_keeps_its_columns(project):
    source(project, "DELETE FROM customers")
    model(project, "m", JOIN)
    assert build(project) == 0
    assert rows(project, "SELECT COUNT(*) FROM main.m") == [(0,)]


def test_a_failing_query_keeps_the_old_table(project):
    model(project, "m", "select 1 as x")
    assert build(project) == 0
    model(project, "m", "select no_such_column")
    assert build(project) == 1
    assert rows(project, "SELECT x FROM main.m") == [(1,)]
    assert rows(project, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE 'm__%'") == [(0,)]


def test_filtered_extractions_never_reach_the_shared_stash(project, capsys):
    model(project, "big", "select o.id, i.label from {{ source('src', 'orders') }} o"
                          " join {{ source('old', 'items') }} i on i.id = o.customer_id where o.amount > 80")
    model(project, "all_orders", "select o.id, i.label from {{ source('src', 'orders') }} o"
                                 " left join {{ source('old', 'items') }} i on i.id = o.customer_id")
    assert build(project) == 0
    # The condition went to the source, whose catalogue holds an integer: 2 orders of their own
    # (the whole items are shared in the stash).
    [line] = [text for text in capsys.readouterr().out.splitlines() if "model big " in text]
    assert line.endswith("crucible: table main.big (1 rows), 2 source rows extracted"), line
    assert rows(project, "SELECT COUNT(*) FROM main.big") == [(1,)]  # id 10 (customer 1)
    assert rows(project, "SELECT COUNT(*) FROM main.all_orders") == [(10,)]
    assert rows(project, "SELECT COUNT(*) FROM src__orders", ".wend/cache.duckdb") == [(10,)]


def test_a_source_catalogue_is_read_once_per_run(project, monkeypatch):
    from wend.tasks.paths import crucible

    read = []

    def counted(config, schema, table):
        read.append((config["path"], schema, table))
        return real(config, schema, table)

    real = crucible.read_columns
    monkeypatch.setattr(crucible, "read_columns", counted)
    for name, bound in (("low", "<= 3"), ("high", "> 8")):
        model(project, name, "select o.id, i.label from {{ source('src', 'orders') }} o"
                             f" join {{{{ source('old', 'items') }}}} i on i.id = o.customer_id where o.id {bound}")
    assert build(project) == 0
    assert read == [(str(project / "src.duckdb"), "main", "orders")]
    assert rows(project, "SELECT id FROM main.low UNION ALL SELECT id FROM main.high ORDER BY id") == [(1,), (2,), (10,)]


def test_a_view_cannot_read_other_outputs(project, capsys):
    model(project, "v", "{{ config(materialized='view') }} select * from {{ source('src', 'orders') }}")
    assert build(project) == 1
    assert "a view cannot read inputs on other outputs (src); materialize it as a table" in capsys.readouterr().out


@pytest.mark.parametrize("name", ["self", "os", "logger", "secrets", "crucible"])
def test_a_crucible_model_cannot_read_the_programs_objects(project, capsys, name):
    """A name that is no input is a missing table, whatever object of wend's bears it."""
    model(project, "odd", JOIN + f" cross join {name}")
    assert build(project) == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if "ERROR model odd " in line]
    assert f"Table with name {name} does not exist" in line, line


INCREMENTAL = (
    "{{{{ config(materialized='incremental', incremental_key='ts', incremental_source='src.orders'{extra}) }}}}"
    " select o.id, o.amount, o.ts, i.label from {{{{ source('src', 'orders') }}}} o"
    " left join {{{{ source('old', 'items') }}}} i on i.id = o.customer_id"
)


@pytest.mark.parametrize("extra", [", unique_key='id'", ""], ids=["merge-on-key", "append-past-key"])
def test_incremental_crucible_model(project, capsys, extra):
    model(project, "inc", INCREMENTAL.format(extra=extra))
    assert build(project) == 0
    source(project, "INSERT INTO orders VALUES (11, 2, 110, TIMESTAMP '2024-02-01')")
    capsys.readouterr()
    assert build(project) == 0
    # the new order and the two items it joins with; with unique_key the order at the watermark again
    extracted = 4 if extra else 3
    assert f"incremental main.inc (+1 rows), {extracted} source rows extracted" in capsys.readouterr().out
    assert rows(project, "SELECT COUNT(*), MAX(id) FROM main.inc") == [(11, 11)]

    # A target table that went missing is rebuilt whole, not skipped.
    with duckdb.connect(str(project / "dev.duckdb")) as con:
        con.execute("DROP TABLE main.inc")
    assert build(project) == 0
    assert rows(project, "SELECT COUNT(*) FROM main.inc") == [(11,)]

    # A full refresh reads every row again and keeps no duplicates.
    assert build(project, "--full-refresh") == 0
    assert rows(project, "SELECT COUNT(*), COUNT(DISTINCT id) FROM main.inc") == [(11, 11)]


def test_incremental_watermark_with_a_time_zone(project, capsys):
    source(project, "CREATE TABLE events AS SELECT 1 AS id, TIMESTAMPTZ '2024-01-01 10:00:00+02' AS at")
    (project / "models" / "sources.yml").write_text(SOURCES.replace("{name: customers}]", "{name: customers}, {name: events}]"))
    model(project, "tz", "{{ config(materialized='incremental', incremental_key='at', incremental_source='src.events') }}"
                         " select e.id, e.at from {{ source('src', 'events') }} e"
                         " cross join {{ source('old', 'items') }} i where i.id = 1")
    assert build(project) == 0
    source(project, "INSERT INTO events VALUES (2, TIMESTAMPTZ '2024-01-01 09:30:00+00')")
    capsys.readouterr()
    assert build(project) == 0
    assert "(+1 rows)" in capsys.readouterr().out
    assert rows(project, "SELECT id FROM main.tz ORDER BY id") == [(1,), (2,)]


def cache(project: Path, sql: str) -> list[tuple]:
    return rows(project, sql, ".wend/cache.duckdb")


def test_a_build_on_another_output_leaves_the_defaults_watermark(project, capsys):
    model(project, "inc", INCREMENTAL.format(extra=""))
    assert build(project) == 0
    source(project, "INSERT INTO orders VALUES (11, 2, 110, TIMESTAMP '2024-02-01')")
    assert build(project, "--target", "other") == 0
    assert rows(project, "SELECT COUNT(*) FROM main.inc", "other.duckdb") == [(11,)]
    capsys.readouterr()
    assert build(project) == 0
    assert "incremental main.inc (+1 rows)" in capsys.readouterr().out
    assert rows(project, "SELECT COUNT(*), MAX(id) FROM main.inc") == [(11, 11)]

    source(project, "INSERT INTO orders VALUES (12, 2, 120, TIMESTAMP '2024-02-02')")
    assert build(project) == 0
    assert build(project, "--target", "other") == 0
    assert rows(project, "SELECT COUNT(*), COUNT(DISTINCT id) FROM main.inc", "other.duckdb") == [(12, 12)]
    assert rows(project, "SELECT COUNT(*), COUNT(DISTINCT id) FROM main.inc") == [(12, 12)]
    assert cache(project, "SELECT COUNT(*) FROM __model__inc") == [(12,)]
    assert cache(project, "SELECT COUNT(*) FROM __model__inc__at__other") == [(12,)]

    assert cli.run(["retract", "--project-dir", str(project), "--profiles-dir", str(project)]) == 0
    assert not [t for (t,) in cache(project, "SHOW TABLES") if "inc" in t]


def test_reading_an_incremental_model_keeps_its_kept_result(project, capsys):
    # inc is built into the SQLite file, which keeps timestamps as text.
    model(project, "inc", "{{ config(materialized='incremental', target='old', incremental_key='ts',"
                          " incremental_source='src.orders') }}"
                          " select id, amount, ts from {{ source('src', 'orders') }}")
    model(project, "downstream", "select i.id, c.name from {{ ref('inc') }} i"
                                 " join {{ source('src', 'customers') }} c on c.customer_id = i.id % 3")
    assert build(project) == 0
    source(project, "INSERT INTO orders VALUES (11, 2, 110, TIMESTAMP '2024-02-01')")
    capsys.readouterr()
    assert build(project, "--select", "inc") == 0
    assert "incremental main.inc (+1 rows)" in capsys.readouterr().out
    with sqlite3.connect(project / "old.db") as con:
        assert con.execute("SELECT COUNT(*), COUNT(DISTINCT id) FROM inc").fetchall() == [(11, 11)]
    assert cache(project, "SELECT typeof(MAX(ts)) FROM __model__inc") == [("TIMESTAMP",)]
    assert build(project) == 0
    assert rows(project, "SELECT COUNT(*) FROM main.downstream") == [(11,)]


@pytest.fixture
def local_people(project):
    """A source on the default target itself, for models pushed down there."""
    (project / "models" / "sources.yml").write_text(SOURCES + "  - name: local\n    tables: [{name: people}]\n")
    with duckdb.connect(str(project / "dev.duckdb")) as con:
        con.execute("CREATE TABLE main.people (id INTEGER, name VARCHAR, email VARCHAR)")
        con.execute("INSERT INTO main.people VALUES (1, 'Ann', 'ann@x'), (2, NULL, '')")
    return project


PUSHDOWN_INCREMENTAL = ("{{{{ config(materialized='incremental', incremental_key='id') }}}}"
                        " select {columns} from {{{{ source('local', 'people') }}}}")


def test_an_incremental_pushdown_appends_by_column_name(local_people, capsys):
    model(local_people, "people_inc", PUSHDOWN_INCREMENTAL.format(columns="id, name, email"))
    assert build(local_people) == 0
    model(local_people, "people_inc", PUSHDOWN_INCREMENTAL.format(columns="id, email, name"))
    with duckdb.connect(str(local_people / "dev.duckdb")) as con:
        con.execute("INSERT INTO main.people VALUES (3, 'Cy', 'cy@x')")
    capsys.readouterr()
    assert build(local_people) == 0
    assert "incremental main.people_inc (+1 rows)" in capsys.readouterr().out
    assert rows(local_people, "SELECT id, name, email FROM main.people_inc ORDER BY id") == [
        (1, "Ann", "ann@x"), (2, None, ""), (3, "Cy", "cy@x")]


@pytest.mark.parametrize(
    "columns, message",
    [("id, name, email, upper(name) AS shout", "(new: shout)"),
     ("id, name", "(gone: email)"),
     ("id, name, email AS mail", "(new: mail; gone: email)")],
    ids=["new-column", "dropped-column", "renamed-column"],
)
def test_an_incremental_pushdown_whose_columns_change_fails_untouched(local_people, capsys, columns, message):
    model(local_people, "people_inc", PUSHDOWN_INCREMENTAL.format(columns="id, name, email"))
    assert build(local_people) == 0
    model(local_people, "people_inc", PUSHDOWN_INCREMENTAL.format(columns=columns))
    with duckdb.connect(str(local_people / "dev.duckdb")) as con:
        con.execute("INSERT INTO main.people VALUES (3, 'Cy', 'cy@x')")
    capsys.readouterr()
    assert build(local_people) == 1
    out = capsys.readouterr().out
    assert f"the columns of incremental main.people_inc changed {message}; nothing was written:" \
           " rebuild it with --full-refresh" in out
    assert rows(local_people, "SELECT COUNT(*) FROM main.people_inc") == [(2,)]
    assert build(local_people, "--full-refresh") == 0
    assert rows(local_people, "SELECT COUNT(*) FROM main.people_inc") == [(3,)]


def test_an_incremental_crucible_model_whose_columns_change(project, capsys):
    model(project, "inc", INCREMENTAL.format(extra=""))
    assert build(project) == 0
    model(project, "inc", INCREMENTAL.format(extra="").replace("o.ts, i.label", "o.ts, i.label, o.customer_id"))
    source(project, "INSERT INTO orders VALUES (11, 2, 110, TIMESTAMP '2024-02-01')")
    for _ in range(2):  # fails alike every time, with target and stash as they were
        capsys.readouterr()
        assert build(project) == 1
        assert ("the columns of incremental main.inc changed (new: customer_id); nothing was written:"
                " rebuild it with --full-refresh") in capsys.readouterr().out
        assert rows(project, "SELECT COUNT(*), COUNT(*) FILTER (column_name = 'customer_id')"
                             " FROM (DESCRIBE main.inc)") == [(4, 0)]
        assert rows(project, "SELECT COUNT(*) FROM main.inc") == [(10,)]
        assert cache(project, "SELECT COUNT(*) FROM __model__inc") == [(10,)]
    assert build(project, "--full-refresh") == 0
    assert rows(project, "SELECT COUNT(*), SUM(customer_id) FROM main.inc") == [(11, 12)]

    # The same columns in another order: rows land in the columns of their names.
    model(project, "inc", INCREMENTAL.format(extra="").replace(
        "o.id, o.amount, o.ts, i.label", "i.label, o.customer_id, o.ts, o.amount, o.id"))
    source(project, "INSERT INTO orders VALUES (12, 1, 120, TIMESTAMP '2024-02-02')")
    capsys.readouterr()
    assert build(project) == 0
    assert "incremental main.inc (+1 rows)" in capsys.readouterr().out
    expected = [(12, 120, 1, "a")]
    assert rows(project, "SELECT id, amount, customer_id, label FROM main.inc WHERE id = 12") == expected
    assert cache(project, "SELECT id, amount, customer_id, label FROM __model__inc WHERE id = 12") == expected


UPPER_MODELS = {
    "ZZupper": "select 1 as x",
    "ZZdirect": "select id from {{ source('src', 'orders') }}",
    "ZZread": "select d.id, u.x from {{ ref('ZZdirect') }} d join {{ ref('ZZupper') }} u on true",
    "ZZinc": "{{ config(materialized='incremental', incremental_key='id', incremental_source='src.orders') }}"
             " select id, amount from {{ source('src', 'orders') }}",
}


def test_mixed_case_model_names_build_again_and_again_on_postgres(project, postgres_db, pg_connect, capsys):
    profiles = (project / "profiles.yml").read_text()
    dev = "{" + ", ".join(f'{key}: "{value}"' for key, value in postgres_db.output().items()) + "}"
    (project / "profiles.yml").write_text("\n".join(
        f"    dev: {dev}" if line.strip().startswith("dev:") else line for line in profiles.splitlines()))
    for name, sql in UPPER_MODELS.items():
        model(project, name, sql)
    try:
        assert build(project) == 0
        source(project, "INSERT INTO orders VALUES (11, 2, 110, TIMESTAMP '2024-02-01')")
        capsys.readouterr()
        assert build(project) == 0
        assert "incremental public.zzinc (+1 rows)" in capsys.readouterr().out
        pg = pg_connect()
        assert pg.execute("SELECT COUNT(*), MAX(x) FROM ZZread").fetchall() == [(11, 1)]
        assert pg.execute("SELECT COUNT(*), COUNT(DISTINCT id) FROM ZZinc").fetchall() == [(11, 11)]
    finally:
        for name in UPPER_MODELS:
            pg_connect().execute(f"DROP TABLE IF EXISTS public.{name} CASCADE")


def test_an_incremental_crucible_model_whose_rows_no_longer_fit(project, capsys):
    model(project, "inc", INCREMENTAL.format(extra=""))
    assert build(project) == 0
    model(project, "inc", INCREMENTAL.format(extra="").replace("o.amount,", "'n' || o.amount AS amount,"))
    source(project, "INSERT INTO orders VALUES (11, 2, 110, TIMESTAMP '2024-02-01')")
    capsys.readouterr()
    assert build(project) == 1
    line = next(line for line in capsys.readouterr().out.splitlines() if "ERROR" in line and "model inc" in line)
    assert "the new rows of incremental main.inc do not fit its earlier ones (Conversion Error: " in line
    assert line.endswith("); nothing was written: rebuild it with --full-refresh")
    assert rows(project, "SELECT COUNT(*), typeof(MAX(amount)) FROM main.inc") == [(10, "BIGINT")]
    assert cache(project, "SELECT COUNT(*), typeof(MAX(amount)) FROM __model__inc") == [(10, "BIGINT")]


@pytest.fixture
def strict_mariadb(tmp_path_factory):
    """A MariaDB server of our own whose sql_mode is NO_BACKSLASH_ESCAPES (a quoted backslash
    means itself), on its own port, without InnoDB or grant tables to stay small."""
    import pymysql

    folder = tmp_path_factory.mktemp("mariadb")
    (folder / "data").mkdir()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        ["/usr/sbin/mariadbd", "--no-defaults", f"--user={getpass.getuser()}", f"--datadir={folder / 'data'}",
         f"--port={port}", "--bind-address=127.0.0.1", f"--socket={folder / 'sock'}", f"--pid-file={folder / 'pid'}",
         "--skip-grant-tables", "--innodb=OFF", "--default-storage-engine=Aria", "--default-tmp-storage-engine=Aria",
         "--skip-log-bin", "--sql-mode=NO_BACKSLASH_ESCAPES"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for _ in range(100):
            try:
                pymysql.connect(host="127.0.0.1", port=port, user="root", password="").close()
                break
            except pymysql.err.OperationalError:
                time.sleep(0.1)
        yield port
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


KEYS = [(1, "a\\b'c"), (2, "a\\a"), (3, "a'b")]


@pytest.mark.parametrize("mode", ["default", "no-backslash-escapes"])
def test_an_incremental_key_with_a_backslash_and_a_quote_on_mariadb(project, mode, request, capsys):
    import pymysql

    if mode == "default":
        server = request.getfixturevalue("mariadb_db")
        address = {"host": server.host, "port": server.port}
        database = f"{server.database}_keys"
    else:
        address = {"host": "127.0.0.1", "port": request.getfixturevalue("strict_mariadb")}
        database = "wend_keys"
    con = pymysql.connect(**address, user="root", password="", autocommit=True, charset="utf8mb4")
    try:
        with con.cursor() as cur:
            cur.execute("SELECT @@sql_mode")
            assert ("NO_BACKSLASH_ESCAPES" in cur.fetchone()[0]) == (mode != "default")
            cur.execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
            cur.execute(f"CREATE TABLE `{database}`.`keys` (id int, k varchar(20))")
            cur.executemany(f"INSERT INTO `{database}`.`keys` VALUES (%s, %s)", KEYS)
        (project / "models" / "sources.yml").write_text(SOURCES + "  - name: m\n    connection: m\n"
                                                                  "    tables: [{name: keys}]\n")
        with (project / "profiles.yml").open("a") as profiles:
            profiles.write(f"    m: {{type: mariadb, host: '127.0.0.1', port: {address['port']}, user: root,"
                           f" password: '', database: {database}, schema: {database}}}\n")
        model(project, "keyed", "{{ config(materialized='incremental', incremental_key='k',"
                                " incremental_source='m.keys') }} select id, k from {{ source('m', 'keys') }}")
        assert build(project) == 0
        for _ in range(2):
            capsys.readouterr()
            assert build(project) == 0
            assert "incremental main.keyed (+0 rows)" in capsys.readouterr().out
        with con.cursor() as cur:
            cur.execute(f"INSERT INTO `{database}`.`keys` VALUES (4, %s)", ["a\\c"])  # past a\b'c
        assert build(project) == 0
        expected = sorted(KEYS + [(4, "a\\c")])
        assert rows(project, "SELECT id, k FROM main.keyed ORDER BY id") == expected
        assert cache(project, "SELECT id, k FROM __model__keyed ORDER BY id") == expected
    finally:
        with con.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{database}`")
        con.close()


@pytest.mark.parametrize("path, probe", [("pushdown", ""), ("crucible", "empty-inputs"), ("crucible", "real-inputs")],
                         ids=["pushdown", "crucible", "crucible-over-real-inputs"])
def test_a_new_column_fails_an_incremental_model_without_new_rows(local_people, capsys, monkeypatch, path, probe):
    project, name = local_people, ("people_inc" if path == "pushdown" else "inc")
    old = (PUSHDOWN_INCREMENTAL.format(columns="id, name, email") if path == "pushdown"
           else INCREMENTAL.format(extra=""))
    new = (PUSHDOWN_INCREMENTAL.format(columns="id, name, email, 1 AS extra") if path == "pushdown"
           else INCREMENTAL.format(extra="").replace("o.ts, i.label", "o.ts, i.label, 1 AS extra"))
    model(project, name, old)
    assert build(project) == 0
    capsys.readouterr()
    assert build(project) == 0
    assert f"incremental main.{name} (+0 rows)" in capsys.readouterr().out
    if probe == "real-inputs":
        # The model's SQL cannot be read over empty inputs: it runs over the real ones instead.
        from wend.tasks import target_ddl
        monkeypatch.setattr(target_ddl, "column_names", lambda conn, sql: 1 / 0)
    model(project, name, new)
    before = rows(project, f"SELECT * FROM main.{name} ORDER BY ALL")
    assert build(project) == 1
    assert (f"the columns of incremental main.{name} changed (new: extra); nothing was written:"
            " rebuild it with --full-refresh") in capsys.readouterr().out
    assert rows(project, f"SELECT * FROM main.{name} ORDER BY ALL") == before
    model(project, name, old)
    capsys.readouterr()
    assert build(project) == 0
    assert f"incremental main.{name} (+0 rows)" in capsys.readouterr().out
    assert rows(project, f"SELECT * FROM main.{name} ORDER BY ALL") == before
    if path == "crucible":
        assert cache(project, "SELECT COUNT(*) FROM __model__inc") == [(len(before),)]
    model(project, name, new)
    assert build(project, "--full-refresh") == 0
    assert rows(project, f"SELECT COUNT(*), MIN(extra) FROM main.{name}") == [(len(before), 1)]


def _pg_output(postgres_db, **extra) -> str:
    return "{" + ", ".join(f'{key}: "{value}"' for key, value in postgres_db.output(**extra).items()) + "}"


@pytest.fixture
def pg_numbers(project, postgres_db, pg_connect):
    """A PostgreSQL source table nums (id, k) in schema wend_nums, and the outputs pg (the
    session's database as the default target) and pgsrc (the same database as a source)."""
    pg = pg_connect()
    pg.execute("DROP SCHEMA IF EXISTS wend_nums CASCADE")
    pg.execute("CREATE SCHEMA wend_nums")
    profiles = (project / "profiles.yml").read_text()
    (project / "profiles.yml").write_text(
        profiles + f"    pg: {_pg_output(postgres_db)}\n    pgsrc: {_pg_output(postgres_db, schema='wend_nums')}\n")
    yield pg
    pg.execute("DROP TABLE IF EXISTS public.nanny")
    pg.execute("DROP SCHEMA IF EXISTS wend_nums CASCADE")


@pytest.mark.parametrize("column_type, odd", [("numeric", "NaN"), ("float8", "NaN")], ids=["numeric-nan", "float-nan"])
@pytest.mark.parametrize("target", ["pg", "dev"], ids=["postgres-target", "duckdb-target"])
def test_an_incremental_key_that_cannot_travel_fails_instead_of_looping(project, pg_numbers, capsys, target,
                                                                          column_type, odd):
    pg_numbers.execute(f"CREATE TABLE wend_nums.nums (id int, k {column_type})")
    pg_numbers.execute(f"INSERT INTO wend_nums.nums VALUES (1, 1.5), (2, '{odd}'), (3, 2)")
    (project / "models" / "sources.yml").write_text(
        SOURCES + "  - name: p\n    connection: pgsrc\n    schema: wend_nums\n    tables: [{name: nums}]\n")
    model(project, "nanny", f"{{{{ config(materialized='incremental', incremental_key='k', target='{target}',"
                            " incremental_source='p.nums') }} select id, k from {{ source('p', 'nums') }}")
    outputs = []
    for _ in range(2):
        capsys.readouterr()
        codes = build(project)
        outputs.append(capsys.readouterr().out)
    # The build that meets the value fails with one line naming the key (a numeric NaN already
    # on its way into DuckDB, which has no such decimal) and reports no rows; no build takes the
    # row a second time.
    assert codes == 1
    [line] = [line for line in outputs[-1].splitlines() if "ERROR model nanny" in line]
    if column_type == "numeric":
        assert line.endswith("column 'k' holds NaN, which DuckDB's DECIMAL cannot hold")
    else:
        assert "the incremental key k of model nanny" in line and "nothing was written" in line
    assert "rows)" not in line
    # Whatever the first build kept (the value may travel or not), it holds each row once.
    if target == "pg":
        if pg_numbers.execute("SELECT to_regclass('public.nanny') IS NOT NULL").fetchone()[0]:
            assert pg_numbers.execute("SELECT COUNT(*) - COUNT(DISTINCT id) FROM public.nanny").fetchall() == [(0,)]
    elif "OK" in outputs[0]:
        assert rows(project, "SELECT COUNT(*) - COUNT(DISTINCT id) FROM main.nanny") == [(0,)]
    if "OK" in outputs[0]:
        assert cache(project, "SELECT COUNT(*), COUNT(DISTINCT id) FROM __model__nanny") == [(3, 3)]


def test_a_pushed_down_incremental_key_past_which_nothing_compares(project, pg_numbers, capsys):
    pg_numbers.execute("CREATE TABLE public.nums (id int, k numeric)")
    pg_numbers.execute("INSERT INTO public.nums VALUES (1, 1.5), (2, 'NaN')")
    try:
        (project / "models" / "sources.yml").write_text(
            SOURCES + "  - name: p\n    connection: pg\n    schema: public\n    tables: [{name: nums}]\n")
        model(project, "nanny", "{{ config(materialized='incremental', incremental_key='k', target='pg') }}"
                                " select id, k from {{ source('p', 'nums') }}")
        assert build(project) == 0
        pg_numbers.execute("INSERT INTO public.nums VALUES (3, 2)")
        capsys.readouterr()
        assert build(project) == 1
        assert ("the incremental key k of model nanny keeps NaN as its newest value, past which no row compares;"
                " nothing was written") in capsys.readouterr().out
        assert pg_numbers.execute("SELECT COUNT(*) FROM public.nanny").fetchall() == [(2,)]
    finally:
        pg_numbers.execute("DROP TABLE public.nums")


@pytest.mark.parametrize("odd", ["nan", "inf"])
def test_an_incremental_key_that_no_source_compares_fails_before_writing(project, capsys, odd):
    source(project, f"CREATE TABLE floats AS SELECT * FROM (VALUES (1, 1.5::DOUBLE), (2, '{odd}'::DOUBLE)) t(id, k)")
    (project / "models" / "sources.yml").write_text(SOURCES.replace("{name: customers}]", "{name: customers}, {name: floats}]"))
    model(project, "floaty", "{{ config(materialized='incremental', incremental_key='k', incremental_source='src.floats') }}"
                             " select f.id, f.k from {{ source('src', 'floats') }} f"
                             " cross join {{ source('old', 'items') }} i where i.id = 1")
    for _ in range(2):
        capsys.readouterr()
        assert build(project) == 1
        assert ("the incremental key k of model floaty holds 1 NaN or infinite value(s), which no source compares"
                " exactly as a watermark; nothing was written") in capsys.readouterr().out
        assert not (project / "dev.duckdb").exists()
        assert cache(project, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name LIKE '%floaty%'") == [(0,)]


def test_a_kept_watermark_that_no_source_compares_fails(project, capsys):
    model(project, "inc", INCREMENTAL.format(extra="").replace("incremental_key='ts'", "incremental_key='amount'"))
    assert build(project) == 0
    with duckdb.connect(str(project / ".wend" / "cache.duckdb")) as con:  # as an earlier version kept it
        con.execute("ALTER TABLE __model__inc ALTER amount TYPE DOUBLE")
        con.execute("UPDATE __model__inc SET amount = 'nan' WHERE id = 1")
    capsys.readouterr()
    assert build(project) == 1
    assert ("the incremental key amount of model inc keeps nan as its newest value, which no source compares"
            " exactly; nothing was written") in capsys.readouterr().out
    assert rows(project, "SELECT COUNT(*) FROM main.inc") == [(10,)]


def _sqlite_table(project, request, declared: str, value: str, second: str = "NULL") -> tuple[str, str]:
    with sqlite3.connect(project / "old.db") as con:
        con.execute(f"CREATE TABLE mixed (id INTEGER, bad {declared}, note TEXT)")
        con.execute(f"INSERT INTO mixed VALUES (1, {value}, 'a'), (2, {second}, 'b')")
    return SOURCES.replace("[{name: items}]", "[{name: items}, {name: mixed}]"), "source('old', 'mixed')"


def _postgres_table(project, request, declared: str, value: str, second: str = "NULL") -> tuple[str, str]:
    pg_numbers = request.getfixturevalue("pg_numbers")
    pg_numbers.execute(f"CREATE TABLE wend_nums.priced (id int, bad {declared}, note text)")
    pg_numbers.execute(f"INSERT INTO wend_nums.priced VALUES (1, {value}, 'a'), (2, {second}, 'b')")
    return (SOURCES + "  - name: p\n    connection: pgsrc\n    schema: wend_nums\n    tables: [{name: priced}]\n",
            "source('p', 'priced')")


def _mariadb_table(project, request, declared: str, value: str, second: str = "NULL") -> tuple[str, str]:
    server = request.getfixturevalue("mariadb_db")
    con = request.getfixturevalue("mariadb_connect")()
    with con.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS timed")
        cur.execute(f"CREATE TABLE timed (id int, bad {declared}, note varchar(10))")
        cur.execute(f"INSERT INTO timed VALUES (1, {value}, 'a'), (2, {second}, 'b')")
    with (project / "profiles.yml").open("a") as profiles:
        profiles.write(f"    my: {{type: mariadb, host: '{server.host}', port: {server.port}, user: {server.user},"
                       f" password: '', database: {server.database}, schema: {server.database}}}\n")
    return SOURCES + "  - name: m\n    connection: my\n    tables: [{name: timed}]\n", "source('m', 'timed')"


def _empty(project, request, make_source) -> None:
    if make_source is _postgres_table:
        request.getfixturevalue("pg_numbers").execute("DELETE FROM wend_nums.priced")
    elif make_source is _mariadb_table:
        with request.getfixturevalue("mariadb_connect")().cursor() as cur:
            cur.execute("DELETE FROM timed")
    else:
        with sqlite3.connect(project / "old.db") as con:
            con.execute("DELETE FROM mixed")


# Each model reads the table beside another input, so through the crucible: the column `bad`
# by name, through a star, by its type alone, with rows or none, or not at all.
_BESIDE = " join {{ source('src', 'customers') }} c on c.customer_id = s.id"
_AMONG = " where s.id in (select customer_id from {{ source('src', 'customers') }})"
_READERS = {  # with the columns each builds when nothing refuses the column
    "by_name": ("select s.id, s.bad from {source} s" + _BESIDE, ["id", "bad"]),
    "table_star": ("select s.* from {source} s" + _BESIDE, ["id", "bad", "note"]),
    "star": ("select * from {source} s" + _AMONG, ["id", "bad", "note"]),
    "columns_star": ("select columns(*) from {source} s" + _AMONG, ["id", "bad", "note"]),
    "star_ordered": ("select * from {source} s" + _AMONG + " order by 1", ["id", "bad", "note"]),
    "type_of": ("select s.id, typeof(s.bad) as t from {source} s" + _BESIDE, ["id", "t"]),
    "type_filter": ("select s.id from {source} s" + _BESIDE + " where typeof(s.bad) = 'VARCHAR'", ["id"]),
    "limit_0": ("select s.id, s.bad from {source} s" + _BESIDE + " limit 0", ["id", "bad"]),
    "where_false": ("select * from {source} s" + _AMONG + " and false", ["id", "bad", "note"]),
    "type_none_kept": ("select s.id, typeof(s.bad) as t from {source} s" + _BESIDE + " where s.id + 0 < 0",
                       ["id", "t"]),
    "type_where_false": ("select s.id, typeof(s.bad) as t from {source} s" + _BESIDE + " where false", ["id", "t"]),
}
_OTHERS = {
    "others": ("select s.id, s.note from {source} s" + _BESIDE, [(1, "a"), (2, "b")], ["id", "note"]),
    "excluded": ("select * exclude (bad) from {source} s" + _AMONG, [(1, "a"), (2, "b")], ["id", "note"]),
    "counted": ("select count(*) as n from {source} s" + _BESIDE, [(2,)], ["n"]),
}


@pytest.mark.parametrize("make_source, declared, values, refusal", [
    (_sqlite_table, "TEXT", ("X'00FF'", "'text'"),
     "column 'bad' of type TEXT holds BLOB values beside other values, which no DuckDB type holds together"),
    (_sqlite_table, "DECIMAL(5,2)", ("1.005",),
     "column 'bad' of type DECIMAL(5,2) holds numbers with more digits than DECIMAL(5,2) keeps"),
    (_postgres_table, "money", ("12.34",),
     "column 'bad' of type money cannot be moved: no target holds its values exactly"),
    (_postgres_table, "numeric", ("1" + "0" * 59,),
     "column 'bad' holds a number that DuckDB's widest decimal, DECIMAL(38,0), cannot hold"),
    (_mariadb_table, "time", ("'-838:59:59'",),
     "column 'bad' of type TIME holds a time of day outside 00:00:00 to 24:00:00, which DuckDB cannot store"),
], ids=["sqlite-blobs-beside-text", "sqlite-decimal-past-scale", "postgres-money", "postgres-numeric-60-digits",
        "mariadb-negative-time"])
@pytest.mark.parametrize("empty", [False, True], ids=["rows", "empty"])
def test_a_column_that_cannot_travel_fails_only_the_models_that_read_it(
        project, request, capsys, make_source, declared, values, refusal, empty):
    sources, source = make_source(project, request, declared, *values)
    (project / "models" / "sources.yml").write_text(sources)
    # The type alone refuses money; the other columns are refused by their values, which an
    # empty table does not hold.
    refused = declared == "money" or not empty
    if empty:
        _empty(project, request, make_source)
    written = "{{ " + source + " }}"
    for name, (sql, _) in _READERS.items():
        model(project, name, sql.replace("{source}", written))
    for name, (sql, _, _) in _OTHERS.items():
        model(project, name, sql.replace("{source}", written))
    capsys.readouterr()
    assert build(project) == (1 if refused else 0)
    out = capsys.readouterr().out
    for name, (_, expected, columns) in _OTHERS.items():
        assert rows(project, f"SELECT * FROM main.{name} ORDER BY 1") == ([] if empty and name != "counted" else
                                                                          [(0,)] if empty else expected), name
        assert [row[0] for row in rows(project, f"DESCRIBE main.{name}")] == columns, name
    for name, (_, columns) in _READERS.items():
        if not refused:
            assert rows(project, f"SELECT * FROM main.{name}") == [], name
            assert [row[0] for row in rows(project, f"DESCRIBE main.{name}")] == columns, name
            continue
        [line] = [line for line in out.splitlines() if f"ERROR model {name} " in line] or [f"{name} built"]
        assert line.endswith(refusal), line
    if refused:
        with duckdb.connect(str(project / "dev.duckdb"), read_only=True) as con:
            made = con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
        assert [name for (name,) in made] == sorted(_OTHERS)


def test_a_table_cached_with_a_column_left_out_is_read_as_the_source_holds_it(project, capsys):
    """The second build extracts the table again: the column, fine now, arrives."""
    _sqlite_table(project, None, "DECIMAL(5,2)", "1.005")
    (project / "models" / "sources.yml").write_text(SOURCES.replace("[{name: items}]", "[{name: items}, {name: mixed}]"))
    model(project, "stars", "select * from {{ source('old', 'mixed') }} s" + _AMONG)
    model(project, "others", "select s.id, s.note from {{ source('old', 'mixed') }} s" + _BESIDE)
    assert build(project) == 1
    with sqlite3.connect(project / "old.db") as con:
        con.execute("UPDATE mixed SET bad = 1.01 WHERE id = 1")
    capsys.readouterr()
    assert build(project) == 0
    assert rows(project, "SELECT id, bad, note FROM main.stars ORDER BY id") == [(1, decimal.Decimal("1.01"), "a"),
                                                                               (2, None, "b")]


def test_a_column_of_a_refused_type_used_in_an_expression_is_refused_by_name(project, request, capsys):
    """Money has no DuckDB type: its stand-in cannot be bound into arithmetic, and the model
    fails with the column's refusal, not DuckDB's words about types."""
    sources, source = _postgres_table(project, request, "money", "12.34")
    (project / "models" / "sources.yml").write_text(sources)
    model(project, "twice", "select s.id, s.bad * 2 as twice from {{ " + source + " }} s" + _BESIDE)
    capsys.readouterr()
    assert build(project) == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if "ERROR model twice " in line]
    assert line.endswith("column 'bad' of type money cannot be moved: no target holds its values exactly"), line


def test_a_sqlite_column_has_one_type_whether_a_condition_is_pushed_or_not(project, capsys):
    """The odd values sit in the row that the pushed condition leaves on SQLite: the whole table
    still decides each column's type, so both models build the same rows and types."""
    with sqlite3.connect(project / "old.db") as con:
        con.execute("CREATE TABLE t (id INTEGER, i INTEGER, b BOOLEAN, flag BOOLEAN)")
        con.execute("INSERT INTO t VALUES (1, 5, 0, 1), (2, 10, 1, 0), (3, 'abc', 2, 'true')")
    (project / "models" / "sources.yml").write_text(SOURCES.replace("[{name: items}]", "[{name: items}, {name: t}]"))
    one = " cross join {{ source('src', 'customers') }} o where o.customer_id = 0 and "
    model(project, "pushed", "select t.id, t.i, t.b, t.flag from {{ source('old', 't') }} t" + one
          + "t.id in (1, 2) and t.i < '7'")
    model(project, "held", "select t.id, t.i, t.b, t.flag from {{ source('old', 't') }} t" + one
          + "t.id + 0 in (1, 2) and t.i < '7'")
    assert build(project) == 0
    out = capsys.readouterr().out
    # t.id IN (1, 2) went to SQLite: two of t's rows and customer 0.
    assert "crucible: table main.pushed (2 rows), 3 source rows extracted" in out
    assert "crucible: table main.held (2 rows), 4 source rows extracted" in out
    assert rows(project, "SELECT * FROM main.pushed ORDER BY id") == [(1, "5", 0, "1"), (2, "10", 1, "0")]
    assert rows(project, "SELECT * FROM main.held ORDER BY id") == rows(project, "SELECT * FROM main.pushed ORDER BY id")
    assert rows(project, "DESCRIBE main.pushed") == rows(project, "DESCRIBE main.held")
    assert [row[1] for row in rows(project, "DESCRIBE main.pushed")] == ["BIGINT", "VARCHAR", "BIGINT", "VARCHAR"]
