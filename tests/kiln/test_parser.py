"""Project loading: kiln_project.yml, model files with ref/source/config, YAML sources and configs, seeds."""

from __future__ import annotations

import pytest

from kiln.node_types import NodeType
from kiln.parser import ProjectError, load_manifest, load_project, render_model

SOURCES = """
sources:
  - name: crm
    connection: crm_db
    schema: sales
    tables:
      - name: customers
        identifier: tbl_customers
      - orders
models:
  - name: joined
    config: {target: other, materialized: view, incremental_source: crm.orders}
"""


@pytest.fixture
def project(tmp_path):
    (tmp_path / "kiln_project.yml").write_text("name: shop\nprofile: p\nmodel-paths: [models]\nseed-paths: [data]\n")
    (tmp_path / "models" / "sub").mkdir(parents=True)
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rates.csv").write_text("a\n1\n")
    (tmp_path / "models" / "sources.yml").write_text(SOURCES)
    (tmp_path / "models" / "sub" / "joined.sql").write_text(
        "{{ config(materialized='table', unique_key='id') }}\n"
        "select * from {{ source('crm', 'customers') }} c join {{ source('crm', 'orders') }} o using (id)"
        " join {{ ref('rates') }} r on true join {{ ref('base') }} b using (id)"
    )
    (tmp_path / "models" / "base.sql").write_text("select 1 as id")
    return tmp_path


def test_manifest_holds_models_seeds_and_sources(project):
    manifest = load_manifest(load_project(str(project)), default_schema="main")
    joined = manifest.nodes["model.shop.joined"]
    assert joined.depends_on.nodes == [
        "source.shop.crm.customers", "source.shop.crm.orders", "seed.shop.rates", "model.shop.base",
    ]
    # YAML gives target and extras; the file's own config() wins where both speak.
    assert (joined.config.target, joined.config.materialized) == ("other", "table")
    assert joined.config["incremental_source"] == "crm.orders" and joined.config["unique_key"] == "id"
    assert joined.schema == "main" and joined.resource_type == NodeType.Model
    customers = manifest.sources["source.shop.crm.customers"]
    assert (customers.schema, customers.identifier) == ("sales", "tbl_customers")
    assert manifest.sources["source.shop.crm.orders"].identifier == "orders"
    seed = manifest.nodes["seed.shop.rates"]
    assert seed.original_file_path == "data/rates.csv" and seed.schema == "main"


