"""Incremental models over keys of every type family, on every target engine: the rows each build
keeps are compared with the rows the key's rule selects, after every build."""

from __future__ import annotations

import datetime
import decimal
import shutil
import sqlite3
import textwrap
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import duckdb
import pytest
import yaml

from wend import cli

DAY = datetime.date(2024, 1, 1)
MOMENT = datetime.datetime(2024, 1, 1, 9, 59, 59, 500000)


@dataclass(frozen=True)
class Key:
    """A key column: its DuckDB type, its value for step n, and a value read back from a target."""

    column: str
    duckdb_type: str
    value: Callable[[int], Any]
    normal: Callable[[Any], Any]


def _moment(value: Any) -> datetime.datetime:
    return datetime.datetime.fromisoformat(value) if isinstance(value, str) else value


def _day(value: Any) -> datetime.date:
    return datetime.date.fromisoformat(value) if isinstance(value, str) else value


# Steps that cross digit boundaries (7 -> 8, 12, 100) so that text order differs from the type's.
KEYS = [
    Key("k_int", "BIGINT", lambda n: n, int),
    Key("k_dec", "DECIMAL(10,2)", lambda n: decimal.Decimal(n) + decimal.Decimal("0.25"),
        lambda v: decimal.Decimal(str(v)).quantize(decimal.Decimal("0.01"))),
    Key("k_date", "DATE", lambda n: DAY + datetime.timedelta(days=n), _day),
    Key("k_ts", "TIMESTAMP", lambda n: MOMENT + datetime.timedelta(seconds=n), _moment),
    Key("k_text", "VARCHAR", str, str),
]

# Each build's new source rows by step; None is a row whose keys are NULL. A build takes a tie
# with the newest kept key (7 after the first, 12 after the second) only with unique_key.
BATCHES = [[1, 2, 7, None], [8, 12, 12, 7, None], [12, 100, 99], []]


def _rows(batches: list[list[int | None]]) -> list[tuple[int, int | None]]:
    """(id, step) of every source row, ids in arrival order."""
    steps = [step for batch in batches for step in batch]
    return list(enumerate(steps, start=1))


def expected_builds(key: Key, merged: bool, batches: list[list[int | None]] = BATCHES) -> list[tuple[list[tuple], int]]:
    """For each build: the (id, key) rows the model holds afterwards, and the rows it wrote."""
    kept: list[tuple] = []
    builds = []
    seen = 0
    for number, batch in enumerate(batches):
        arrived = [(i, None if n is None else key.value(n)) for i, n in _rows(batches[: number + 1])[seen:]]
        seen += len(batch)
        if number == 0:
            new = arrived
        else:
            newest = max(value for _, value in kept if value is not None)
            new = [(i, v) for i, v in arrived if v is not None and (v > newest or (merged and v == newest))]
        kept += new
        builds.append((sorted(kept, key=lambda row: row[0]), len(new)))
    return builds


# --- engines --------------------------------------------------------------------------------------

TARGETS = ["postgres", "mariadb", "sqlite", "duckdb"]
SQL_TYPES = {
    "postgres": {"BIGINT": "bigint", "DECIMAL(10,2)": "numeric(10,2)", "DATE": "date", "TIMESTAMP": "timestamp",
                 "VARCHAR": "varchar(20)"},
    "mariadb": {"BIGINT": "bigint", "DECIMAL(10,2)": "decimal(10,2)", "DATE": "date", "TIMESTAMP": "datetime(6)",
                "VARCHAR": "varchar(20)"},
    "sqlite": {"BIGINT": "INTEGER", "DECIMAL(10,2)": "NUMERIC", "DATE": "DATE", "TIMESTAMP": "TIMESTAMP",
               "VARCHAR": "TEXT"},
    "duckdb": {name: name for name in ("BIGINT", "DECIMAL(10,2)", "DATE", "TIMESTAMP", "VARCHAR")},
}


