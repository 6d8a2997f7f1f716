"""A source table that is not there fails the model with one line naming the source as the
model's SQL wrote it, on every path and source engine; other failures keep the engine's words."""

from __future__ import annotations

import json
import sqlite3
from pathlib import Path

import duckdb
import pytest

from wend import cli

# Models reading the source group `src` on the output `src`; `here` is a table that exists.
MODELS = {
    "pushdown": "{{ config(target='src') }} select * from {{ source('src', 'gone') }}",
    "direct": "select * from {{ source('src', 'gone') }}",
    "crucible": "select g.* from {{ source('src', 'gone') }} g join {{ source('side', 'small') }} s on true",
}
SCHEMA = {"duckdb": "main", "sqlite": "main", "postgres": "public", "mariadb": None}


def _output(engine: str, root: Path, request) -> dict:
    if engine == "duckdb":
        path = root / "src.duckdb"
        with duckdb.connect(str(path)) as con:
            con.execute("CREATE TABLE here AS SELECT 1 AS k")
        return {"type": "duckdb", "path": str(path), "schema": "main"}
    if engine == "sqlite":
        con = sqlite3.connect(root / "src.db")
        con.execute("CREATE TABLE here AS SELECT 1 AS k")
        con.commit()
        con.close()
        return {"type": "sqlite", "path": str(root / "src.db"), "schema": "main"}
    return request.getfixturevalue(f"{engine}_db").output()


def _project(root: Path, source: dict, model: str) -> Path:
    (root / "models").mkdir(parents=True, exist_ok=True)
    (root / "kiln_project.yml").write_text("name: gone\nprofile: gone\n")
    side = root / "side.duckdb"
    with duckdb.connect(str(side)) as con:
        con.execute("CREATE TABLE small AS SELECT 1 AS k")
    outputs = {"dev": {"type": "duckdb", "path": str(root / "dev.duckdb"), "schema": "main"}, "src": source,
               "side": {"type": "duckdb", "path": str(side), "schema": "main"}}
    (root / "profiles.yml").write_text(json.dumps({"gone": {"target": "dev", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(json.dumps({"sources": [
        {"name": "src", "connection": "src", "tables": [{"name": "gone", "identifier": "gone_table"}, {"name": "here"}]},
        {"name": "side", "connection": "side", "tables": [{"name": "small"}]},
    ]}))
    (root / "models" / "m.sql").write_text(MODELS[model])
    return root


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "postgres", "mariadb"])
def test_a_missing_source_table_is_named_as_the_model_wrote_it(engine, model, tmp_path, request, capsys):
    source = _output(engine, tmp_path, request)
    root = _project(tmp_path / "p", source, model)
    assert cli.main(["build", "--project-dir", str(root), "--profiles-dir", str(root)]) == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if " model m " in line]
    schema = SCHEMA[engine] or source["database"]
    assert line.endswith(f"source('src', 'gone') does not exist: output 'src' has no table {schema}.gone_table"), line


def test_a_failure_that_names_an_existing_source_keeps_the_engines_words(tmp_path, capsys):
    source = _output("duckdb", tmp_path, None)
    root = _project(tmp_path / "p", source, "pushdown")
    (root / "models" / "m.sql").write_text(
        "{{ config(target='src') }} select no_such_column from {{ source('src', 'here') }}")
    assert cli.main(["build", "--project-dir", str(root), "--profiles-dir", str(root)]) == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if " model m " in line]
    assert 'Referenced column "no_such_column" not found' in line


def test_a_source_named_as_the_database_holds_it_is_found(tmp_path, capsys, postgres_db, pg_connect):
    """A failure that names an existing PostgreSQL table in capitals keeps the engine's words."""
    with pg_connect() as con:
        con.execute('DROP TABLE IF EXISTS public."Here"')
        con.execute('CREATE TABLE public."Here" AS SELECT 1 AS k')
    root = _project(tmp_path / "p", postgres_db.output(), "pushdown")
    sources = json.loads((root / "models" / "sources.yml").read_text())
    sources["sources"][0]["tables"].append({"name": "Here"})
    (root / "models" / "sources.yml").write_text(json.dumps(sources))
    (root / "models" / "m.sql").write_text(
        "{{ config(target='src') }} select Here.k from {{ source('src', 'Here') }}")  # "here" is no table
    assert cli.main(["build", "--project-dir", str(root), "--profiles-dir", str(root)]) == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if " model m " in line]
    assert 'missing FROM-clause entry for table "here"' in line and "has no table" not in line, line
