"""The build command's task: the run task's runners in front of the framework's build task."""

from __future__ import annotations

import sqlite3
import uuid
from types import SimpleNamespace

import duckdb
import psycopg
import pymysql
import pytest
import yaml
from sqlglot import exp

from kiln.artifacts.schemas.results import RunStatus
from kiln.config import RuntimeConfig
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import SeedNode
from kiln.task.build import BuildTask
from kiln.task.run import RunTask
from wend import cli, connections
from wend.runners.sower import WendSower
from wend.tasks.build import WendBuildTask
from wend.tasks.run import WendRunTask


def test_lookup_order():
    assert WendBuildTask.__mro__[:4] == (WendBuildTask, WendRunTask, BuildTask, RunTask)
    assert WendBuildTask.__doc__.startswith("BuildTask with WEND extraction paths.")
    assert WendBuildTask.get_runner_type is WendRunTask.get_runner_type
    assert WendBuildTask.get_runner is WendRunTask.get_runner
    # What the run task does not define comes from the build task, even where RunTask has it.
    assert WendBuildTask.RESOURCE_TYPES is BuildTask.RESOURCE_TYPES
    assert WendBuildTask.__init__ is WendRunTask.__init__


def test_build_loads_seeds_through_sling(tmp_path):
    (tmp_path / "seeds").mkdir()
    (tmp_path / "seeds" / "codes.csv").write_text("code\nA\nB\n")
    output = {"type": "duckdb", "path": str(tmp_path / "target.duckdb")}
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"shop": {"outputs": {"dev": output}}}))
    task = WendBuildTask(SimpleNamespace(PROFILES_DIR=str(tmp_path)),
                         RuntimeConfig(target_name="dev", credentials=output, project_root=str(tmp_path),
                                       connections=connections),
                         Manifest().add(SeedNode(name="codes", schema="main")))
    assert isinstance(task.get_runner(task.manifest.nodes["seed.project.codes"]), WendSower)
    assert [(r.status, r.message) for r in task.run()] == [(RunStatus.Success, "INSERT 2")]
    with duckdb.connect(output["path"], read_only=True) as con:
        assert con.execute("SELECT code FROM main.codes ORDER BY code").fetchall() == [("A",), ("B",)]


# --- names as the databases hold them ---------------------------------------------------------

# case: the name of a source table on every engine (and of a PostgreSQL schema holding one); the
# models and the seed take it too, with "_" for what wend builds no name with (blanks, signs).
NAME_CASES = {
    "capitals": "MixedT",
    "blank": "Order Details",
    "hyphen": "my-tab",
    "comment-mark": "a--b",
    "order": "order",
    "select": "select",
    "non-ascii": "Ünïcødé",
    "punctuation": "it's (1.5%) a\\b",
}
NAME_ROWS = [(1, "a"), (2, "b;--c"), (3, None)]
# model suffix: (config head, source group, rows expected, path shown)
NAME_MODELS = {
    "": ("", "pg", NAME_ROWS, "default_pushdown"),
    "_maria": ("{{ config(target='maria') }}", "maria", NAME_ROWS, "non_default_pushdown"),
    "_lite": ("{{ config(target='lite') }}", "lite", NAME_ROWS, "non_default_pushdown"),
    "_duck": ("{{ config(target='duck') }}", "duck", NAME_ROWS, "non_default_pushdown"),
    "_from_lite": ("", "lite", NAME_ROWS, "sling_direct"),
    "_from_maria": ("", "maria", NAME_ROWS, "sling_direct"),
    "_from_duck": ("", "duck", NAME_ROWS, "sling_direct"),
}