class Engine:
    """One target database of a test: its output config, and plain statements on it."""

    def __init__(self, kind: str, folder: Path, request: pytest.FixtureRequest) -> None:
        self.kind = kind
        if kind == "postgres":
            self.config = request.getfixturevalue("postgres_db").output()
            self._connect = request.getfixturevalue("pg_connect")
        elif kind == "mariadb":
            self.config = request.getfixturevalue("mariadb_db").output()
            self._connect = request.getfixturevalue("mariadb_connect")
        else:
            path = folder / ("dev.db" if kind == "sqlite" else "dev.duckdb")
            self.config = {"type": kind, "path": str(path), "schema": "main"}
            self._connect = (lambda: sqlite3.connect(path, isolation_level=None)) if kind == "sqlite" \
                else (lambda: duckdb.connect(str(path)))

    def run(self, sql: str, params: list | tuple = ()) -> list[tuple]:
        con = self._connect()
        try:
            cursor = con.cursor()
            statement = sql.replace("?", "%s") if self.kind in ("postgres", "mariadb") else sql
            cursor.execute(statement, list(params)) if params else cursor.execute(statement)
            rows = [tuple(row) for row in cursor.fetchall()] if cursor.description else []
            if self.kind == "mariadb":
                con.commit()
            return rows
        finally:
            if self.kind in ("sqlite", "duckdb"):
                con.close()

    def value(self, value: Any) -> Any:
        if self.kind == "sqlite" and isinstance(value, (decimal.Decimal, datetime.date)):
            return str(value)
        return value

    def drop(self, *names: str) -> None:
        for name in names:
            self.run(f"DROP TABLE IF EXISTS {name}")


def _write_events(engine: Engine | None, source: Path, rows: list[tuple[int, int | None]], first: bool) -> None:
    """Add rows to the source table events: in src.duckdb, or on the target itself."""
    columns = ", ".join(f"{key.column} {SQL_TYPES[engine.kind if engine else 'duckdb'][key.duckdb_type]}"
                        for key in KEYS)
    values = [(i, *(None if n is None else key.value(n) for key in KEYS), f"row {i}") for i, n in rows]
    marks = ", ".join("?" for _ in range(len(KEYS) + 2))
    if engine is None:
        with duckdb.connect(str(source)) as con:
            if first:
                con.execute(f"CREATE TABLE events (id INTEGER, {columns}, note VARCHAR)")
            if values:
                con.executemany(f"INSERT INTO events VALUES ({marks})", values)
        return
    if first:
        engine.drop("events")
        engine.run(f"CREATE TABLE events (id INTEGER, {columns}, note VARCHAR(20))")
    for row in values:
        engine.run(f"INSERT INTO events VALUES ({marks})", [engine.value(v) for v in row])


def _model(key: Key, merged: bool, source: str) -> str:
    extra = ", unique_key='id'" if merged else ""
    feed = ", incremental_source='src.events'" if source == "src" else ""
    return (f"{{{{ config(materialized='incremental', incremental_key='{key.column}'{feed}{extra}) }}}}"
            f" select id, {key.column}, note from {{{{ source('{source}', 'events') }}}}")


