"""Project loading: kiln_project.yml, model files with ref/source/config, YAML sources and configs, seeds."""

from __future__ import annotations

import pytest

from kiln.node_types import NodeType
from kiln.parser import ProjectError, load_manifest, load_project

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
    config: {target: other, materialized: view, owner: ops}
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
    assert joined.config["owner"] == "ops" and joined.config["unique_key"] == "id"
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
        ("models/more.yml", "models: [1, 2", "is not valid YAML (line 1"),
    ],
    ids=["paths-not-a-list", "unknown-ref", "undeclared-source", "bad-jinja", "duplicate-model",
         "nameless-source", "malformed-yaml"],
)
def test_load_errors_name_the_problem(project, path, text, message):
    (project / path).write_text(text)
    with pytest.raises(ProjectError, match=None) as caught:
        load_manifest(load_project(str(project)))
    assert message in str(caught.value)


def test_missing_project_file(tmp_path):
    with pytest.raises(ProjectError, match="No kiln_project.yml found"):
        load_project(str(tmp_path))
