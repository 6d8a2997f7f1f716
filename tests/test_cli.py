"""The `wend` command on small DuckDB-only projects: progress lines, exit codes, sync."""

from __future__ import annotations

import textwrap
from pathlib import Path

import duckdb
import pytest

from wend import cli


def _project(root: Path, models: dict[str, str], seeds: dict[str, str] | None = None) -> Path:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "kiln_project.yml").write_text("name: tiny\nprofile: tiny\n")
    (root / "profiles.yml").write_text(textwrap.dedent(f"""\
        tiny:
          target: dev
          outputs:
            dev: {{type: duckdb, path: "{root / 'dev.duckdb'}", schema: main}}
        """))
    for name, sql in models.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    for name, text in (seeds or {}).items():
        (root / "seeds" / f"{name}.csv").write_text(text)
    return root


def _wend(root: Path, *args: str) -> int:
    return cli.main([*args, "--project-dir", str(root), "--profiles-dir", str(root)])


def test_build_reports_each_node_and_skips_downstream_of_a_failure(tmp_path, capsys):
    root = _project(tmp_path, {
        "good": "select n from {{ ref('numbers') }} where n > 1",
        "broken": "select no_such_column from {{ ref('numbers') }}",
        "after_broken": "select * from {{ ref('broken') }}",
    }, {"numbers": "n\n1\n2\n3\n"})
    assert _wend(root, "build") == 1
    lines = capsys.readouterr().out.splitlines()
    status = {line.split()[5]: line.split()[3] for line in lines if " of " in line}
    assert status == {"numbers": "OK", "good": "OK", "broken": "ERROR", "after_broken": "SKIP"}
    assert lines[-1] == "Done. success=2, error=1, skipped=1"
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT n FROM main.good ORDER BY n").fetchall() == [(2,), (3,)]
        assert con.execute("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'after_broken'").fetchone() == (0,)


def test_view_replaces_table_and_select_narrows_the_run(tmp_path, capsys):
    root = _project(tmp_path, {"m": "{{ config(materialized='table') }} select 1 as x"})
    assert _wend(root, "build") == 0
    (root / "models" / "m.sql").write_text("{{ config(materialized='view') }} select 2 as x")
    (root / "models" / "other.sql").write_text("select 3 as y")
    capsys.readouterr()
    assert _wend(root, "build", "--select", "m") == 0
    out = capsys.readouterr().out
    assert "default_pushdown: view main.m" in out and "other" not in out
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT x FROM main.m").fetchall() == [(2,)]
        assert con.execute("SELECT table_type FROM information_schema.tables WHERE table_name = 'm'").fetchone() == ("VIEW",)


def test_sync_dry_run_changes_nothing(tmp_path, capsys):
    root = _project(tmp_path, {})
    assert _wend(root, "sync", "--dry-run") == 0
    out = capsys.readouterr().out
    assert "tiny.dev" in out and "duckdb" in out
    assert "Sling:       installed (1.4.11)" in out
    assert "json dry_run" in out
    assert not (root / "dev.duckdb").exists()


@pytest.mark.parametrize(
    "config, message",
    [
        ("{{ config(materialized='ephemeral') }} select 1", "materialized must be one of table, view, incremental"),
        ("{{ config(materialized='incremental') }} select 1", "needs config incremental_key"),
    ],
    ids=["unknown-materialization", "incremental-without-key"],
)
def test_model_config_errors(tmp_path, capsys, config, message):
    root = _project(tmp_path, {"m": config})
    code = _wend(root, "build")
    captured = capsys.readouterr()
    assert message in captured.out + captured.err
    assert code in (1, 2)


def test_incremental_pushdown_appends_rows_past_the_watermark(tmp_path, capsys):
    root = _project(tmp_path, {
        "events": "{{ config(materialized='incremental', incremental_key='id') }} select * from {{ ref('raw') }}",
    }, {"raw": "id,v\n1,a\n2,b\n"})
    assert _wend(root, "build") == 0
    (root / "seeds" / "raw.csv").write_text("id,v\n2,changed\n3,c\n")
    capsys.readouterr()
    assert _wend(root, "build") == 0
    assert "incremental main.events (+1 rows)" in capsys.readouterr().out
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT id, v FROM main.events ORDER BY id").fetchall() == [(1, "a"), (2, "b"), (3, "c")]
