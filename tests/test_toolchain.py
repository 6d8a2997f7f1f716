"""The real toolchain moves data offline: Sling, its DuckDB program, and the local servers."""

from __future__ import annotations

import os
import re
import sqlite3

import duckdb
import pytest

from wend import toolchain
from wend.extraction.sling_process import owned_replication
from wend.extraction.sling_process import private_replication_file as _private_replication_file

SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}
ROWS = [(1, "O'Brien"), (2, "Zoë"), (3, None)]


def _replicate(source: str, target: str, stream: str, obj: str, sql: str | None = None, defaults=None) -> str:
    from sling import Replication, ReplicationStream

    kwargs = {"object": obj, "mode": "full-refresh"}
    if sql:
        kwargs["sql"] = sql
    # Run as wend runs Sling: its process group, the duckdb program included, ends with the run.
    replication = owned_replication(Replication)(
        env=dict(SLING_ENV), source=source, target=target,
        streams={stream: ReplicationStream(**kwargs)}, **({"defaults": defaults} if defaults else {}),
    )
    with _private_replication_file(replication):
        return replication.run(return_output=True, env=dict(SLING_ENV)) or ""


def _reported_rows(output: str) -> int:
    counts = [int(m) for m in re.findall(r"(?:inserted|wrote)\s+(\d+)\s+rows", output)]
    assert counts, output
    return counts[-1]


def _pg_url(db) -> str:
    return f"postgresql://{db.user}@{db.host}:{db.port}/{db.database}?sslmode=disable"


def _mariadb_url(db) -> str:
    return f"mysql://{db.user}@{db.host}:{db.port}/{db.database}"


def test_offline_environment_points_at_installed_packages():
    settings = toolchain.offline_environment()
    for key in ("SLING_BINARY", "DUCKDB_PATH"):
        assert os.path.isfile(settings[key]) and os.access(settings[key], os.X_OK)
        assert os.environ[key]  # prepared for the whole session
    assert settings["SLING_DISABLE_TELEMETRY"] == "true"
    assert settings["DUCKDB_USE_INSTALLED_EXTENSIONS"] == "true"
    with duckdb.connect() as con:
        assert con.execute(
            "SELECT installed FROM duckdb_extensions() WHERE extension_name = 'httpfs'"
        ).fetchone() == (True,)


def test_prepare_keeps_user_settings(monkeypatch):
    monkeypatch.setenv("SLING_DISABLE_TELEMETRY", "false")
    applied = toolchain.prepare()
    assert "SLING_DISABLE_TELEMETRY" not in applied
    assert os.environ["SLING_DISABLE_TELEMETRY"] == "false"


def test_csv_into_duckdb_file(tmp_path):
    csv = tmp_path / "people.csv"
    csv.write_text('id,name\n1,"O\'Brien"\n2,Zoë\n3,\n', encoding="utf-8")
    target = tmp_path / "out.duckdb"
    output = _replicate(
        "file://.", f"duckdb://{target}", f"file://{csv}", "main.people",
        defaults={"source_options": {"header": True}, "target_options": {}},
    )
    assert _reported_rows(output) == 3
    with duckdb.connect(str(target), read_only=True) as con:
        # An empty CSV field arrives as empty text, not NULL.
        assert con.execute("SELECT id, name FROM main.people ORDER BY id").fetchall() == ROWS[:2] + [(3, "")]


def test_postgres_table_into_duckdb_file(tmp_path, postgres_db, pg_connect):
    con = pg_connect()
    con.execute("DROP TABLE IF EXISTS smoke_pg")
    con.execute("CREATE TABLE smoke_pg (id int, name text)")
    con.cursor().executemany("INSERT INTO smoke_pg VALUES (%s, %s)", ROWS)
    target = tmp_path / "out.duckdb"
    output = _replicate(_pg_url(postgres_db), f"duckdb://{target}", "custom_sql", "main.from_pg",
                        sql="SELECT * FROM public.smoke_pg")
    assert _reported_rows(output) == 3
    with duckdb.connect(str(target), read_only=True) as dcon:
        assert dcon.execute("SELECT id, name FROM main.from_pg ORDER BY id").fetchall() == ROWS


def test_duckdb_table_written_by_python_into_mariadb(tmp_path, mariadb_db, mariadb_connect):
    source = tmp_path / "src.duckdb"
    with duckdb.connect(str(source)) as dcon:
        dcon.execute("CREATE TABLE main.smoke (id INTEGER, name VARCHAR)")
        dcon.executemany("INSERT INTO main.smoke VALUES (?, ?)", ROWS)
    output = _replicate(f"duckdb://{source}", _mariadb_url(mariadb_db), "main.smoke",
                        f"{mariadb_db.database}.from_duckdb")
    assert _reported_rows(output) == 3
    with mariadb_connect().cursor() as cur:
        cur.execute("SELECT id, name FROM from_duckdb ORDER BY id")
        assert [tuple(r) for r in cur.fetchall()] == ROWS


def test_sqlite_table_into_postgres(tmp_path, postgres_db, pg_connect):
    source = tmp_path / "src.db"
    with sqlite3.connect(source) as scon:
        scon.execute("CREATE TABLE smoke (id INTEGER, name TEXT)")
        scon.executemany("INSERT INTO smoke VALUES (?, ?)", ROWS)
    output = _replicate(f"sqlite://{source}", _pg_url(postgres_db), "main.smoke", "public.from_sqlite")
    assert _reported_rows(output) == 3
    rows = pg_connect().execute("SELECT id, name FROM public.from_sqlite ORDER BY id").fetchall()
    assert rows == ROWS


def test_failed_run_raises_with_the_tools_message(tmp_path, postgres_db):
    with pytest.raises(Exception, match="does not exist"):
        _replicate(_pg_url(postgres_db), f"duckdb://{tmp_path / 'x.duckdb'}", "custom_sql", "main.x",
                   sql="SELECT * FROM public.no_such_table")
