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
from wend.tasks import target_ddl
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


# --- rebuilds under views: the project's views come along, anyone else's stop the rebuild -----

VIEW_MODELS = {
    "stg_a": "select 1 as id, 'a1' as x",
    "stg_b": "select id, y from {{ source('src', 'people') }}",  # Sling direct
    "stg_c": "select p.id, p.y || '!' as z from {{ source('src', 'people') }} p"  # crucible
             " join {{ ref('stg_a') }} a on a.id = p.id",
    "v": "{{ config(materialized='view') }} select a.id, a.x, b.y, c.z, s.s from {{ ref('stg_a') }} a"
         " join {{ ref('stg_b') }} b on b.id = a.id join {{ ref('stg_c') }} c on c.id = a.id"
         " join {{ ref('stg_s') }} s on s.id = a.id",  # and a seed
    "w": "{{ config(materialized='view') }} select id, x, z from {{ ref('v') }}",
    "down": "select * from {{ ref('w') }}",
}
# A view of the user's over stg_a: what a rebuild of stg_a with other columns says, where it stops.
USERS_VIEW_REFUSALS = {
    "postgres": "cannot drop table {schema}.{table} because view {schema}.{view} depends on it",
    "sqlite": "cannot drop table {schema}.{table} because view {schema}.{view} depends on it",
    "duckdb": None,
    "mariadb": None,
}


@pytest.fixture(params=list(USERS_VIEW_REFUSALS))
def viewed_project(request, tmp_path):
    """A project of tables, views over them and a view over a view, built on each engine: (project
    folder, adapter type, output config, schema)."""
    adapter_type = request.param
    if adapter_type in ("duckdb", "sqlite"):
        output, schema = {"type": adapter_type, "path": str(tmp_path / f"t.{adapter_type}"), "schema": "main"}, "main"
    else:
        server = request.getfixturevalue("postgres_db" if adapter_type == "postgres" else "mariadb_db")
        schema = f"views_{uuid.uuid4().hex[:8]}"
        kind = "SCHEMA" if adapter_type == "postgres" else "DATABASE"
        _execute(server.output(), f"CREATE {kind} {schema}")
        request.addfinalizer(lambda: _execute(server.output(), f"DROP {kind} {schema}"
                                              + (" CASCADE" if adapter_type == "postgres" else "")))
        output = server.output(schema=schema, **({} if adapter_type == "postgres" else {"database": schema}))
    (tmp_path / "models").mkdir()
    (tmp_path / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    (tmp_path / "models" / "sources.yml").write_text(
        "sources:\n  - name: src\n    connection: src\n    tables: [{name: people}]\n")
    source = {"type": "duckdb", "path": str(tmp_path / "src.duckdb"), "schema": "main"}
    outputs = {"dev": output, "src": source}
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"p": {"target": "dev", "outputs": outputs}}))
    _source(tmp_path, "CREATE TABLE people AS SELECT 1 AS id, 'b1' AS y")
    (tmp_path / "seeds").mkdir()
    (tmp_path / "seeds" / "stg_s.csv").write_text("id,s\n1,s1\n")
    for name, sql in VIEW_MODELS.items():
        (tmp_path / "models" / f"{name}.sql").write_text(sql)
    return tmp_path, adapter_type, output, schema


def _execute(output, statement):
    conn = connections.connect(output["type"], output)
    try:
        target_ddl.run(conn, statement)
        conn.commit()
    finally:
        conn.close()


def _source(project, statement):
    with duckdb.connect(str(project / "src.duckdb")) as con:
        con.execute(statement)


def _rows(output, sql, params=()):
    conn = connections.connect(output["type"], output)
    try:
        return target_ddl.run(conn, sql, params)
    finally:
        target_ddl.rollback(conn)
        conn.close()


def _build(project, *select):
    return cli.run(["build", "--project-dir", str(project), "--profiles-dir", str(project),
                    *(["--select", *select] if select else [])])


