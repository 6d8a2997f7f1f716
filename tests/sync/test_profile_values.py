"""profiles.yml values rendered from the environment: env_var() alone, set, unset or with a
default, refused otherwise before anything is evaluated; a run connects with the rendered values
and never shows a rendered password."""

from __future__ import annotations

import logging
from pathlib import Path

import duckdb
import psycopg
import pytest
import yaml

from wend import cli
from wend.extraction.masking import secrets_of
from wend.sync.profile_values import render_profiles, render_text

PLANTED = "planted-Secret-7q"


@pytest.mark.parametrize("text, env, rendered", [
    ("no marks: %s {x} }}", {}, "no marks: %s {x} }}"),
    ("{{ env_var('WEND_V') }}", {"WEND_V": "shop"}, "shop"),
    ("{{ env_var('WEND_V') }}", {"WEND_V": ""}, ""),
    ("{{ env_var('WEND_V', 'shop') }}", {}, "shop"),
    ("{{ env_var('WEND_V', 'shop') }}", {"WEND_V": "crm"}, "crm"),
    ("{{ env_var(\"WEND_V\", 5432) }}", {}, "5432"),
    ("/data/{{ env_var('WEND_V') }}/{{env_var('WEND_W','wh')}}.duckdb", {"WEND_V": "x"}, "/data/x/wh.duckdb"),
    ("{{ env_var('WEND_V') }}", {"WEND_V": "{{ not rendered again }}"}, "{{ not rendered again }}"),
], ids=["plain-text", "set", "set-empty", "default", "set-over-default", "number-default", "within-text",
        "value-not-rendered-again"])