@pytest.mark.parametrize(
    "path, text, message",
    [
        ("kiln_project.yml", "model-paths: 3\n", "'model-paths' must be a list of directories"),
        ("models/x.sql", "select {{ ref('nope') }}", "ref('nope') names no model or seed"),
        ("models/x.sql", "select {{ source('crm', 'nope') }}", "source('crm', 'nope') is not declared"),
        ("models/x.sql", "select {% if %}", "does not compile"),
        ("models/sub/base.sql", "select 2", "Two models are named 'base'"),
        ("models/more.yml", "sources: [{tables: [a]}]", "every source needs a name"),
        ("models/more.yml", "models: [1, 2", "models/more.yml:1:14: expected ',' or ']', but got '<stream end>'"),
        ("models/x.sql", "{{ config('view') }} select 1", "models/x.sql: config() takes keyword arguments only"),
        ("models/x.sql", "select {{ ref('base') + 1 }}", "models/x.sql does not compile (line 1): can only concatenate str"),
        ("models/x.sql", "select 1 as a,\n  {{ 1/0 }} as x", "models/x.sql does not compile (line 2): division by zero"),
        ("models/x.sql", "{{ config(materialized='view'.nope()) }}\nselect 1", "models/x.sql does not compile (line 1):"),
        ("models/x.sql", "select {{ source('crm') }}", "models/x.sql: source() takes a source name and a table name"),
        ("models/x.sql", "select {{ ref('other', 'base') }}", "ref('other', 'base') names package 'other', not 'shop'"),
        ("models/x.sql", "select {{ ref('shop', 'nope') }}", "models/x.sql: ref('nope') names no model or seed"),
        ("models/x.sql", "select {{ ref() }}", "models/x.sql: ref() takes a model or seed name"),
        ("models/more.yml", "models: [{name: base, config: [a]}]", "models/more.yml: the config of model 'base' must be a mapping"),
        ("models/more.yml", "models: {name: base}", "models/more.yml: 'models' must be a list"),
        ("models/more.yml", "sources: [{name: s, tables: {a: 1}}]", "the tables of source 's' must be a list"),
        ("kiln_project.yml", "name: shop\nprofile: {a: 1}\n", "'profile' must be the name of a profile"),
        ("models/x.sql", b"select 1,\n '\xe9'", "models/x.sql:2: byte 0xE9 is not UTF-8 text; save the file as UTF-8"),
        ("models/more.yml", b"models: [{name: '\xff'}]", "more.yml:1: byte 0xFF is not UTF-8 text"),
        ("data/more/rates.csv", "a\n2\n", "Two seeds are named 'rates': data/rates.csv and data/more/rates.csv"),
        ("data/base.csv", "a\n2\n", "A model and a seed are both named 'base': models/base.sql and data/base.csv"),
        ("kiln_project.yml", "name: shop\nmodel-paths: [models]\n", "'profile' must name the project's profile"),
        ("kiln_project.yml", "name: shop\nprofile: ''\n", "'profile' must name the project's profile"),
        ("kiln_project.yml", "name: shop\nprofle: p\n", "kiln_project.yml: unknown key 'profle' (known keys: "),
        ("kiln_project.yml", "name: shop\nprofile: p\nmodel_paths: [m]\n", "unknown key 'model_paths'"),
    ],
    ids=["paths-not-a-list", "unknown-ref", "undeclared-source", "bad-jinja", "duplicate-model",
         "nameless-source", "malformed-yaml", "config-positional", "type-error-in-expression",
             "zero-division", "error-in-config",
         "source-one-argument", "ref-other-package", "ref-package-unknown-name", "ref-no-argument",
         "yaml-config-not-a-mapping", "yaml-models-not-a-list", "source-tables-not-a-list",
         "profile-not-a-string", "sql-not-utf8", "yaml-not-utf8", "duplicate-seed", "seed-named-like-model",
         "no-profile", "empty-profile", "mistyped-profile", "underscored-paths"],
)
def test_load_errors_name_the_problem(project, path, text, message):
    (project / path).parent.mkdir(parents=True, exist_ok=True)
    (project / path).write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(ProjectError, match=None) as caught:
        load_manifest(load_project(str(project)))
    assert message in str(caught.value)


def test_ref_may_name_the_project_as_package(project):
    (project / "models" / "x.sql").write_text("select * from {{ ref('shop', 'base') }} join {{ ref('rates') }}")
    manifest = load_manifest(load_project(str(project)))
    assert manifest.nodes["model.shop.x"].depends_on.nodes == ["model.shop.base", "seed.shop.rates"]
    rendered = render_model(
        manifest.nodes["model.shop.x"].raw_code, ref=lambda name: f"main.{name}", source=lambda s, t: t,
    )
    assert rendered == "select * from main.base join main.rates"


def test_unreadable_model_file(project):
    (project / "models" / "gone.sql").symlink_to(project / "nowhere.sql")
    with pytest.raises(ProjectError) as caught:
        load_manifest(load_project(str(project)))
    assert str(caught.value) == f"{project / 'models' / 'gone.sql'} cannot be read: No such file or directory"


def test_missing_project_file(tmp_path):
    with pytest.raises(ProjectError, match="No kiln_project.yml found"):
        load_project(str(tmp_path))


def test_known_keys_load(tmp_path):
    (tmp_path / "m").mkdir()  # a model path must exist; a seed path may be missing
    (tmp_path / "kiln_project.yml").write_text(
        "name: shop\nversion: '1.0'\nconfig-version: 2\nprofile: p\nmodel-paths: [m]\nseed-paths: [s]\n")
    project = load_project(str(tmp_path))
    assert (project.profile, project.model_paths, project.seed_paths) == ("p", ["m"], ["s"])
