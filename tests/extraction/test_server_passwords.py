"""Passwords on servers that check them: a PostgreSQL password with blanks reaches the server on
every movement (Sling's driver reads it from a password file of the run's own) and on the run's
own connections; a MySQL/MariaDB password Sling cannot pass on is refused before anything runs.
The planted secret shows nowhere: not in an error, a log line, the output or a file."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
import uuid
from pathlib import Path
from urllib.parse import quote, quote_plus

import duckdb
import psycopg
import pytest

from wend.extraction.ferry import Ferry

TAG = uuid.uuid4().hex[:8]
# Blanks at both ends and inside, beside the characters the password file escapes.
ODD = f" planted {TAG} x:y\\z "

MOVEMENTS = {
    "postgres-into-duckdb": lambda ferry, pg, tmp: ferry.extract_to_duckdb(
        pg, str(tmp / "w.duckdb"), "SELECT current_user AS who", "main.who"),
    "postgres-to-postgres": lambda ferry, pg, tmp: ferry.extract_to_target(
        pg, pg, "SELECT current_user AS who", "public.who"),
    "postgres-to-sqlite": lambda ferry, pg, tmp: ferry.load_cross_target(
        pg, {"type": "sqlite", "path": str(tmp / "w.db")}, "(SELECT current_user AS who) AS q", "who"),
    "duckdb-into-postgres": lambda ferry, pg, tmp: ferry.load_from_duckdb(
        _duck(tmp), pg, "SELECT who FROM main.src", "public.who"),
    "seed-into-postgres": lambda ferry, pg, tmp: ferry.load_seed(_csv(tmp), pg, "public.who"),
}


def _duck(tmp: Path) -> str:
    path = str(tmp / "src.duckdb")
    with duckdb.connect(path) as con:
        con.execute("CREATE TABLE main.src AS SELECT 'moved' AS who")
    return path


def _csv(tmp: Path) -> str:
    (tmp / "who.csv").write_text("who\nmoved\n")
    return str(tmp / "who.csv")


def _written(pg: dict, tmp: Path, movement: str) -> list[tuple]:
    if movement == "postgres-into-duckdb":
        with duckdb.connect(str(tmp / "w.duckdb"), read_only=True) as con:
            return con.execute("SELECT who FROM main.who").fetchall()
    if movement == "postgres-to-sqlite":
        import sqlite3

        con = sqlite3.connect(tmp / "w.db")
        try:
            return con.execute("SELECT who FROM who").fetchall()
        finally:
            con.close()
    with psycopg.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=pg["password"],
                         dbname=pg["dbname"]) as con:
        return con.execute("SELECT who FROM public.who").fetchall()


def _shows(secret: str, texts) -> bool:
    forms = (secret, quote(secret, safe=""), quote_plus(secret, safe=""), secret.strip())
    return any(form in text for text in texts for form in forms)


def _files_holding(folder: Path, secret: str) -> list[Path]:
    return [path for path in folder.rglob("*") if path.is_file() and secret.strip().encode() in path.read_bytes()]


@pytest.mark.parametrize("movement", MOVEMENTS)
def test_a_postgres_password_with_blanks_reaches_the_server_on_every_movement(
        movement, password_role, tmp_path, caplog, capfd, monkeypatch):
    pg = password_role(ODD)
    run_tmp = tmp_path / "tmp"
    run_tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(run_tmp))
    caplog.set_level(logging.DEBUG)
    MOVEMENTS[movement](Ferry(), pg, tmp_path)
    expected = [("moved",)] if movement in ("duckdb-into-postgres", "seed-into-postgres") else [(pg["user"],)]
    assert _written(pg, tmp_path, movement) == expected
    out, err = capfd.readouterr()
    assert not _shows(ODD, [out, err, caplog.text])
    assert _files_holding(tmp_path, ODD) == [] and list(run_tmp.iterdir()) == []


@pytest.mark.parametrize("password", [" ", "a b", "trailing ", "x:y\\z w", "é €\t b", "p@/:%+ q#?&="],
                         ids=["blank-alone", "inside", "trailing", "escaped-characters", "beyond-ascii", "url-characters"])
def test_postgres_passwords_reach_sling_as_written(password, password_role, tmp_path):
    pg = password_role(password)
    Ferry().extract_to_duckdb(pg, str(tmp_path / "w.duckdb"), "SELECT current_user AS who", "main.who")
    assert _written(pg, tmp_path, "postgres-into-duckdb") == [(pg["user"],)]


def test_a_wrong_postgres_password_with_a_blank_fails_as_the_server_says_and_shows_nothing(
        password_role, tmp_path, caplog):
    pg = password_role(ODD)
    caplog.set_level(logging.DEBUG)
    wrong = {**pg, "password": ODD + "wrong "}
    with pytest.raises(RuntimeError, match="password authentication failed for user") as raised:
        Ferry().extract_to_duckdb(wrong, str(tmp_path / "w.duckdb"), "SELECT 1 AS a", "main.a")
    assert not _shows(ODD, [str(raised.value), caplog.text])


def _project(root: Path, outputs: dict, default: str) -> Path:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "kiln_project.yml").write_text("name: pw\nprofile: pw\n")
    (root / "profiles.yml").write_text(json.dumps({"pw": {"target": default, "outputs": outputs}}))
    return root


def _wend(root: Path, tmp: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "wend.cli", *args, "--project-dir", str(root), "--profiles-dir", str(root)],
        env={**os.environ, "TMPDIR": str(tmp)}, capture_output=True, text=True, timeout=240,
    )


def test_a_build_on_a_postgres_output_whose_password_holds_blanks(password_role, tmp_path):
    """Seeds, a pushdown, a direct movement and the crucible, all on an output whose password
    holds blanks: everything builds, and the password is in no output line and no file."""
    pg = password_role(ODD)
    with psycopg.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=ODD, dbname=pg["dbname"],
                         autocommit=True) as con:
        con.execute("CREATE TABLE public.orders AS SELECT g AS id, g * 10 AS amount FROM generate_series(1, 5) g")
    root = _project(tmp_path / "p", {
        "pg": pg, "dev": {"type": "duckdb", "path": str(tmp_path / "p" / "dev.duckdb"), "schema": "main"},
    }, "dev")
    (root / "models" / "sources.yml").write_text(
        "sources:\n  - {name: shop, connection: pg, schema: public, tables: [{name: orders}]}\n")
    (root / "seeds" / "rates.csv").write_text("id,rate\n1,2\n2,3\n")
    models = {
        "on_pg": "{{ config(target='pg') }} select id, amount from {{ source('shop', 'orders') }}",
        "moved": "select id, amount from {{ source('shop', 'orders') }}",
        "joined": "select o.id, o.amount * r.rate as total from {{ source('shop', 'orders') }} o"
                  " join {{ ref('rates') }} r on r.id = o.id",
    }
    for name, text in models.items():
        (root / "models" / f"{name}.sql").write_text(text)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    done = _wend(root, tmp, "build")
    assert done.returncode == 0, done.stdout + done.stderr
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT count(*) FROM main.moved").fetchone() == (5,)
        assert con.execute("SELECT sum(total) FROM main.joined").fetchone() == (80,)
    with psycopg.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=ODD, dbname=pg["dbname"]) as con:
        assert con.execute("SELECT count(*) FROM public.on_pg").fetchone() == (5,)
    assert not _shows(ODD, [done.stdout, done.stderr])
    assert [path for path in _files_holding(root, ODD) if path.name != "profiles.yml"] == []
    assert list(tmp.iterdir()) == []


@pytest.mark.parametrize("engine", ["mariadb", "mysql"])
def test_a_mysql_password_with_a_blank_is_refused_before_anything_runs(engine, mariadb_db, tmp_path):
    secret = f"planted {TAG}"
    outputs = {
        "dev": {"type": "duckdb", "path": str(tmp_path / "p" / "dev.duckdb"), "schema": "main"},
        "mdb": mariadb_db.output(type=engine, password=secret),
    }
    root = _project(tmp_path / "p", outputs, "dev")
    (root / "models" / "first.sql").write_text("select 1 as x")
    (root / "models" / "on_mdb.sql").write_text("{{ config(target='mdb') }} select 1 as x")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    done = _wend(root, tmp, "build")
    assert done.returncode != 0
    assert f"output 'mdb' has a 'password' that holds a blank, which Sling cannot hand to {engine}" in done.stdout + done.stderr
    assert not _shows(secret, [done.stdout, done.stderr])
    assert not (root / "dev.duckdb").exists()  # nothing ran, not even the model on the default target