def test_env_var_is_rendered(monkeypatch, text, env, rendered):
    monkeypatch.delenv("WEND_V", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert render_text(text) == rendered


@pytest.mark.parametrize("text", [
    "{{ env_var('WEND_V') | upper }}", "{{ ''.__class__.__mro__ }}", "{% if true %}x{% endif %}", "pass{# c #}word",
    "{{ WEND_V }}", "{{ env_var('WEND_V', default='x') }}", "{{ env_var('WEND_' ~ 'V') }}", "{{ env_var('WEND_V')",
    "{{ range(10) }}", "{{ lipsum() }}",
], ids=["filter", "attribute", "block", "comment", "bare-name", "keyword-default", "computed-name", "unclosed",
        "other-function", "jinja-global"])
def test_other_template_text_is_refused_unevaluated(monkeypatch, text):
    monkeypatch.setenv("WEND_V", "x")
    with pytest.raises(ValueError):
        render_text(text)


def test_rendering_leaves_the_raw_mapping_and_keeps_each_outputs_refusal(monkeypatch):
    monkeypatch.setenv("WEND_PW", PLANTED)
    monkeypatch.delenv("WEND_UNSET", raising=False)
    raw = {"p": {"target": "a", "outputs": {
        "a": {"type": "postgres", "password": "{{ env_var('WEND_PW') }}", "nested": ["{{ env_var('WEND_PW') }}"]},
        "b": {"type": "duckdb", "path": "{{ env_var('WEND_UNSET') }}"},
        "c": "not a mapping",
    }}, "config": {"x": 1}}
    before = yaml.safe_dump(raw)
    result = render_profiles(raw, "profiles.yml")
    assert yaml.safe_dump(raw) == before
    outputs = result.profiles["p"]["outputs"]
    assert outputs["a"] == {"type": "postgres", "password": PLANTED, "nested": [PLANTED]}
    assert outputs["b"] == raw["p"]["outputs"]["b"] and outputs["c"] == "not a mapping"
    assert PLANTED in secrets_of(outputs["a"])
    assert list(result.faults) == [("p", "b")] and PLANTED not in str(result.faults)


# --- runs on the real engines ----------------------------------------------------------------

def _project(root: Path, target: dict, source: dict, default: str = "dev") -> Path:
    (root / "models").mkdir(parents=True)
    (root / "kiln_project.yml").write_text("name: tiny\nprofile: tiny\n")
    (root / "profiles.yml").write_text(yaml.safe_dump({"tiny": {"target": default, "outputs": {"dev": target, "src": source}}}))
    (root / "models" / "sources.yml").write_text(
        "sources:\n  - name: ref\n    connection: src\n    tables: [{name: regions, identifier: pv_regions}]\n")
    (root / "models" / "copied.sql").write_text("select * from {{ source('ref', 'regions') }}")
    return root


def _regions(config: dict) -> None:
    with psycopg.connect(host=config["host"], port=config["port"], user=config["user"],
                         password=config["password"], dbname=config["dbname"], autocommit=True) as con:
        con.execute("DROP TABLE IF EXISTS public.pv_regions")
        con.execute("CREATE TABLE public.pv_regions (region_id integer, name text)")
        con.execute("INSERT INTO public.pv_regions VALUES (1, 'north'), (2, 'süd')")


def _shown(root: Path, texts: list[str], secret: str) -> list[str]:
    files = [str(path) for path in root.rglob("*") if path.is_file() and secret.encode() in path.read_bytes()]
    return [text for text in texts if secret in text] + files


@pytest.mark.parametrize("case", ["dbname-set", "dbname-default", "duckdb-path", "profiles-target"])
def test_a_build_connects_with_rendered_values(tmp_path, monkeypatch, capsys, postgres_db, case):
    monkeypatch.delenv("WEND_UNSET_DB", raising=False)
    source = postgres_db.output()
    _regions(source)
    target_path = tmp_path / "project" / "dev.duckdb"
    target = {"type": "duckdb", "path": str(target_path)}
    if case == "dbname-set":
        monkeypatch.setenv("WEND_PGDB", postgres_db.database)
        source = {**source, "dbname": "{{ env_var('WEND_PGDB') }}", "database": "{{ env_var('WEND_PGDB') }}"}
    elif case == "dbname-default":
        default = "{{ env_var('WEND_UNSET_DB', '%s') }}" % postgres_db.database
        source = {**source, "dbname": default, "database": default}
    elif case == "duckdb-path":
        target_path = tmp_path / "elsewhere" / "wh.duckdb"
        monkeypatch.setenv("WEND_WH", str(target_path))
        target = {"type": "duckdb", "path": "{{ env_var('WEND_WH') }}"}
    root = _project(tmp_path / "project", target, source,
                    "{{ env_var('WEND_TARGET', 'src') }}" if case == "profiles-target" else "dev")
    monkeypatch.setenv("WEND_TARGET", "dev")
    assert cli.main(["build", "--project-dir", str(root), "--profiles-dir", str(root)]) == 0, capsys.readouterr()
    with duckdb.connect(str(target_path), read_only=True) as con:
        assert con.execute("SELECT region_id, name FROM main.copied ORDER BY 1").fetchall() == [(1, "north"), (2, "süd")]
    assert not [path for path in tmp_path.rglob("*") if "{" in path.name]


@pytest.mark.parametrize("given", ["right", "wrong"])
def test_a_password_from_env_var_reaches_the_server_and_is_never_shown(
        tmp_path, monkeypatch, capsys, caplog, password_role, given):
    source = password_role(PLANTED)
    _regions(source)
    sent = PLANTED if given == "right" else PLANTED + "-wrong"
    monkeypatch.setenv("WEND_PW", sent)
    caplog.set_level(logging.DEBUG)
    root = _project(tmp_path / "project", {"type": "duckdb", "path": str(tmp_path / "project" / "dev.duckdb")},
                    {**source, "password": "{{ env_var('WEND_PW') }}"})
    code = cli.main(["build", "--project-dir", str(root), "--profiles-dir", str(root), "--debug"])
    out, err = capsys.readouterr()
    assert code == (0 if given == "right" else 1), out + err
    if given == "wrong":
        assert "copied" in out and "password authentication failed" in out
    assert _shown(tmp_path, [out, err, caplog.text], PLANTED) == []
