"""The build command's task: the run task's runners in front of the framework's build task."""

from __future__ import annotations

import uuid
from types import SimpleNamespace

import duckdb
import pytest
import yaml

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
    "postgres": "cannot drop table {schema}.stg_a because view {schema}.users_v depends on it",
    "sqlite": "error in view users_v: no such table: main.stg_a",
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

    # A view of the user's over stg_a: a rebuild with other columns stops where the engine
    # tracks views, naming it, and leaves the table as it was.
    _execute(output, f"CREATE VIEW {schema}.users_v AS SELECT x FROM {schema}.stg_a")
    (project / "models" / "stg_a.sql").write_text("select 1 as id, 'a4' as x")
    capsys.readouterr()
    refusal = USERS_VIEW_REFUSALS[adapter_type]
    if refusal:
        assert _build(project, "stg_a") == 1
        lines = [line for line in capsys.readouterr().out.splitlines() if "ERROR" in line]
        assert len(lines) == 1 and lines[0].endswith(refusal.format(schema=schema)), lines
        assert _rows(output, f"SELECT * FROM {schema}.stg_a") == [(1, "a3", 7)]
    else:  # the engine binds views by name: they follow it to the new table
        assert _build(project, "stg_a") == 0
    assert _rows(output, f"SELECT * FROM {schema}.users_v") == [("a3",) if refusal else ("a4",)]
    assert _rows(output, f"SELECT * FROM {schema}.w") == [(1, "a3", "b2!") if refusal else (1, "a4", "b2!")]
    if adapter_type == "sqlite":
        names = _rows(output, "SELECT name FROM sqlite_master")
    else:
        mark = "?" if adapter_type == "duckdb" else "%s"
        names = _rows(output, f"SELECT table_name FROM information_schema.tables WHERE table_schema = {mark}", [schema])
    assert not [name for name, in names if "__wend" in name]