def test_tables_under_views_build_again_and_again(viewed_project, capsys):
    project, adapter_type, output, schema = viewed_project
    assert _build(project) == 0
    assert _build(project) == 0, capsys.readouterr().out
    assert _rows(output, f"SELECT * FROM {schema}.down") == [(1, "a1", "b1!")]

    # The tables alone, as they were: the views answer with their new rows.
    (project / "models" / "stg_a.sql").write_text("select 1 as id, 'a2' as x")
    _source(project, "UPDATE people SET y = 'b2'")
    assert _build(project, "stg_a", "stg_b", "stg_c") == 0, capsys.readouterr().out
    assert _rows(output, f"SELECT * FROM {schema}.v") == [(1, "a2", "b2", "b2!", "s1")]
    assert _rows(output, f"SELECT * FROM {schema}.w") == [(1, "a2", "b2!")]

    # Other columns, on the pushdown and the Sling paths and in a seed: the views are built
    # again with them.
    (project / "models" / "stg_a.sql").write_text("select 1 as id, 'a3' as x, 7 as extra")
    (project / "models" / "stg_b.sql").write_text("select id, y, 8 as more from {{ source('src', 'people') }}")
    (project / "seeds" / "stg_s.csv").write_text("id,s,t\n1,s3,9\n")
    assert _build(project, "stg_a", "stg_b", "stg_s") == 0, capsys.readouterr().out
    assert _rows(output, f"SELECT * FROM {schema}.v") == [(1, "a3", "b2", "b2!", "s3")]
    assert _rows(output, f"SELECT * FROM {schema}.w") == [(1, "a3", "b2!")]
    assert _rows(output, f"SELECT * FROM {schema}.stg_b") == [(1, "b2", 8)]

    # A view of the user's over each path's table: a rebuild with other columns stops where the
    # engine tracks views, naming it, and leaves the table as it was.
    users_views = {"stg_a": "users_v", "stg_b": "users_b", "stg_c": "users_c"}
    for table, view in users_views.items():
        column = "x" if table == "stg_a" else "id"
        _execute(output, f"CREATE VIEW {schema}.{view} AS SELECT {column} FROM {schema}.{table}")
    (project / "models" / "stg_a.sql").write_text("select 1 as id, 'a4' as x")
    (project / "models" / "stg_b.sql").write_text("select id, y from {{ source('src', 'people') }}")
    (project / "models" / "stg_c.sql").write_text(VIEW_MODELS["stg_c"].replace("as z", "as z, 5 as k"))
    capsys.readouterr()
    refusal = USERS_VIEW_REFUSALS[adapter_type]
    # stg_c reads stg_a: the Sling paths first, while stg_a stands.
    for selected in (("stg_b", "stg_c"), ("stg_a",)):
        if refusal:
            assert _build(project, *selected) == 1
            lines = sorted(line for line in capsys.readouterr().out.splitlines() if "ERROR" in line)
            assert len(lines) == len(selected), lines
            for line, table in zip(lines, sorted(selected)):
                assert line.endswith(refusal.format(schema=schema, table=table, view=users_views[table])), lines
        else:  # the engine binds views by name: they follow it to the new table
            assert _build(project, *selected) == 0, capsys.readouterr().out
    kept = {"stg_a": [(1, "a3", 7)], "stg_b": [(1, "b2", 8)], "stg_c": [(1, "b2!")]}
    built = {"stg_a": [(1, "a4")], "stg_b": [(1, "b2")], "stg_c": [(1, "b2!", 5)]}
    for table in users_views:
        assert _rows(output, f"SELECT * FROM {schema}.{table}") == (kept if refusal else built)[table]
    assert _rows(output, f"SELECT * FROM {schema}.users_v") == [("a3",) if refusal else ("a4",)]
    assert _rows(output, f"SELECT * FROM {schema}.w") == [(1, "a3", "b2!") if refusal else (1, "a4", "b2!")]
    if adapter_type == "sqlite":
        names = _rows(output, "SELECT name FROM sqlite_master")
    else:
        mark = "?" if adapter_type == "duckdb" else "%s"
        names = _rows(output, f"SELECT table_name FROM information_schema.tables WHERE table_schema = {mark}", [schema])
    assert not [name for name, in names if "__wend" in name]

def test_an_empty_result_with_other_columns_takes_them(viewed_project, capsys):
    """Sling writes nothing for an empty result: the table still takes the model's new columns,
    on the Sling direct and the crucible path, and the project's views over it come along."""
    project, adapter_type, output, schema = viewed_project
    assert _build(project) == 0, capsys.readouterr().out
    (project / "models" / "stg_b.sql").write_text(
        "select id, y, 8 as more from {{ source('src', 'people') }} where id > 99")
    (project / "models" / "stg_c.sql").write_text(
        VIEW_MODELS["stg_c"].replace("as z", "as z, 5 as k") + " where p.id > 99")
    assert _build(project, "stg_b", "stg_c") == 0, capsys.readouterr().out
    for table, columns in (("stg_b", ["id", "y", "more"]), ("stg_c", ["id", "z", "k"])):
        conn = connections.connect(adapter_type, output)
        try:
            assert target_ddl.column_names(conn, f"SELECT * FROM {schema}.{table}") == columns
        finally:
            target_ddl.rollback(conn)
            conn.close()
        assert _rows(output, f"SELECT COUNT(*) FROM {schema}.{table}") == [(0,)]
    assert _rows(output, f"SELECT * FROM {schema}.w") == []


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
        create = "CREATE TABLE {} (id int, label varchar(20))"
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