def _text(value: str) -> str:
    """A string literal of the model's template."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _ident(engine: str, *parts: str) -> str:
    dialect = {"maria": "mysql", "pg": "postgres", "lite": "sqlite", "duck": "duckdb"}[engine]
    return ".".join(exp.to_identifier(part, quoted=True).sql(dialect=dialect) for part in parts)


class NamedProject:
    """One source table named `name` on PostgreSQL (in a schema named after it too), MariaDB,
    SQLite and DuckDB, and a project that reads it on every path."""

    def __init__(self, root, postgres_db, mariadb_db, name: str):
        import psycopg
        self.root, self.name, self.hex = root, name, uuid.uuid4().hex[:8]
        self.model = "".join(char if char.isalnum() or char in "_-" else "_" for char in name)
        self.pg_schema, self.target_schema, self.database = f"{name} {self.hex}", f"t_{self.hex}", f"n_{self.hex}"
        self.lite, self.duck = str(root / "lite.db"), str(root / "duck.duckdb")
        self.pg_args = dict(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                            dbname=postgres_db.database, autocommit=True)
        self.maria_args = dict(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
                               autocommit=True, charset="utf8mb4")
        create = f"CREATE TABLE {{}} (id int, label varchar(20))"
        with psycopg.connect(**self.pg_args) as con:
            con.execute(f"CREATE SCHEMA {_ident('pg', self.pg_schema)}")
            con.execute(f"CREATE SCHEMA {_ident('pg', self.target_schema)}")
            con.execute(create.format(_ident("pg", self.pg_schema, name)))
            insert = _ident("pg", self.pg_schema, name).replace("%", "%%")
            con.cursor().executemany(f"INSERT INTO {insert} VALUES (%s, %s)", NAME_ROWS)
        maria = pymysql.connect(**self.maria_args)
        with maria.cursor() as cur:
            cur.execute(f"CREATE DATABASE {self.database} CHARACTER SET utf8mb4")
            cur.execute(create.format(_ident("maria", self.database, name)))
            insert = _ident("maria", self.database, name).replace("%", "%%")
            cur.executemany(f"INSERT INTO {insert} VALUES (%s, %s)", NAME_ROWS)
        maria.close()
        for connect, engine in ((sqlite3.connect, "lite"), (duckdb.connect, "duck")):
            con = connect(self.lite if engine == "lite" else self.duck)
            con.execute(create.format(_ident(engine, name)))
            con.executemany(f"INSERT INTO {_ident(engine, name)} VALUES (?, ?)", NAME_ROWS)
            con.commit()
            con.close()
        self._write(postgres_db, mariadb_db)

    def _write(self, postgres_db, mariadb_db) -> None:
        (self.root / "models").mkdir()
        (self.root / "seeds").mkdir()
        (self.root / "kiln_project.yml").write_text("name: p\nprofile: p\n")
        # The PostgreSQL table is named in quotes, as a user may write it.
        tables = {"pg": [{"name": self.name, "identifier": f'"{self.name}"'}]}
        sources = [{"name": "pg", "schema": self.pg_schema, "tables": tables["pg"]}]
        sources += [{"name": group, "connection": group, "tables": [{"name": self.name}]}
                    for group in ("maria", "lite", "duck")]
        (self.root / "models" / "sources.yml").write_text(yaml.safe_dump({"sources": sources}, allow_unicode=True),
                                                          encoding="utf-8")
        outputs = {
            "dev": postgres_db.output(schema=self.target_schema),
            "maria": mariadb_db.output(database=self.database, schema=self.database),
            "lite": {"type": "sqlite", "path": self.lite, "schema": "main"},
            "duck": {"type": "duckdb", "path": self.duck, "schema": "main"},
        }
        (self.root / "profiles.yml").write_text(yaml.safe_dump({"p": {"target": "dev", "outputs": outputs}}))
        (self.root / "seeds" / f"{self.model}-seed.csv").write_text("id,label\n1,a\n2,b\n", encoding="utf-8")
        for suffix, (head, group, _, _) in NAME_MODELS.items():
            body = f"select id, label from {{{{ source('{group}', {_text(self.name)}) }}}}"
            (self.root / "models" / f"{self.model}{suffix}.sql").write_text(head + body, encoding="utf-8")
        name = _text(self.name)
        joined = (f"select p.id, s.label from {{{{ source('pg', {name}) }}}} p"
                  f" join {{{{ source('maria', {name}) }}}} m on m.id = p.id"
                  f" join {{{{ source('lite', {name}) }}}} l on l.id = p.id"
                  f" join {{{{ source('duck', {name}) }}}} d on d.id = p.id"
                  f" join {{{{ ref('{self.model}') }}}} s on s.id = p.id"
                  f" join {{{{ ref('{self.model}-seed') }}}} e on e.id = p.id where p.id >= 2 and l.id <= 2")
        (self.root / "models" / f"{self.model}_crucible.sql").write_text(joined, encoding="utf-8")
        (self.root / "models" / f"{self.model}_kept.sql").write_text(
            "{{ config(materialized='incremental', incremental_key='id', incremental_source="
            + _text("lite." + self.name) + ") }}" + joined, encoding="utf-8")

    def rows(self, target: str, model: str) -> list[tuple]:
        select = "SELECT id, label FROM {} ORDER BY id"
        if target == "dev":
            with psycopg.connect(**self.pg_args) as con:
                return con.execute(select.format(_ident("pg", self.target_schema, model.lower()))).fetchall()
        if target == "maria":
            con = pymysql.connect(**self.maria_args)
            try:
                with con.cursor() as cur:
                    cur.execute(select.format(_ident("maria", self.database, model)))
                    return [tuple(row) for row in cur.fetchall()]
            finally:
                con.close()
        connect = sqlite3.connect if target == "lite" else duckdb.connect
        con = connect(self.lite if target == "lite" else self.duck)
        try:
            return [tuple(row) for row in con.execute(select.format(_ident(target, model))).fetchall()]
        finally:
            con.close()

    def drop(self) -> None:
        with psycopg.connect(**self.pg_args) as con:
            for schema in (self.pg_schema, self.target_schema):
                con.execute(f"DROP SCHEMA {_ident('pg', schema)} CASCADE")
        maria = pymysql.connect(**self.maria_args)
        with maria.cursor() as cur:
            cur.execute(f"DROP DATABASE {self.database}")
        maria.close()


@pytest.fixture
def named_project(tmp_path, postgres_db, mariadb_db):
    made = []

    def make(name: str) -> NamedProject:
        made.append(NamedProject(tmp_path, postgres_db, mariadb_db, name))
        return made[-1]

    yield make
    for project in made:
        project.drop()


@pytest.mark.parametrize("name", list(NAME_CASES.values()), ids=list(NAME_CASES))
def test_names_as_the_databases_hold_them_build_on_every_path(named_project, capsys, name):
    project = named_project(name)
    args = ["build", "--project-dir", str(project.root), "--profiles-dir", str(project.root)]
    for _ in range(2):  # built again over the tables of the first build
        capsys.readouterr()
        assert cli.run(args) == 0, capsys.readouterr()
        out = capsys.readouterr().out
        for suffix, (head, _, want, path) in NAME_MODELS.items():
            target = "maria" if "maria" in head else "lite" if "lite" in head else "duck" if "duck" in head else "dev"
            assert project.rows(target, project.model + suffix) == want, suffix
            assert f"{path}: " in out
        assert project.rows("dev", project.model + "_crucible") == [(2, "b;--c")]
        assert project.rows("dev", project.model + "_kept") == [(2, "b;--c")]
        assert project.rows("dev", project.model + "-seed") == [(1, "a"), (2, "b")]
    assert "crucible: incremental" in out


def test_names_at_the_targets_limit_build_again(tmp_path, postgres_db, mariadb_db, capsys):
    """Names as long as the target keeps (63 bytes on PostgreSQL, 64 characters on MariaDB) build
    and build again, their helper tables' names shortened; two that share all but their end stay two."""
    project = NamedProject(tmp_path, postgres_db, mariadb_db, "t")
    try:
        models = {"a" * 62 + "1": "dev", "a" * 62 + "2": "dev", "ü" * 31 + "x": "dev", "m" * 64: "maria"}
        for name, target in models.items():
            head = "{{ config(target='maria') }}" if target == "maria" else ""
            # from MariaDB to PostgreSQL by Sling, from MariaDB in place, from PostgreSQL in place
            group = "pg" if name.startswith("a") else "maria"
            (project.root / "models" / f"{name}.sql").write_text(
                f"{head}select id, label from {{{{ source('{group}', 't') }}}}", encoding="utf-8")
        (project.root / "seeds" / f"{'s' * 63}.csv").write_text("id,label\n1,a\n")
        args = ["build", "--project-dir", str(project.root), "--profiles-dir", str(project.root)]
        for _ in range(2):
            assert cli.run(args) == 0, capsys.readouterr()
            for name, target in models.items():
                assert project.rows(target, name) == NAME_ROWS, name
            assert project.rows("dev", "s" * 63) == [(1, "a")]
        assert "sling_direct: " in capsys.readouterr().out
    finally:
        project.drop()