def _project(folder: Path, target: dict, pushdown: bool) -> Path:
    project = folder / "project"
    (project / "models").mkdir(parents=True)
    (project / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    sources = [{"name": "src", "connection": "src", "tables": [{"name": "events"}]},
               {"name": "local", "tables": [{"name": "events"}]}]
    (project / "models" / "sources.yml").write_text(yaml.safe_dump({"sources": sources if pushdown else sources[:1]}))
    outputs = {"dev": target, "src": {"type": "duckdb", "path": str(folder / "src.duckdb"), "schema": "main"}}
    (project / "profiles.yml").write_text(yaml.safe_dump({"p": {"target": "dev", "outputs": outputs}}))
    return project


def build(project: Path, *args: str) -> int:
    return cli.run(["build", "--project-dir", str(project), "--profiles-dir", str(project), *args])


@pytest.mark.parametrize("merged", [True, False], ids=["unique-key", "no-unique-key"])
@pytest.mark.parametrize("path", ["crucible", "pushdown"])
@pytest.mark.parametrize("target", TARGETS)
def test_incremental_keys_keep_every_row_their_rule_selects(tmp_path, request, capsys, target, path, merged):
    engine = Engine(target, tmp_path, request)
    project = _project(tmp_path, engine.config, path == "pushdown")
    source = "src" if path == "crucible" else "local"
    names = [f"inc_{key.column}" for key in KEYS]
    for key, name in zip(KEYS, names):
        (project / "models" / f"{name}.sql").write_text(_model(key, merged, source))
    expected = {key.column: expected_builds(key, merged) for key in KEYS}
    rows = _rows(BATCHES)
    try:
        seen = 0
        for number, batch in enumerate(BATCHES):
            _write_events(engine if path == "pushdown" else None, tmp_path / "src.duckdb",
                          rows[seen:seen + len(batch)], first=number == 0)
            seen += len(batch)
            capsys.readouterr()
            assert build(project) == 0
            out = capsys.readouterr().out
            for key, name in zip(KEYS, names):
                kept, written = expected[key.column][number]
                held = sorted((i, None if v is None else key.normal(v))
                              for i, v in engine.run(f"SELECT id, {key.column} FROM {name}"))
                assert held == kept, f"{name} after build {number + 1}"
                if number:
                    line = next(line for line in out.splitlines() if f"model {name} " in line)
                    assert f"(+{written} rows)" in line, line
    finally:
        if target in ("postgres", "mariadb"):
            engine.drop("events", *names)


# --- a key that names no column of the model's result --------------------------------------------

# typo: (model config past materialized, the columns selected, what the line names)
KEY_TYPOS = {
    "incremental-key-aliased": ("incremental_key='k_int'", "id, k_int as k, note", "config incremental_key 'k_int'"),
    "unique-key-typo": ("incremental_key='k_int', unique_key='idd'", "id, k_int, note", "config unique_key 'idd'"),
}


@pytest.mark.parametrize("typo", list(KEY_TYPOS), ids=list(KEY_TYPOS))
@pytest.mark.parametrize("path", ["crucible", "pushdown"])
@pytest.mark.parametrize("target", ["postgres", "duckdb"])
def test_a_key_outside_the_result_fails_the_first_build_naming_the_config(tmp_path, request, capsys, target, path,
                                                                            typo):
    engine = Engine(target, tmp_path, request)
    project = _project(tmp_path, engine.config, path == "pushdown")
    source = "src" if path == "crucible" else "local"
    config, columns, said = KEY_TYPOS[typo]
    feed = ", incremental_source='src.events'" if source == "src" else ""
    (project / "models" / "inc_typo.sql").write_text(
        f"{{{{ config(materialized='incremental', {config}{feed}) }}}}"
        f" select {columns} from {{{{ source('{source}', 'events') }}}}")
    _write_events(engine if path == "pushdown" else None, tmp_path / "src.duckdb", _rows(BATCHES)[:4], first=True)
    try:
        capsys.readouterr()
        assert build(project) == 1
        line = next(line for line in capsys.readouterr().out.splitlines() if "model inc_typo" in line)
        held = ", ".join(column.split()[-1] for column in columns.split(", "))
        assert line.endswith(f"{said} of model inc_typo is not a column of its result (columns: {held})"), line
        kinds = "('BASE TABLE', 'VIEW')" if target == "postgres" else "('BASE TABLE', 'VIEW', 'LOCAL TEMPORARY')"
        assert engine.run(f"SELECT table_name FROM information_schema.tables WHERE table_name = 'inc_typo'"
                          f" AND table_type IN {kinds}") == []
    finally:
        if target == "postgres":
            engine.drop("events", "inc_typo")


# --- a target that fell behind the cache ------------------------------------------------------------


@pytest.mark.parametrize("merged", [True, False], ids=["unique-key", "no-unique-key"])
@pytest.mark.parametrize("case", ["other-folder", "restored-target"])
def test_a_target_behind_the_cache_gets_every_row(tmp_path, monkeypatch, caplog, case, merged):
    """The target is a relative DuckDB path: run from another folder it is another file."""
    folder = tmp_path / "work"
    folder.mkdir()
    project = _project(folder, {"type": "duckdb", "path": "dev.duckdb", "schema": "main"}, pushdown=False)
    key = KEYS[0]
    (project / "models" / "inc.sql").write_text(_model(key, merged, "src"))
    rows = _rows(BATCHES)
    monkeypatch.chdir(project)
    _write_events(None, folder / "src.duckdb", rows[:4], first=True)
    assert build(project) == 0
    _write_events(None, folder / "src.duckdb", rows[4:9], first=False)
    if case == "other-folder":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        monkeypatch.chdir(elsewhere)
        caplog.clear()
        assert build(project) == 0
        assert "WEND009: Default target hostname changed from" in caplog.text
        assert (elsewhere / "dev.duckdb").exists()
        monkeypatch.chdir(project)
    else:
        shutil.copy(project / "dev.duckdb", tmp_path / "saved.duckdb")
        assert build(project) == 0
        shutil.copy(tmp_path / "saved.duckdb", project / "dev.duckdb")  # restored from before that build
    _write_events(None, folder / "src.duckdb", rows[9:], first=False)
    assert build(project) == 0
    # Built whole again: every row, those that the key's rule would have passed over too.
    kept = [(i, None if n is None else key.value(n)) for i, n in rows]
    with duckdb.connect(str(project / "dev.duckdb"), read_only=True) as con:
        assert sorted(con.execute(f"SELECT id, {key.column} FROM inc").fetchall()) == kept


# --- a SQLite source keeping moments as ISO text ---------------------------------------------------

ISO_MOMENTS = [(1, "2024-01-01T10:00:00"), (2, "2024-01-01T10:00:00.25"), (3, "2024-01-01 10:00:00.5")]


@pytest.mark.parametrize("merged", [True, False], ids=["unique-key", "no-unique-key"])
def test_sqlite_moments_in_iso_text_are_not_taken_again(tmp_path, capsys, merged):
    source = tmp_path / "src.db"
    with sqlite3.connect(source) as con:
        con.execute("CREATE TABLE events (id INTEGER, stamp TIMESTAMP)")
        con.executemany("INSERT INTO events VALUES (?, ?)", ISO_MOMENTS)
    project = tmp_path / "project"
    (project / "models").mkdir(parents=True)
    (project / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    (project / "models" / "sources.yml").write_text(
        "sources:\n  - name: src\n    connection: src\n    tables: [{name: events}]\n")
    (project / "profiles.yml").write_text(textwrap.dedent(f"""\
        p:
          target: dev
          outputs:
            dev: {{type: duckdb, path: "{tmp_path / 'dev.duckdb'}", schema: main}}
            src: {{type: sqlite, path: "{source}", schema: main}}
        """))
    extra = ", unique_key='id'" if merged else ""
    (project / "models" / "inc.sql").write_text(
        f"{{{{ config(materialized='incremental', incremental_key='stamp'{extra}) }}}}"
        " select id, stamp from {{ source('src', 'events') }}")
    assert build(project) == 0
    for _ in range(2):
        capsys.readouterr()
        assert build(project) == 0
        assert "incremental main.inc (+0 rows)" in capsys.readouterr().out
    with sqlite3.connect(source) as con:
        con.executemany("INSERT INTO events VALUES (?, ?)", [(4, "2024-01-01T10:00:00.75"), (5, "2024-01-01T09:00:00")])
    capsys.readouterr()
    assert build(project) == 0
    assert "incremental main.inc (+1 rows)" in capsys.readouterr().out
    with duckdb.connect(str(tmp_path / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT id FROM inc ORDER BY id").fetchall() == [(1,), (2,), (3,), (4,)]
    with duckdb.connect(str(project / ".wend" / "cache.duckdb"), read_only=True) as con:
        assert con.execute("SELECT COUNT(*) FROM __model__inc").fetchall() == [(4,)]


# --- the direct path ---------------------------------------------------------------------------------


@pytest.mark.parametrize("target", TARGETS)
def test_the_direct_path_reads_once_and_an_emptied_result_empties_the_table(tmp_path, request, capsys, target):
    """A PostgreSQL source whose query counts its rows on a sequence as it reads them."""
    engine = Engine(target, tmp_path, request)
    postgres_db, pg = request.getfixturevalue("postgres_db"), request.getfixturevalue("pg_connect")()
    schema = f"wend_direct_{target}"
    pg.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
    pg.execute(f"CREATE SCHEMA {schema}")
    pg.execute(f"CREATE TABLE {schema}.nums AS SELECT g AS n FROM generate_series(1, 3) g")
    pg.execute(f"CREATE SEQUENCE {schema}.tick")
    project = tmp_path / "project"
    (project / "models").mkdir(parents=True)
    (project / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    (project / "models" / "sources.yml").write_text(yaml.safe_dump({"sources": [
        {"name": "p", "connection": "pgsrc", "schema": schema, "tables": [{"name": "nums"}]}]}))
    outputs = {"dev": engine.config, "pgsrc": postgres_db.output(schema=schema)}
    (project / "profiles.yml").write_text(yaml.safe_dump({"p": {"target": "dev", "outputs": outputs}}))
    (project / "models" / "direct.sql").write_text(
        f"select n, nextval('{schema}.tick') AS v from {{{{ source('p', 'nums') }}}}")
    try:
        assert build(project) == 0
        assert "sling_direct: table" in capsys.readouterr().out
        assert sorted(row[0] for row in engine.run("SELECT n FROM direct")) == [1, 2, 3]
        # One read of the three rows; Sling may look at one more for the result's columns.
        assert pg.execute(f"SELECT last_value FROM {schema}.tick").fetchone()[0] <= 4
        pg.execute(f"DELETE FROM {schema}.nums")
        assert build(project) == 0
        assert "(0 rows)" in capsys.readouterr().out
        assert engine.run("SELECT COUNT(*) FROM direct") == [(0,)]
    finally:
        pg.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
        if target in ("postgres", "mariadb"):
            engine.drop("direct")


# --- rows at the watermark with unique_key ----------------------------------------------------------


def test_rows_at_the_watermark_move_again_only_when_they_changed(tmp_path, capsys):
    """The source rows at the watermark are read again; the model runs on them only when one is
    new or changed, and nothing else moves otherwise."""
    project = _project(tmp_path, {"type": "duckdb", "path": str(tmp_path / "dev.duckdb"), "schema": "main"},
                       pushdown=False)
    (project / "models" / "inc.sql").write_text(_model(KEYS[0], True, "src"))
    _write_events(None, tmp_path / "src.duckdb", [(1, 1), (2, 7)], first=True)

    def build_line() -> str:
        capsys.readouterr()
        assert build(project) == 0
        return next(line for line in capsys.readouterr().out.splitlines() if "model inc " in line)

    build_line()
    assert "(+0 rows), 1 source rows extracted" in build_line()
    with duckdb.connect(str(tmp_path / "src.duckdb")) as con:
        con.execute("UPDATE events SET note = 'changed' WHERE id = 2")
    assert "(+1 rows), 1 source rows extracted" in build_line()
    _write_events(None, tmp_path / "src.duckdb", [(3, 7)], first=False)
    assert "(+1 rows), 2 source rows extracted" in build_line()
    assert "(+0 rows), 2 source rows extracted" in build_line()
    with duckdb.connect(str(tmp_path / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT id, k_int, note FROM inc ORDER BY id").fetchall() == [
            (1, 1, "row 1"), (2, 7, "changed"), (3, 7, "row 3")]


# --- text keys under collations that do not order by bytes ----------------------------------------

# Each build's new key values; every row has an id of its own. Past the newest kept key in byte
# order (DuckDB's): 'a', 'B ', 'b' after 'B'; '€' (U+20AC, before 'é' in latin1's bytes) after
# 'é', never 'z', 'c' or 'É', which some collations put after it or beside it.
TEXT_BATCHES = [["B"], ["a", "B ", "b", "c ", "é"], ["€", "é", "z", "c", "É"]]


@dataclass(frozen=True)
class TextSource:
    """A source engine holding the key under a collation of its own."""

    name: str
    column: str  # the key column's definition

    def output(self, folder: Path, request: pytest.FixtureRequest) -> dict:
        if self.name.startswith("mariadb"):
            return request.getfixturevalue("mariadb_db").output()
        if self.name == "postgres":
            return request.getfixturevalue("postgres_db").output()
        return {"type": self.name, "path": str(folder / f"text.{self.name}"), "schema": "main"}


TEXT_SOURCES = [
    TextSource("mariadb", "varchar(10)"),  # the database default, utf8mb4_general_ci
    TextSource("mariadb_latin1", "varchar(10) CHARACTER SET latin1"),  # bytes in another order
    TextSource("postgres", 'varchar(10) COLLATE "en-US-x-icu"'),
    TextSource("sqlite", "TEXT COLLATE NOCASE"),
    TextSource("duckdb", "VARCHAR COLLATE NOCASE"),
]
# A table on the target itself, under its engine's own collation: built in place.
LOCAL_TEXT = {"postgres": TEXT_SOURCES[2].column, "mariadb": TEXT_SOURCES[0].column,
              "sqlite": TEXT_SOURCES[3].column, "duckdb": TEXT_SOURCES[4].column}


def _text_rows(source: TextSource, table: str, rows: list[tuple[int, str]], first: bool, folder: Path,
               request: pytest.FixtureRequest) -> None:
    if source.name.startswith("mariadb"):
        con = request.getfixturevalue("mariadb_connect")()
        marks = "%s, %s"
    elif source.name == "postgres":
        con = request.getfixturevalue("pg_connect")()
        marks = "%s, %s"
    elif source.name == "sqlite":
        con = sqlite3.connect(folder / "text.sqlite", isolation_level=None)
        marks = "?, ?"
    else:
        con = duckdb.connect(str(folder / "text.duckdb"))
        marks = "?, ?"
    try:
        cursor = con.cursor()
        if first:
            cursor.execute(f"DROP TABLE IF EXISTS {table}")
            cursor.execute(f"CREATE TABLE {table} (id INTEGER, kv {source.column})")
        for row in rows:
            cursor.execute(f"INSERT INTO {table} VALUES ({marks})", row)
        if source.name.startswith("mariadb"):
            con.commit()
    finally:
        if source.name in ("sqlite", "duckdb"):
            con.close()


@pytest.mark.parametrize("merged", [True, False], ids=["unique-key", "no-unique-key"])
@pytest.mark.parametrize("target", TARGETS)
def test_text_keys_under_any_collation_lose_no_row(tmp_path, request, capsys, target, merged):
    """Every source keeps the key under a collation whose order is not DuckDB's byte order; each
    model reads one of them into the target on the crucible path, and one reads a table of the
    target itself in place."""
    engine = Engine(target, tmp_path, request)
    table = f"wm_{target}_{'merged' if merged else 'plain'}"  # and the source's name
    key = Key("kv", "VARCHAR", lambda n: [v for batch in TEXT_BATCHES for v in batch][n - 1], str)
    steps = [[sum(len(b) for b in TEXT_BATCHES[:number]) + i + 1 for i in range(len(batch))]
             for number, batch in enumerate(TEXT_BATCHES)]
    expected = expected_builds(key, merged, steps)
    project = tmp_path / "project"
    (project / "models").mkdir(parents=True)
    (project / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    outputs = {"dev": engine.config}
    sources = []
    extra = ", unique_key='id'" if merged else ""
    for source in TEXT_SOURCES:
        outputs[source.name] = source.output(tmp_path, request)
        sources.append({"name": source.name, "connection": source.name,
                        "tables": [{"name": f"{table}_{source.name}"}]})
        (project / "models" / f"text_{source.name}.sql").write_text(
            f"{{{{ config(materialized='incremental', incremental_key='kv'{extra}) }}}}"
            f" select id, kv from {{{{ source('{source.name}', '{table}_{source.name}') }}}}")
    sources.append({"name": "local", "tables": [{"name": f"{table}_local"}]})
    (project / "models" / "text_local.sql").write_text(
        f"{{{{ config(materialized='incremental', incremental_key='kv'{extra}) }}}}"
        f" select id, kv from {{{{ source('local', '{table}_local') }}}}")
    models = [f"text_{source.name}" for source in TEXT_SOURCES] + ["text_local"]
    (project / "models" / "sources.yml").write_text(yaml.safe_dump({"sources": sources}))
    (project / "profiles.yml").write_text(yaml.safe_dump({"p": {"target": "dev", "outputs": outputs}}))
    rows = [(i, key.value(i)) for batch in steps for i in batch]
    try:
        seen = 0
        for number, batch in enumerate(steps):
            for source in TEXT_SOURCES:
                _text_rows(source, f"{table}_{source.name}", rows[seen:seen + len(batch)], number == 0,
                           tmp_path, request)
            if number == 0:
                engine.drop(f"{table}_local")
                engine.run(f"CREATE TABLE {table}_local (id INTEGER, kv {LOCAL_TEXT[target]})")
            for row in rows[seen:seen + len(batch)]:
                engine.run(f"INSERT INTO {table}_local VALUES (?, ?)", row)
            seen += len(batch)
            capsys.readouterr()
            assert build(project) == 0
            out = capsys.readouterr().out
            kept, written = expected[number]
            for name in models:
                held = sorted(tuple(row) for row in engine.run(f"SELECT id, kv FROM {name}"))
                assert held == kept, f"{name} after build {number + 1}"
                if number:
                    line = next(line for line in out.splitlines() if f"model {name} " in line)
                    assert f"(+{written} rows)" in line, line
    finally:
        if target in ("postgres", "mariadb"):
            engine.drop(*models, f"{table}_local")
        for source in TEXT_SOURCES:
            if source.name.startswith("mariadb") or source.name == "postgres":
                _drop_text_source(source, f"{table}_{source.name}", request)


def _drop_text_source(source: TextSource, table: str, request: pytest.FixtureRequest) -> None:
    connect = request.getfixturevalue("pg_connect" if source.name == "postgres" else "mariadb_connect")
    con = connect()
    con.cursor().execute(f"DROP TABLE IF EXISTS {table}")


# --- a text unique key is matched by its bytes on every target -------------------------------------

# The source's rows (id, kv, note, r) at each build, and the rows each build writes: 'b' and 'C '
# are keys of their own beside 'B' and 'C' (below the watermark 'C', then 'b', not read again); a
# note that changes only in case is a change, and so is a float's seventh digit (MySQL's FLOAT
# shows six) at the watermark.
TEXT_KEY_BUILDS = [
    ([(1, "B", "x", 1.5), (4, "C", "n", 4.5)], 2),
    ([(1, "B", "x", 1.5), (2, "b", "y", 100000.0078125), (3, "C ", "z", 3.5), (4, "C", "N", 4.5)], 3),
    ([(1, "B", "x", 1.5), (2, "b", "y", 100000.0234375), (3, "C ", "z", 3.5), (4, "C", "N", 4.5)], 1),
]
# Then, where the target keeps -0.0, a float at the watermark whose zero changes only its sign.
SIGN_BUILDS = [
    ([(1, "B", "x", 1.5), (2, "b", "y", 0.0), (3, "C ", "z", 3.5), (4, "C", "N", 4.5)], 1),
    ([(1, "B", "x", 1.5), (2, "b", "y", -0.0), (3, "C ", "z", 3.5), (4, "C", "N", 4.5)], 1),
]
SIGNED_TARGETS = ("postgres", "duckdb")


# The text columns' collation on the DuckDB source (crucible) or the target's own table (pushdown):
# none, or one that ignores case (MariaDB's default already does).
NOCASE_TEXT = {"sqlite": "TEXT COLLATE NOCASE", "duckdb": "VARCHAR COLLATE NOCASE",
               "postgres": "varchar(10) COLLATE wend_nocase"}
PG_NOCASE = ("CREATE COLLATION IF NOT EXISTS wend_nocase"
             " (provider = icu, locale = 'und-u-ks-level2', deterministic = false)")


@pytest.mark.parametrize("key", ["kv", "KV"], ids=["key", "key-upper-case"])
@pytest.mark.parametrize("nocase", [False, True], ids=["plain", "nocase"])
@pytest.mark.parametrize("pushdown", [False, True], ids=["crucible", "pushdown"])
@pytest.mark.parametrize("target", TARGETS)
def test_a_text_unique_key_replaces_only_its_own_row(tmp_path, request, capsys, target, pushdown, nocase, key):
    if nocase and pushdown and target not in NOCASE_TEXT:
        pytest.skip("the plain case holds the target's own collation")
    if key != "kv" and (nocase or not pushdown):
        pytest.skip("a key written in another case than its column: one row per target")
    engine = Engine(target, tmp_path, request)
    project = _project(tmp_path, engine.config, pushdown)
    source = "local" if pushdown else "src"
    feed = "" if pushdown else ", incremental_source='src.events'"
    (project / "models" / "inc.sql").write_text(
        f"{{{{ config(materialized='incremental', incremental_key='kv', unique_key='{key}'{feed}) }}}}"
        f" select id, kv, note, r from {{{{ source('{source}', 'events') }}}}")
    text, real = {"mariadb": ("varchar(10)", "float"), "postgres": ("varchar(10)", "real"),
                  "sqlite": ("TEXT", "REAL")}.get(target, ("VARCHAR", "FLOAT"))
    text = NOCASE_TEXT[target] if nocase and pushdown else text
    source_text = NOCASE_TEXT["duckdb"] if nocase else "VARCHAR"
    try:
        for number, (rows, written) in enumerate(TEXT_KEY_BUILDS + SIGN_BUILDS * (target in SIGNED_TARGETS)):
            if pushdown:
                if number == 0:
                    engine.drop("events")
                    if nocase and target == "postgres":
                        engine.run(PG_NOCASE)
                    engine.run(f"CREATE TABLE events (id INTEGER, kv {text}, note {text}, r {real})")
                engine.run("DELETE FROM events")
                for row in rows:
                    engine.run("INSERT INTO events VALUES (?, ?, ?, ?)", row)
            else:
                with duckdb.connect(str(tmp_path / "src.duckdb")) as con:
                    con.execute(f"CREATE OR REPLACE TABLE events (id INTEGER, kv {source_text}, note {source_text},"
                                " r FLOAT)")
                    con.executemany("INSERT INTO events VALUES (?, ?, ?, ?)", rows)
            capsys.readouterr()
            assert build(project) == 0, capsys.readouterr().out
            out, err = capsys.readouterr()
            line = next(line for line in out.splitlines() if "model inc " in line)
            assert "rows where its last build left" not in out + err, out + err
            double = "DOUBLE PRECISION" if target == "postgres" else "DOUBLE"  # as the float holds it
            got = sorted(engine.run(f"SELECT id, kv, note, CAST(r AS {double}) FROM inc"))
            assert got == rows and repr(got) == repr(rows), line  # the sign of a zero too
            if number:
                assert f"(+{written} rows)" in line, line
    finally:
        if target in ("postgres", "mariadb"):
            engine.drop("inc", "events")


def test_a_decimal_unique_key_matches_by_value_when_its_scale_widens(tmp_path, request, capsys):
    """Only text keys match by their bytes: a DECIMAL's text follows its column's scale."""
    engine = Engine("mariadb", tmp_path, request)
    project = _project(tmp_path, engine.config, False)
    (project / "models" / "inc.sql").write_text(
        "{{ config(materialized='incremental', incremental_key='id', unique_key='kd',"
        " incremental_source='src.events') }} select id, kd, note from {{ source('src', 'events') }}")
    builds = [("DECIMAL(18,6)", [(1, "1.5", "a"), (2, "2.25", "b")]),
              ("DECIMAL(20,8)", [(1, "1.5", "a"), (2, "2.25", "B"), (3, "1.5", "c")])]
    try:
        for kind, rows in builds:
            with duckdb.connect(str(tmp_path / "src.duckdb")) as con:
                con.execute(f"CREATE OR REPLACE TABLE events (id INTEGER, kd {kind}, note VARCHAR)")
                con.executemany("INSERT INTO events VALUES (?, ?, ?)", rows)
            assert build(project) == 0, capsys.readouterr().out
        assert sorted(engine.run("SELECT id, kd, note FROM inc")) == [
            (2, decimal.Decimal("2.25"), "B"), (3, decimal.Decimal("1.5"), "c")]
    finally:
        engine.drop("inc")
