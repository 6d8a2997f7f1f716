"""Mistakes in profiles.yml, the project's YAML files and model configs: the `wend` command stops
before the first node with exit code 2 and one line naming the file, the output or model, and the
key, and nothing is built or changed, on the default DuckDB target or the PostgreSQL source."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from wend import cli

PROFILES = """\
tiny:
  target: dev
  outputs:
    dev: {type: duckdb, path: "ROOT/dev.duckdb", schema: main}
    pgsrc: {type: postgres, host: 127.0.0.1, port: 5432, user: postgres, dbname: PGDB, schema: public}
"""
SOURCES = """\
sources:
  - name: ref
    connection: pgsrc
    tables: [{name: regions, identifier: bi_regions}]
"""
MODELS = {
    "copied": "select * from {{ source('ref', 'regions') }}",
    "inc": "{{ config(materialized='incremental', incremental_key='region_id') }}"
           " select region_id, name from {{ source('ref', 'regions') }}",
}
REGIONS = [(1, "north"), (2, "south")]


def _profile_with(old: str, new: str) -> dict[str, str]:
    return {"profiles.yml": PROFILES.replace(old, new)}


# (id, files written over the project (None removes one), environment, error line after the path prefix)
CASES = [
    ("postgres-dbname-typo", _profile_with("dbname:", "dbnme:"), {},
     "ROOT/profiles.yml: output 'pgsrc' has unknown key 'dbnme' for type postgres (known keys: type, host,"),
    ("postgres-schema-typo", _profile_with("schema: public", "shema: public"), {},
     "ROOT/profiles.yml: output 'pgsrc' has unknown key 'shema' for type postgres"),
    ("duckdb-switched-to-postgres", _profile_with("dev: {type: duckdb", "dev: {type: postgres"), {},
     "ROOT/profiles.yml: output 'dev' has unknown key 'path' for type postgres"),
    ("mariadb-with-a-postgres-key", _profile_with(
        'dev: {type: duckdb, path: "ROOT/dev.duckdb", schema: main}', "dev: {type: mariadb, host: 127.0.0.1, dbname: x}"),
     {}, "ROOT/profiles.yml: output 'dev' has unknown key 'dbname' for type mariadb"),
    ("scalar-output", {"profiles.yml": PROFILES + "    lite: sqlite\n"}, {},
     "ROOT/profiles.yml: output 'lite' of profile 'tiny' must be a mapping of keys (type, ...), not str"),
    ("unknown-adapter-type", _profile_with("type: duckdb", "type: duckbd"), {},
     "ROOT/profiles.yml: output 'dev' has unknown type 'duckbd' (known types: azure, bigquery,"),
    ("output-without-type", _profile_with("type: postgres, ", ""), {},
     "ROOT/profiles.yml: output 'pgsrc' has no 'type' key"),
    ("port-not-a-number", _profile_with("port: 5432", "port: abc"), {},
     "ROOT/profiles.yml: output 'pgsrc' has 'port: abc', which is no port number"),
    ("timeout-not-a-number", _profile_with("port: 5432", "port: 5432, connect_timeout: soon"), {},
     "ROOT/profiles.yml: output 'pgsrc' has 'connect_timeout: soon', which is no number"),
    ("missing-target", _profile_with("  target: dev\n", ""), {},
     "ROOT/profiles.yml: profile 'tiny' has no 'target' key naming its default output (outputs: dev, pgsrc);"
     " add one or pass --target"),
    ("target-not-a-name", _profile_with("target: dev", "target: [dev]"), {},
     "ROOT/profiles.yml: the 'target' of profile 'tiny' must name one of its outputs"),
    ("duplicate-output", {"profiles.yml": PROFILES + "    dev: {type: duckdb, path: ROOT/other.duckdb}\n"}, {},
     "ROOT/profiles.yml: duplicate key 'dev' (line 6)"),
    ("source-connection-typo", {"models/sources.yml": SOURCES.replace("connection:", "conection:")}, {},
     "models/sources.yml: unknown key 'conection' in source 'ref' (known keys: name, description, connection,"),
    ("source-table-key-typo", {"models/sources.yml": SOURCES.replace("identifier:", "identifer:")}, {},
     "models/sources.yml: unknown key 'identifer' in table 'regions' of source 'ref'"),
    ("source-group-twice", {"models/more.yml": SOURCES.replace("bi_regions", "bi_other")}, {},
     "models/sources.yml: source 'ref' is declared twice (models/more.yml and models/sources.yml)"),
    ("models-key-twice", {"models/models.yml": "models:\n  - {name: copied, config: {materialized: view}}\n"
                                               "models:\n  - {name: inc}\n"}, {},
     "ROOT/models/models.yml: duplicate key 'models' (line 3)"),
    ("model-entry-twice", {"models/models.yml": "models:\n  - {name: copied, config: {materialized: view}}\n"
                                                "  - {name: copied, config: {materialzed: table}}\n"}, {},
     "models/models.yml: unknown key 'materialzed' in the config of model 'copied'"),
    ("model-entries-twice", {"models/models.yml": "models:\n  - {name: copied, config: {materialized: view}}\n"
                                                  "  - {name: copied}\n"}, {},
     "models/models.yml: model 'copied' has two entries (models/models.yml and models/models.yml)"),
    ("model-entry-without-file", {"models/models.yml": "models:\n  - {name: coppied, config: {materialized: view}}\n"},
     {}, "models/models.yml: model 'coppied' has no file coppied.sql under the model paths"),
    ("inline-config-typo", {"models/copied.sql": "{{ config(materialzed='view') }} select 1 as x"}, {},
     "models/copied.sql: unknown key 'materialzed' in config() (known keys: materialized, target,"),
    ("model-over-its-source", {"models/bi_regions.sql": "{{ config(target='pgsrc') }} select 1 as region_id"}, {},
     "models/bi_regions.sql: model 'bi_regions' would replace source 'ref.regions' (public.bi_regions on output"
     " 'pgsrc'); rename the model or build it elsewhere"),
    ("target-names-no-output", {"models/copied.sql": "{{ config(target='nosuchout') }} select 1 as x"}, {},
     "models/copied.sql: target 'nosuchout' of model 'copied' names no output of profile 'tiny' in ROOT/profiles.yml"),
    ("connection-names-no-output", {"models/sources.yml": SOURCES.replace("connection: pgsrc", "connection: pgsrcc")},
     {}, "models/sources.yml: connection 'pgsrcc' of source 'ref' names no output of profile 'tiny'"),
    ("incremental-without-key", {"models/inc.sql": "{{ config(materialized='incremental') }} select 1 as x"}, {},
     "models/inc.sql: incremental model 'inc' needs config incremental_key"),
    ("incremental-key-is-an-alias", {"models/inc.sql": MODELS["inc"].replace("'region_id'", "'id'").replace(
        "select region_id,", "select region_id as id,")}, {},
     "models/inc.sql: incremental_key 'id' of model 'inc' is not a column of its incremental_source ref.regions;"
     " name the source's column"),
    ("incremental-source-names-none", {"models/inc.sql": MODELS["inc"].replace(
        "incremental_key=", "incremental_source='ref.nothing', incremental_key=")}, {},
     "models/inc.sql: incremental_source of model 'inc' must name one of its sources as group.table"),
    ("model-name-with-a-blank", {"models/my model.sql": "select 1 as x"}, {},
     "models/my model.sql: the name of model 'my model' cannot be built: it holds a blank; a model's, seed's or"
     " schema's name holds letters, digits, underscores and hyphens only"),
    ("model-name-with-a-dot", {"models/my.model.sql": "select 1 as x"}, {},
     "models/my.model.sql: the name of model 'my.model' cannot be built: it holds '.'"),
    ("seed-name-with-a-blank", {"seeds/my seed.csv": "n\n1\n"}, {},
     "seeds/my seed.csv: the name of seed 'my seed' cannot be built: it holds a blank"),
    ("schema-with-a-quote", {"models/copied.sql": "{{ config(schema='a\"b') }} select 1 as x"}, {},
     "models/copied.sql: the name of schema 'a\"b' of model 'copied' cannot be built: it holds '\"'"),
    ("source-identifier-with-a-placeholder", {"models/sources.yml": SOURCES.replace("bi_regions", "'bi_{x}'")}, {},
     "models/sources.yml: identifier 'bi_{x}' of source 'ref.regions' cannot be read: it holds '{'; a source's"
     " schema and table name may hold any character but ; { } \" ` and control characters"),
    ("model-name-past-postgres-bytes", {f"models/{'ü' * 32}.sql": "{{ config(target='pgsrc') }} select 1 as x"}, {},
     f"models/{'ü' * 32}.sql: the name of model '{'ü' * 32}' is longer than the 63 bytes that postgres output"
     " 'pgsrc' keeps; shorten it"),
    ("model-name-past-mariadb-characters", {
        **_profile_with("    pgsrc:", "    maria: {type: mariadb, host: 127.0.0.1, port: 3306, user: root, database: x}"
                                     "\n    pgsrc:"),
        f"models/{'m' * 65}.sql": "{{ config(target='maria') }} select 1 as x"}, {},
     f"models/{'m' * 65}.sql: the name of model '{'m' * 65}' is longer than the 64 characters that mariadb output"
     " 'maria' keeps; shorten it"),
    ("two-statements", {"models/copied.sql": "select * from {{ source('ref', 'regions') }};"
                                             " drop table public.bi_regions"}, {},
     "models/copied.sql: model 'copied' holds 2 SQL statements; a model is one query"),
    ("empty-model", {"models/copied.sql": "\n"}, {}, "models/copied.sql: model 'copied' holds no SQL statement"),
    ("comment-only-model", {"models/copied.sql": "-- select 1\n/* later */"}, {},
     "models/copied.sql: model 'copied' holds no SQL statement"),
    ("enabled-as-text", {"models/models.yml": "models:\n  - {name: copied, config: {enabled: 'false'}}\n"}, {},
     "models/models.yml: enabled of model 'copied' must be true or false, not 'false'"),
    ("materialized-typo", {"models/models.yml": "models:\n  - {name: copied, config: {materialized: veiw}}\n"}, {},
     "models/models.yml: materialized of model 'copied' is 'veiw'; it must be one of table, view, incremental"),
    ("materialized-number-in-config", {"models/copied.sql": "{{ config(materialized=5) }} select 1 as x"}, {},
     "models/copied.sql: materialized of model 'copied' is 5; it must be one of table, view, incremental"),
    ("schema-number", {"models/models.yml": "models:\n  - {name: copied, config: {schema: 5}}\n"}, {},
     "models/models.yml: schema of model 'copied' must be a schema name as text, not 5"),
    ("source-schema-number", {"models/sources.yml": SOURCES.replace("identifier: bi_regions", "schema: 5")}, {},
     "models/sources.yml: the schema of source 'ref' must be a schema name as text, not 5"),
    ("model-path-typo", {"kiln_project.yml": "name: tiny\nprofile: tiny\nmodel-paths: [modles]\n"}, {},
     "kiln_project.yml: model path 'modles' is no directory under ROOT"),
    ("project-without-name", {"kiln_project.yml": "profile: tiny\n"}, {},
     "kiln_project.yml: 'name' must name the project (name: my_project)"),
    ("profile-key-typo", _profile_with("  target: dev\n", "  tagret: lake\n  target: dev\n"), {},
     "ROOT/profiles.yml: profile 'tiny' has unknown key 'tagret' (known keys: target, outputs)"),
    ("profile-threads", _profile_with("  target: dev\n", "  target: dev\n  threads: 4\n"), {},
     "ROOT/profiles.yml: profile 'tiny' has unknown key 'threads' (known keys: target, outputs)"),
    ("empty-connection", {"models/sources.yml": SOURCES.replace("connection: pgsrc", "connection:")}, {},
     "models/sources.yml: the connection of source 'ref' is empty; name an output of profiles.yml or remove the key"),
    ("empty-meta-connection", {"models/sources.yml": SOURCES.replace("connection: pgsrc", "meta: {connection: ''}")},
     {}, "models/sources.yml: the meta connection of source 'ref' is empty"),
    ("profiles-not-yaml", _profile_with("schema: main}", "schema: main"), {},
     "ROOT/profiles.yml:5:10: expected ',' or '}', but got ':' (while parsing a flow mapping)"),
    ("project-file-not-yaml", {"kiln_project.yml": "name: tiny\nprofile: [tiny\n"}, {},
     "ROOT/kiln_project.yml:3:1: expected ',' or ']', but got '<stream end>' (while parsing a flow sequence)"),
    ("latin1-profiles", {"profiles.yml": PROFILES.replace("schema: main", "schema: caf\u00e9").encode("latin-1")}, {},
     "ROOT/profiles.yml:4: byte 0xE9 is not UTF-8 text; save the file as UTF-8"),
    ("latin1-model", {"models/copied.sql": "select 1 as x,\n 'caf\u00e9' as y".encode("latin-1")}, {},
     "ROOT/models/copied.sql:2: byte 0xE9 is not UTF-8 text; save the file as UTF-8"),
    # Mistakes a run would otherwise meet late, one model or movement at a time.
    ("source-identifier-number", {"models/sources.yml": SOURCES.replace("identifier: bi_regions", "identifier: 5")},
     {}, "models/sources.yml: the identifier of table 'regions' of source 'ref' must be a table name as text, not 5"),
    ("sqlite-schema-with-a-dot", {**_profile_with("    pgsrc:", '    lite: {type: sqlite, path: "ROOT/lite.db"}\n'
                                                  "    pgsrc:"),
                                  "models/lite.yml": "sources:\n  - {name: old, connection: lite, schema: main.x,"
                                                     " tables: [items]}\n"}, {},
     "models/lite.yml: schema 'main.x' of source 'old' holds '.', which SQLite reads between a database and a"
     " table, so source 'old.items' cannot be read on sqlite output 'lite'; a SQLite file's tables are in schema main"),
    ("sqlite-path-with-a-hash", {**_profile_with("    pgsrc:", '    lite: {type: sqlite, path: "ROOT/li#te.db"}\n'
                                                 "    pgsrc:"),
                                 "models/lite.yml": "sources:\n  - {name: old, connection: lite, tables: [items]}\n",
                                 "models/a.sql": "select * from {{ source('old', 'items') }}",
                                 "models/b.sql": "select * from {{ source('old', 'items') }}"}, {},
     "ROOT/profiles.yml: output 'lite' has 'path: ROOT/li#te.db', which cannot be opened: its path holds '#', which"
     " Sling reads as part of a URL; rename the file"),
    ("duckdb-path-with-a-question-mark", _profile_with("ROOT/dev.duckdb", "ROOT/dev?.duckdb"), {},
     "ROOT/profiles.yml: output 'dev' has 'path: ROOT/dev?.duckdb', which cannot be opened: DuckDB reads '?' in a"
     " path as the start of options; rename the file"),
    ("duckdb-path-with-a-token", _profile_with('"ROOT/dev.duckdb"', '"md:dev?motherduck_token=planted-Secret-7q"'),
     {}, "ROOT/profiles.yml: output 'dev' has 'path: md:dev?motherduck_token=***', which cannot be opened: DuckDB"
     " reads '?' in a path as the start of options; rename the file\n"),
    ("unique-key-number", {"models/inc.sql": MODELS["inc"].replace("incremental_key=", "unique_key=7, incremental_key=")},
     {}, "models/inc.sql: unique_key of model 'inc' must be a column name or a list of column names, not 7"),
    ("unique-key-numbers", {"models/models.yml": "models:\n  - {name: inc, config: {unique_key: [1, 2]}}\n"}, {},
     "models/inc.sql: unique_key of model 'inc' must be a column name or a list of column names, not [1, 2]"),
    ("ref-to-a-disabled-model", {"models/models.yml": "models:\n  - {name: copied, config: {enabled: false}}\n",
                                 "models/later.sql": "select * from {{ ref('copied') }}"}, {},
     "models/later.sql: model 'later' refers to model 'copied' (models/copied.sql), which is disabled (enabled:"
     " false); enable it or remove the ref"),
    ("connection-and-config-connection", {"models/sources.yml": SOURCES.replace(
        "connection: pgsrc", "connection: pgsrc\n    config: {connection: dev}")}, {},
     "models/sources.yml: source 'ref' has connection 'pgsrc' and config connection 'dev'; keep one"),
    ("model-path-twice", {"kiln_project.yml": "name: tiny\nprofile: tiny\nmodel-paths: [models, ./models]\n"}, {},
     "kiln_project.yml: model path './models' is listed twice (as 'models' and './models')"),
    ("model-path-inside-another", {"kiln_project.yml": "name: tiny\nprofile: tiny\nmodel-paths: [models, models/more]\n",
                                   "models/more/extra.sql": "select 1 as x"}, {},
     "kiln_project.yml: model path 'models/more' lies inside model path 'models', which holds it already;"
     " list one of them"),
    ("model-raises-while-rendered", {"models/copied.sql": "select 1 as a,\n  {{ 1/0 }} as x"}, {},
     "models/copied.sql does not compile (line 2): division by zero"),
    ("duckdb-target-without-path", _profile_with('path: "ROOT/dev.duckdb", ', ""), {},
     "ROOT/profiles.yml: output 'dev' of type duckdb needs 'path' or 'database'"),
    ("duckdb-target-in-memory", _profile_with('path: "ROOT/dev.duckdb"', 'path: ":memory:"'), {},
     "ROOT/profiles.yml: output 'dev' has 'path: :memory:', a database that ends with the run; name a file"),
    ("postgres-output-with-only-its-type", _profile_with(
        "{type: postgres, host: 127.0.0.1, port: 5432, user: postgres, dbname: PGDB, schema: public}", "{type: postgres}"),
     {}, "ROOT/profiles.yml: output 'pgsrc' of type postgres needs 'dbname' or 'database'"),
    ("mariadb-target-without-database", {
        **_profile_with("    pgsrc:", "    maria: {type: mariadb, host: 127.0.0.1, port: 3306, user: root}\n    pgsrc:"),
        "models/copied.sql": "{{ config(target='maria') }} select 1 as x"}, {},
     "ROOT/profiles.yml: output 'maria' of type mariadb needs 'database' or 'schema'"),
    ("env-var-unset", _profile_with("dbname: PGDB", "dbname: \"{{ env_var('WEND_TEST_UNSET') }}\""), {},
     "ROOT/profiles.yml: output 'pgsrc' has 'dbname' from env_var('WEND_TEST_UNSET'), and WEND_TEST_UNSET is not"
     " set; set it or give a default: env_var('WEND_TEST_UNSET', 'default')"),
    ("env-var-unset-in-the-target-path", _profile_with('"ROOT/dev.duckdb"', "\"{{ env_var('WEND_TEST_UNSET') }}\""),
     {}, "ROOT/profiles.yml: output 'dev' has 'path' from env_var('WEND_TEST_UNSET'), and WEND_TEST_UNSET is not set"),
    ("env-var-unset-in-the-profiles-target", _profile_with("target: dev", "target: \"{{ env_var('WEND_TEST_UNSET') }}\""),
     {}, "ROOT/profiles.yml: the 'target' of profile 'tiny' is env_var('WEND_TEST_UNSET'), and WEND_TEST_UNSET is"
     " not set; set it or give a default"),
    ("other-template-text-in-the-profiles-target", _profile_with("target: dev", "target: \"{{ 'dev' | upper }}\""),
     {}, "ROOT/profiles.yml: the 'target' of profile 'tiny' has template text other than env_var('NAME') or"
     " env_var('NAME', 'default')"),
    ("other-template-text", _profile_with("dbname: PGDB", "dbname: \"{{ 'PGDB' | upper }}\""), {},
     "ROOT/profiles.yml: output 'pgsrc' has template text in 'dbname' other than env_var('NAME') or"
     " env_var('NAME', 'default'); write the value itself or one of those"),
    ("profiles-dir-env-without-the-file", {}, {"KILN_PROFILES_DIR": "/nonexistent"},
     "profiles.yml not found in the directory that KILN_PROFILES_DIR names: /nonexistent"),
    ("no-profiles-anywhere", {"profiles.yml": None}, {"KILN_PROFILES_DIR": ""},
     "profiles.yml not found: looked in CWD, HOME/.wend, HOME/.kiln (name its directory with --profiles-dir"
     " or KILN_PROFILES_DIR)"),
]


@pytest.fixture
def regions(pg_connect):
    """The source table on PostgreSQL, made afresh."""
    with pg_connect() as con:
        con.execute("DROP TABLE IF EXISTS public.bi_regions")
        con.execute("CREATE TABLE public.bi_regions (region_id integer, name text)")
        con.cursor().executemany("INSERT INTO public.bi_regions VALUES (%s, %s)", REGIONS)
    return pg_connect


def _pg_state(pg_connect) -> tuple[list, list]:
    with pg_connect() as con:
        rows = con.execute("SELECT region_id, name FROM public.bi_regions ORDER BY region_id").fetchall()
        tables = con.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'"
                             " AND table_name LIKE 'bi\\_%' ORDER BY 1").fetchall()
    return rows, tables


def _project(tmp_path: Path, database: str) -> Path:
    root = tmp_path / "project"
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "kiln_project.yml").write_text("name: tiny\nprofile: tiny\n")
    (root / "profiles.yml").write_text(PROFILES.replace("ROOT", str(root)).replace("PGDB", database))
    (root / "models" / "sources.yml").write_text(SOURCES)
    (root / "seeds" / "numbers.csv").write_text("n\n1\n")
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    return root


@pytest.mark.parametrize("files, env, message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_mistake_stops_the_run_before_anything_is_built(
    tmp_path, capsys, monkeypatch, postgres_db, regions, files, env, message,
):
    root = _project(tmp_path, postgres_db.database)
    home, cwd = tmp_path / "home", tmp_path / "cwd"
    home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            (root / name).unlink()
        elif isinstance(text, bytes):
            (root / name).write_bytes(text.replace(b"ROOT", str(root).encode()).replace(
                b"PGDB", postgres_db.database.encode()))
        else:
            (root / name).write_text(text.replace("ROOT", str(root)).replace("PGDB", postgres_db.database))
    args = ["build", "--project-dir", str(root)]
    if env:  # the search finds profiles.yml: a copy in the working directory must not stand in
        for key, value in env.items():
            monkeypatch.setenv(key, value)
        if (root / "profiles.yml").exists():
            shutil.copy(root / "profiles.yml", cwd / "profiles.yml")
    else:
        args += ["--profiles-dir", str(root)]
    before = _pg_state(regions)

    assert cli.main(args) == 2
    captured = capsys.readouterr()
    expected = message.replace("ROOT", str(root)).replace("CWD", str(cwd)).replace("HOME", str(home))
    assert captured.err.startswith(f"wend: error: {expected}"), captured.err
    assert captured.err.count("\n") == 1 and captured.out == ""
    assert not (root / "dev.duckdb").exists() and not (root / ".wend" / "state.json").exists()
    assert not (root / ".wend" / "cache.duckdb").exists()
    assert _pg_state(regions) == before == (REGIONS, [("bi_regions",)])


def test_the_valid_project_builds(tmp_path, capsys, postgres_db, regions):
    """The project the mistakes above are made in: it builds, its incremental key checked against the source."""
    import duckdb

    root = _project(tmp_path, postgres_db.database)
    assert cli.main(["build", "--project-dir", str(root), "--profiles-dir", str(root)]) == 0, capsys.readouterr().out
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        for table in ("copied", "inc"):
            assert con.execute(f"SELECT region_id, name FROM main.{table} ORDER BY 1").fetchall() == REGIONS
        assert con.execute("SELECT n FROM main.numbers").fetchall() == [(1,)]
    assert _pg_state(regions) == (REGIONS, [("bi_regions",)])
