"""Text into a MariaDB database whose default character set is latin1: every route creates its
text columns as utf8mb4 and its binary columns as binary, and the values arrive unchanged."""

from __future__ import annotations

import dataclasses
import uuid

import duckdb
import pymysql
import pytest

from wend.extraction.ferry import Ferry
from wend.extraction.seed_file import read_seed
from wend.tasks import target_ddl
from wend.runners.sower import _sow

# Text beyond latin1: a Polish letter, an emoji (four UTF-8 bytes), CJK, and a plain name.
NAMES = ["Michał Łukasz", "party 🎉 time", "東京", "plain"]
BYTES = [b"\x00\xff\xfe", b"\x80abc", b"", b"z"]
ROWS = [(index + 1, name, data) for index, (name, data) in enumerate(zip(NAMES, BYTES))]


@pytest.fixture(scope="module")
def latin1_db(mariadb_db):
    """A database of the test's own on the shared MariaDB, latin1 by default."""
    name = f"wend_latin1_{uuid.uuid4().hex[:10]}"
    con = pymysql.connect(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="", autocommit=True)
    try:
        with con.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET latin1 COLLATE latin1_swedish_ci")
        yield dataclasses.replace(mariadb_db, database=name)
    finally:
        with con.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        con.close()


@pytest.fixture
def latin1_connect(latin1_db):
    con = pymysql.connect(host=latin1_db.host, port=latin1_db.port, user=latin1_db.user, password="",
                          database=latin1_db.database, autocommit=True, charset="utf8mb4")
    yield con
    con.close()


@pytest.fixture(scope="module")
def pg_rows(postgres_db):
    import psycopg

    table = f"names_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database, autocommit=True) as con:
        con.execute(f"CREATE TABLE public.{table} (id bigint, name text, label varchar(40), data bytea)")
        con.cursor().executemany(f"INSERT INTO public.{table} VALUES (%s, %s, %s, %s)",
                                 [(i, n, n, d) for i, n, d in ROWS])
    return postgres_db.output(), f"public.{table}"


@pytest.fixture
def duck_rows(tmp_path):
    path = str(tmp_path / "crucible.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE result (id BIGINT, name VARCHAR, label VARCHAR(40), data BLOB)")
        con.executemany("INSERT INTO result VALUES (?, ?, ?, ?)", [(i, n, n, d) for i, n, d in ROWS])
    return path


def _direct(ferry, target, table, pg_rows, duck_rows, tmp_path, mode):
    source, relation = pg_rows
    ferry.extract_to_target(source, target, f"SELECT id, name, label, data FROM {relation}", table, mode=mode,
                            primary_key=["id"] if mode == "incremental" else None)


def _cross_target(ferry, target, table, pg_rows, duck_rows, tmp_path, mode):
    source, relation = pg_rows
    ferry.load_cross_target(source, target, relation, table, mode=mode)


def _crucible(ferry, target, table, pg_rows, duck_rows, tmp_path, mode):
    ferry.load_from_duckdb(duck_rows, target, "SELECT * FROM result", table, mode=mode,
                           primary_key=["id"] if mode == "incremental" else None)


def _seed(ferry, target, table, pg_rows, duck_rows, tmp_path, mode):
    csv = tmp_path / "names.csv"
    lines = ["id,name,label"] + [f"{i},{n},{n}" for i, n, _ in ROWS]
    csv.write_text("\n".join(lines) + "\n", encoding="utf-8")
    _sow(ferry, read_seed(str(csv)), target, target["schema"], table, {})


# (route, mode, carries bytes)
ROUTES = {
    "direct-staged": (_direct, "full-refresh", True),
    "direct-incremental": (_direct, "incremental", True),
    "cross-target": (_cross_target, "full-refresh", True),
    "crucible-staged": (_crucible, "full-refresh", True),
    "crucible-incremental": (_crucible, "incremental", True),
    "seed": (_seed, "full-refresh", False),
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_text_lands_as_utf8mb4_on_a_latin1_database(route, latin1_db, latin1_connect, pg_rows, duck_rows, tmp_path):
    load, mode, with_bytes = ROUTES[route]
    table = f"t_{route.replace('-', '_')}"
    target = latin1_db.output()
    load(Ferry(), target, table if route == "seed" else f"{target['schema']}.{table}", pg_rows, duck_rows, tmp_path, mode)
    with latin1_connect.cursor() as cur:
        cur.execute(
            "SELECT column_name, character_set_name FROM information_schema.columns"
            " WHERE table_schema = %s AND table_name = %s ORDER BY ordinal_position",
            [latin1_db.database, table],
        )
        charsets = dict(cur.fetchall())
        cur.execute(f"SELECT id, name, label{', data' if with_bytes else ''} FROM `{table}` ORDER BY id")
        rows = [tuple(row) for row in cur.fetchall()]
    assert charsets["name"] == charsets["label"] == "utf8mb4"
    expected = [(i, n, n, bytes(d)) if with_bytes else (i, n, n) for i, n, d in ROWS]
    assert rows == expected
    if with_bytes:
        assert charsets["data"] is None  # binary, no character set


def test_an_empty_table_made_here_has_utf8mb4_text(latin1_db, latin1_connect):
    target_ddl.empty_target_table(latin1_db.output(), latin1_db.database, "t_empty",
                                  [("name", "VARCHAR"), ("label", "VARCHAR(40)")])
    with latin1_connect.cursor() as cur:
        cur.execute("INSERT INTO t_empty (name, label) VALUES (%s, %s)", [NAMES[0], NAMES[1]])
        cur.execute("SELECT name, label FROM t_empty")
        assert cur.fetchall() == ((NAMES[0], NAMES[1]),)


def test_a_seed_replaces_a_latin1_table_it_cannot_fill(latin1_db, latin1_connect, tmp_path):
    with latin1_connect.cursor() as cur:
        cur.execute("CREATE TABLE t_old_seed (id bigint, name longtext, label longtext)")
        cur.execute("INSERT INTO t_old_seed VALUES (9, 'old', 'old')")
    _seed(Ferry(), latin1_db.output(), "t_old_seed", None, None, tmp_path, "full-refresh")
    with latin1_connect.cursor() as cur:
        cur.execute("SELECT id, name, label FROM t_old_seed ORDER BY id")
        assert [tuple(row) for row in cur.fetchall()] == [(i, n, n) for i, n, _ in ROWS]
