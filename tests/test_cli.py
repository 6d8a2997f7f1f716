"""The `wend` command on small DuckDB-only projects: progress lines, exit codes, sync."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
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
        "good": "select n from {{ ref('tiny', 'numbers') }} where n > 1",
        "broken": "select no_such_column from {{ ref('numbers') }}",
        "after_broken": "select * from {{ ref('broken') }}",
    }, {"numbers": "n\n1\n2\n3\n"})
    assert _wend(root, "build") == 1
    captured = capsys.readouterr()
    lines = captured.out.splitlines()
    status = {line.split()[5]: line.split()[3] for line in lines if " of " in line}
    assert status == {"numbers": "OK", "good": "OK", "broken": "ERROR", "after_broken": "SKIP"}
    assert lines[-1] == "Done. success=2, error=1, skipped=1"
    # One line per node: the database error's candidate and caret lines stay out, and the
    # error is not written a second time to standard error.
    assert len(lines) == 5
    assert [line for line in lines if " broken " in line][0].endswith(
        'Binder Error: Referenced column "no_such_column" not found in FROM clause!'
    )
    assert "no_such_column" not in captured.err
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


@pytest.mark.parametrize("project_file", [True, False], ids=["in-a-project", "without-kiln-project-yml"])
def test_sync_dry_run_changes_nothing(tmp_path, capsys, project_file):
    root = _project(tmp_path, {})
    if not project_file:
        (root / "kiln_project.yml").unlink()
    assert _wend(root, "sync", "--dry-run") == 0
    out = capsys.readouterr().out
    assert "tiny.dev" in out and "duckdb" in out
    assert "Sling:       installed (1.4.11)" in out
    assert "json dry_run" in out
    assert not (root / "dev.duckdb").exists()


@pytest.mark.parametrize(
    "config, code, message",
    [
        ("{{ config(materialized='ephemeral') }} select 1", 2,
             "models/m.sql: materialized of model 'm' is 'ephemeral'; it must be one of table, view, incremental"),
        ("{{ config(materialized='incremental') }} select 1", 2, "models/m.sql: incremental model 'm' needs config incremental_key"),
    ],
    ids=["unknown-materialization", "incremental-without-key"],
)
def test_model_config_errors(tmp_path, capsys, config, code, message):
    root = _project(tmp_path, {"m": config})
    assert _wend(root, "build") == code
    captured = capsys.readouterr()
    assert message in (captured.err if code == 2 else captured.out)


@pytest.mark.parametrize(
    "files, message",
    [
        ({"models/a.sql": "select * from {{ ref('b') }}", "models/b.sql": "select * from {{ ref('a') }}"},
         "Found a cycle: model.tiny.a --> model.tiny.b --> model.tiny.a"),
        ({"models/a.sql": "select * from {{ ref('a') }}"}, "Found a cycle: model.tiny.a --> model.tiny.a"),
        ({"models/m.sql": "{{ config('table') }} select 1"},
         "models/m.sql: config() takes keyword arguments only, not ('table')"),
        ({"models/m.sql": "select * from {{ source('s') }}"},
         "models/m.sql: source() takes a source name and a table name, not ('s')"),
        ({"models/m.sql": "select 1", "models/m.yml": "models: [{name: m, config: [a]}]"},
         "models/m.yml: the config of model 'm' must be a mapping"),
        ({"kiln_project.yml": "name: tiny\nprofile: [tiny]\n"},
         "kiln_project.yml: 'profile' must be the name of a profile in profiles.yml"),
        ({"models/m.sql": b"select '\xff'"}, "models/m.sql:1: byte 0xFF is not UTF-8 text"),
        ({"models/m.sql": "select 1", "seeds/m.csv": "a\n1\n"},
         "A model and a seed are both named 'm': models/m.sql and seeds/m.csv"),
        # Without its own profile the run would take profiles.yml's first one, another project's.
        ({"models/m.sql": "select 1", "kiln_project.yml": "name: tiny\n"},
         "kiln_project.yml: 'profile' must name the project's profile in profiles.yml"),
        ({"models/m.sql": "select 1", "kiln_project.yml": "name: tiny\nprofle: tiny\n"},
         "kiln_project.yml: unknown key 'profle' (known keys: name, profile, model-paths, seed-paths,"),
        ({"models/m.sql": "select 1", "kiln_project.yml": ""},
         "kiln_project.yml: 'name' must name the project (name: my_project)"),
    ],
    ids=["cycle", "self-ref", "config-positional", "source-one-argument", "yaml-config-not-a-mapping",
         "profile-not-a-string", "not-utf8", "seed-named-like-model", "no-profile", "mistyped-key",
         "empty-project-file"],
)
def test_bad_project_ends_with_one_line(tmp_path, capsys, files, message):
    root = _project(tmp_path, {})
    # A first profile of another project: nothing may be built there.
    other = root / "other.duckdb"
    (root / "profiles.yml").write_text(
        f'other:\n  target: prod\n  outputs:\n    prod: {{type: duckdb, path: "{other}"}}\n'
        + (root / "profiles.yml").read_text())
    for path, content in files.items():
        (root / path).write_bytes(content if isinstance(content, bytes) else content.encode())
    assert _wend(root, "build") == 2
    captured = capsys.readouterr()
    assert captured.err.startswith("wend: error: ") and captured.err.count("\n") == 1
    assert message in captured.err
    assert not (root / "dev.duckdb").exists() and not other.exists()


PROFILES_BEFORE = """\
other_team:
  target: dev
  outputs:
    {name}: {{type: duckdb, path: "{path}", schema: main}}
"""


@pytest.mark.parametrize(
    "name, models, shadowed",
    [
        ("dev", {"m": "select 1 as x"}, True),
        ("side", {"m": "{{ config(target='side') }} select 1 as x"}, True),
        ("side", {"m": "select 1 as x"}, False),
    ],
    ids=["active-output", "model-target", "output-not-used"],
)
def test_output_shadowed_by_an_earlier_profile(tmp_path, capsys, name, models, shadowed):
    root = _project(tmp_path, models)
    profiles = (root / "profiles.yml").read_text()
    side = f'    side: {{type: duckdb, path: "{root / "side.duckdb"}", schema: main}}\n'
    before = PROFILES_BEFORE.format(name=name, path=root / "elsewhere.duckdb")
    (root / "profiles.yml").write_text(before + profiles + side)
    code = _wend(root, "build")
    err = capsys.readouterr().err
    if shadowed:
        assert code == 2
        assert err == (
            f"wend: error: Output '{name}' of profile 'tiny' is shadowed by profile 'other_team' earlier"
            " in profiles.yml; rename one of the two outputs\n"
        )
    else:
        assert code == 0
    assert not (root / "elsewhere.duckdb").exists()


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


@pytest.mark.parametrize("kind", ["duckdb", "sqlite"])
def test_a_fresh_project_builds_into_a_folder_that_does_not_exist_yet(tmp_path, capsys, kind):
    root = _project(tmp_path, {"doubled": "select n * 2 as n from {{ ref('numbers') }}"}, {"numbers": "n\n1\n2\n"})
    path = root / "target" / "fresh" / f"dev.{kind}"
    (root / "profiles.yml").write_text(
        f'tiny:\n  target: dev\n  outputs:\n    dev: {{type: {kind}, path: "{path}", schema: main}}\n')
    assert _wend(root, "seed") == 0
    assert _wend(root, "build") == 0, capsys.readouterr().out
    if kind == "duckdb":
        with duckdb.connect(str(path), read_only=True) as con:
            assert con.execute("SELECT n FROM main.doubled ORDER BY n").fetchall() == [(2,), (4,)]
    else:
        import sqlite3

        con = sqlite3.connect(path)
        assert con.execute("SELECT n FROM doubled ORDER BY n").fetchall() == [(2,), (4,)]
        con.close()


def _one_error_line(captured) -> str:
    assert captured.err.startswith("wend: error: ") and captured.err.count("\n") == 1, captured.err
    assert "Traceback" not in captured.err + captured.out
    return captured.err.strip()


@pytest.mark.parametrize("blocked", ["file", "permission"])
def test_a_project_where_wend_cannot_keep_its_state_ends_with_one_line(tmp_path, capsys, monkeypatch, blocked):
    root = _project(tmp_path, {"m": "select 1 as x"})
    if blocked == "file":
        (root / ".wend").write_text("not a folder")
    else:
        real = os.makedirs

        def read_only(path, *args, **kwargs):
            if os.path.basename(path) == ".wend":
                raise PermissionError(13, "Permission denied", path)
            return real(path, *args, **kwargs)

        monkeypatch.setattr(os, "makedirs", read_only)
    assert _wend(root, "build") == 2
    reason = "File exists" if blocked == "file" else "Permission denied"
    assert _one_error_line(capsys.readouterr()) == (
        f"wend: error: Cannot lock the project in {root / '.wend'}: {reason}")


@pytest.mark.parametrize("profile, output, message", [
    ("123", "dev: {type: duckdb, path: ROOT/d.duckdb}", "Profile name 123 in profiles.yml must be text: put it in quotes"),
    ("tiny", "~: {type: duckdb, path: ROOT/d.duckdb}",
     "ROOT/profiles.yml: output name None of profile 'tiny' must be text: put it in quotes"),
    ("tiny", "dev: {type: [duckdb], path: ROOT/d.duckdb}",
     "ROOT/profiles.yml: output 'dev' has unknown type '['duckdb']' (known types: azure, bigquery,"),
], ids=["profile-name-number", "output-name-null", "type-a-list"])
def test_sync_refuses_a_malformed_profile_in_one_line(tmp_path, capsys, profile, output, message):
    root = _project(tmp_path, {})
    (root / "profiles.yml").write_text(f"{profile}:\n  target: dev\n  outputs:\n    {output.replace('ROOT', str(root))}\n")
    assert _wend(root, "sync", "--dry-run") == 2
    assert _one_error_line(capsys.readouterr()).startswith(f"wend: error: {message.replace('ROOT', str(root))}")


def test_profiles_that_are_not_utf8_end_with_one_line(tmp_path, capsys):
    root = _project(tmp_path, {"m": "select 1 as x"})
    (root / "profiles.yml").write_bytes(
        f'tiny:\n  target: dev\n  outputs:\n    dev: {{type: duckdb, path: "{root}/caf\u00e9.duckdb"}}\n'.encode("latin-1"))
    assert _wend(root, "build") == 2
    line = _one_error_line(capsys.readouterr())
    assert line == f"wend: error: {root}/profiles.yml:4: byte 0xE9 is not UTF-8 text; save the file as UTF-8"


@pytest.mark.parametrize("home", [None, "/nonexistent", "not-a-folder"], ids=["unset", "nonexistent", "a-file"])
def test_a_run_without_a_usable_home_keeps_duckdb_and_sling_files_in_the_project(tmp_path, home):
    root = _cross_engine_project(tmp_path / "p")
    env = {key: value for key, value in os.environ.items() if not key.startswith(("DUCKDB", "SLING", "HOME"))}
    if home == "not-a-folder":
        home = str(tmp_path / "home-file")
        Path(home).write_text("")
    if home:
        env["HOME"] = home
    existed = home is not None and os.path.exists(home)
    done = subprocess.run(
        [sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root), "--profiles-dir", str(root)],
        env=env, capture_output=True, text=True, timeout=300,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    assert "crucible: table main.joined (1 rows)" in done.stdout
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT k, label FROM main.joined").fetchall() == [(1, "\u0142")]
    assert (root / ".wend" / "home").is_dir()
    assert home is None or os.path.exists(home) == existed  # nothing made where HOME points


_JOINED = "select a.k, b.label from {{ source('crm', 'a') }} a join {{ source('legacy', 'b') }} b on b.k = a.k"


def _cross_engine_project(root: Path, model: str = _JOINED, crm_table: str = "a", legacy_table: str = "b",
                          legacy_rows: str = "VALUES (1, '\u0142')") -> Path:
    """A project whose one model joins a DuckDB file and a SQLite file in the crucible."""
    root = _project(root, {"joined": model})
    with (root / "profiles.yml").open("a") as profiles:
        profiles.write(f'    crm: {{type: duckdb, path: "{root}/crm.duckdb", schema: main}}\n'
                       f'    legacy: {{type: sqlite, path: "{root}/legacy.db", schema: main}}\n')
    (root / "models" / "sources.yml").write_text(
        f"sources:\n  - {{name: crm, connection: crm, tables: [{{name: {crm_table}}}]}}\n"
        f"  - {{name: legacy, connection: legacy, tables: [{{name: {legacy_table}}}]}}\n")
    with duckdb.connect(str(root / "crm.duckdb")) as con:
        con.execute(f"CREATE TABLE {crm_table} AS SELECT 1 AS k")
    import sqlite3

    legacy = sqlite3.connect(root / "legacy.db")
    legacy.execute(f"CREATE TABLE {legacy_table} (k INTEGER, label TEXT)")
    legacy.execute(f"INSERT INTO {legacy_table} {legacy_rows}")
    legacy.commit()
    legacy.close()
    return root


def _processes_naming(text: str) -> list[int]:
    """Processes whose command line or environment holds `text`."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if any(text.encode() in (entry / part).read_bytes() for part in ("cmdline", "environ")):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def test_sigterm_mid_movement_cleans_up_and_ends_the_sling_child(tmp_path):
    # The big table is the one Sling moves, for seconds: the signal comes while it does.
    root = _cross_engine_project(
        tmp_path / "p",
        "select b.k, b.label from {{ source('legacy', 'big') }} b"
        " join {{ source('crm', 'tiny') }} t on t.k = b.k % 10 where b.k >= 0",
        crm_table="tiny", legacy_table="big",
        legacy_rows="WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < 299999)"
                    " SELECT k, 'label ' || k || printf('%.40c', 'x') FROM r",
    )
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()

    build = subprocess.Popen(
        [sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root), "--profiles-dir", str(root)],
        env={**os.environ, "TMPDIR": str(private_tmp)}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        # Mid-run: Sling moves the big table's rows (seconds).
        deadline = time.monotonic() + 60
        while not list(private_tmp.glob("wend_sling_*")):
            assert build.poll() is None and time.monotonic() < deadline, "the movement was not seen"
            time.sleep(0.05)
        time.sleep(0.3)
        assert build.poll() is None, "the movement ended before the signal"
        build.send_signal(signal.SIGTERM)
        out, err = build.communicate(timeout=30)
    finally:
        if build.poll() is None:
            build.kill()
    assert build.returncode == 143 and err == "wend: terminated\n", err
    assert sorted(p.name for p in private_tmp.iterdir()) == []
    # The Sling child ends with it.
    deadline = time.monotonic() + 10
    while _processes_naming(str(private_tmp)) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = _processes_naming(str(private_tmp))
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert left == []


def test_a_missing_source_file_is_reported_and_not_created(tmp_path, capsys):
    """Sources on DuckDB and SQLite files that are not there: each model reading them fails
    naming the file, on the direct and the crucible path, and no source file is created."""
    root = _project(tmp_path, {
        "from_duck": "select * from {{ source('duck', 'events') }}",
        "from_lite": "select * from {{ source('lite', 'events') }}",
        "from_both": "select * from {{ source('duck', 'events') }} join {{ source('lite', 'events') }} using (id)",
    })
    duck, lite = root / "gone" / "src.duckdb", root / "src.db"
    with (root / "profiles.yml").open("a") as profiles:
        profiles.write(f'    duck: {{type: duckdb, path: "{duck}"}}\n    lite: {{type: sqlite, path: "{lite}"}}\n')
    (root / "models" / "sources.yml").write_text(
        "sources:\n  - {name: duck, connection: duck, tables: [events]}\n"
        "  - {name: lite, connection: lite, tables: [events]}\n")
    assert _wend(root, "build") == 1
    lines = {line.split()[5]: line for line in capsys.readouterr().out.splitlines() if " of " in line}
    assert lines["from_duck"].endswith(f"source file missing: {duck}")
    assert lines["from_lite"].endswith(f"source file missing: {lite}")
    assert "source file missing: " in lines["from_both"], lines
    assert not duck.exists() and not duck.parent.exists() and not lite.exists()


def test_sync_offline_says_why_an_extension_failed(tmp_path, capsys):
    root = _project(tmp_path, {})
    with (root / "profiles.yml").open("a") as profiles:
        profiles.write(f'    lite: {{type: sqlite, path: "{root}/lite.db"}}\n')
    assert _wend(root, "sync") == 1  # this machine has no network
    line = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Extensions:")][0]
    assert "delta failed (could not download: could not establish connection)" in line
    assert "sqlite_scanner failed (could not download: could not establish connection)" in line
    assert "json already_installed" in line


def _start_build(root: Path, private_tmp: Path, *args: str, sigint=signal.SIG_DFL) -> subprocess.Popen:
    # A shell that started the tests in the background ignores SIGINT; the command must not.
    return subprocess.Popen(
        [sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root), "--profiles-dir", str(root), *args],
        env={**os.environ, "TMPDIR": str(private_tmp)}, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, sigint),
    )


# A query DuckDB needs minutes for; its cross join runs as one long task.
SLOW_SQL = "select sum(a.range * b.range) as s from range(300000) a, range(300000) b"
CROSS_ENGINE_SLOW_SQL = ("select sum(a.k * b.k * r.range) as s from {{ source('crm', 'a') }} a,"
                         " {{ source('legacy', 'b') }} b, range(100000000) r")


def _slow_project(root: Path, path: str) -> Path:
    if path == "crucible":  # b_after reads the same inputs, so that it comes after a_slow
        models = {"a_slow": CROSS_ENGINE_SLOW_SQL,
                  "b_after": "select count(*) as n from {{ source('crm', 'a') }}, {{ source('legacy', 'b') }}"}
    else:
        models = {"a_slow": SLOW_SQL, "b_after": "select 1 as x"}
    root = _project(root, models)
    with (root / "profiles.yml").open("a") as profiles:
        profiles.write(f'    other: {{type: duckdb, path: "{root}/other.duckdb", schema: main}}\n')
    _two_sources(root)
    target = "other" if path == "other_pushdown" else "dev"
    (root / "models" / "models.yml").write_text(f"models:\n  - {{name: a_slow, config: {{target: {target}}}}}\n")
    return root


@pytest.mark.serial
@pytest.mark.parametrize("sent, code, path", [
    (signal.SIGINT, 130, "default_pushdown"),
    (signal.SIGTERM, 143, "other_pushdown"),
    (signal.SIGINT, 130, "crucible"),
    (signal.SIGTERM, 143, "crucible"),
], ids=["sigint-default-pushdown", "sigterm-other-pushdown", "sigint-crucible", "sigterm-crucible"])
def test_a_signal_while_duckdb_computes_ends_the_whole_command(tmp_path, sent, code, path):
    root = _slow_project(tmp_path / "p", path)
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    build = _start_build(root, private_tmp)
    try:
        # DuckDB computes once the run has begun and no Sling movement has been seen for a while.
        deadline = time.monotonic() + 60
        quiet_since = None
        while quiet_since is None or time.monotonic() - quiet_since < 2:
            assert build.poll() is None and time.monotonic() < deadline, build.communicate()
            begun = (root / ".wend" / "state.json").exists()
            if not begun or list(private_tmp.glob("wend_sling_*")):
                quiet_since = None
            elif quiet_since is None:
                quiet_since = time.monotonic()
            time.sleep(0.05)
        sent_at = time.monotonic()
        build.send_signal(sent)
        out, err = build.communicate(timeout=60)
        took = time.monotonic() - sent_at
    finally:
        if build.poll() is None:
            build.kill()
            build.communicate()
    assert build.returncode == code, (out, err)
    assert err == {130: "wend: interrupted\n", 143: "wend: terminated\n"}[code]
    # Not a model error, and no model after it.
    assert out == ""
    assert took < 5
    with duckdb.connect(str(root / "dev.duckdb")) as con:
        assert con.execute("SELECT table_name FROM information_schema.tables").fetchall() == []
    assert _processes_naming(str(root)) == []
    assert sorted(p.name for p in private_tmp.iterdir()) == []


def test_a_run_holds_the_project_until_it_ends_even_when_killed(tmp_path):
    root = _slow_project(tmp_path / "p", "default_pushdown")
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    lock = root / ".wend" / "run.lock"
    holder = _start_build(root, private_tmp)
    try:
        deadline = time.monotonic() + 60
        while not (lock.exists() and lock.read_text()):
            assert holder.poll() is None and time.monotonic() < deadline, holder.communicate()
            time.sleep(0.05)
        for command in ("build", "seed", "retract"):
            second = subprocess.run(
                [sys.executable, "-m", "wend.cli", command, "--project-dir", str(root), "--profiles-dir", str(root)],
                capture_output=True, text=True, timeout=60,
            )
            assert (second.returncode, second.stdout) == (2, ""), (command, second)
            assert second.stderr == (f"wend: error: another wend run (pid {holder.pid}, 'wend build') holds"
                                     " this project; wait for it to end\n")
        holder.send_signal(signal.SIGKILL)
        holder.communicate(timeout=30)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.communicate()
    # The killed run left the file, but no lock on it.
    after = subprocess.run(
        [sys.executable, "-m", "wend.cli", "build", "--select", "b_after",
         "--project-dir", str(root), "--profiles-dir", str(root)],
        capture_output=True, text=True, timeout=60,
    )
    assert after.returncode == 0, after
    with duckdb.connect(str(root / "dev.duckdb")) as con:
        assert con.execute("SELECT x FROM main.b_after").fetchall() == [(1,)]


def test_a_cache_file_that_is_not_duckdb_names_the_way_out(tmp_path, capsys):
    root = _slow_project(tmp_path, "crucible")
    cache = root / ".wend" / "cache.duckdb"
    cache.parent.mkdir()
    cache.write_text("overwritten with text\n")
    assert _wend(root, "build", "--select", "b_after") == 1
    [line] = [line for line in capsys.readouterr().out.splitlines() if "b_after" in line]
    assert line.endswith(f"  the cache {cache} is not a readable DuckDB file (IO Error: The file \"{cache}\" exists,"
                         " but it is not a valid DuckDB database file!): remove it; the next build rebuilds it in full")
    cache.unlink()
    assert _wend(root, "build", "--select", "b_after") == 0
    with duckdb.connect(str(root / "dev.duckdb")) as con:
        assert con.execute("SELECT n FROM main.b_after").fetchall() == [(1000,)]


def _latin1_locale(folder: Path) -> dict[str, str] | None:
    """The environment of an ISO-8859-1 locale compiled into `folder`; none where it cannot be made."""
    localedef = shutil.which("localedef")
    if localedef is None:
        return None
    subprocess.run([localedef, "-i", "en_US", "-f", "ISO-8859-1", str(folder / "en_US.ISO-8859-1")],
                          capture_output=True, timeout=60)
    if not (folder / "en_US.ISO-8859-1").exists():
        return None
    return {"LOCPATH": str(folder), "LC_ALL": "en_US.ISO-8859-1", "LANG": "en_US.ISO-8859-1"}


PLACE = "\u0142\u00f3d\u017a \u65e5\u672c"  # łódź 日本: neither ASCII nor Latin-1 all through


@pytest.mark.parametrize("terminal", ["pythonioencoding-ascii", "latin1-locale"])
def test_a_terminal_that_cannot_show_a_character_does_not_stop_the_run(tmp_path, terminal):
    root = _project(tmp_path / "p", {
        "a_broken": f"select cast('{PLACE}' as integer) as x",
        "b_after": f"select '{PLACE}' as place",
    })
    if terminal == "latin1-locale":
        (tmp_path / "locales").mkdir()
        extra = _latin1_locale(tmp_path / "locales")
        if extra is None:
            pytest.skip("no ISO-8859-1 locale can be made here")
        encoding = "latin-1"
    else:
        extra, encoding = {"PYTHONIOENCODING": "ascii"}, "ascii"
    env = {key: value for key, value in os.environ.items() if not key.startswith(("LC_", "LANG", "PYTHONIO"))}
    done = subprocess.run(
        [sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root), "--profiles-dir", str(root)],
        env={**env, **extra}, capture_output=True, timeout=120,
    )
    out, err = done.stdout.decode(encoding), done.stderr.decode(encoding)
    assert done.returncode == 1, (out, err)
    assert err == "" and "Done. success=1, error=1" in out
    shown = "\\u0142\u00f3d\\u017a" if encoding == "latin-1" else "\\u0142\\xf3d\\u017a"
    [broken] = [line for line in out.splitlines() if " a_broken " in line]
    assert f"{shown} \\u65e5\\u672c" in broken, broken
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT place FROM main.b_after").fetchall() == [(PLACE,)]


def test_wend113_says_when_to_keep_the_connection(tmp_path, caplog):
    """A source group whose connection is the default target itself: the advice to remove it, and
    when not to, on one line."""
    root = _project(tmp_path, {"m": "select * from {{ source('own', 'numbers') }}"}, {"numbers": "n\n1\n"})
    (root / "models" / "sources.yml").write_text("sources:\n  - {name: own, connection: dev, tables: [numbers]}\n")
    assert _wend(root, "build") == 0
    [line] = [record.getMessage() for record in caplog.records if "WEND113" in record.getMessage()]
    assert line.endswith("follow --target automatically. Keep it when models built on other outputs read the"
                         " source, or when the source lives in another database of that server than the default"
                         " target's: there the connection is what reaches it."), line


def _two_sources(root: Path) -> None:
    """crm.a (k 0-999) on a DuckDB file and legacy.b (k 1) on a SQLite file, beside `dev`."""
    with (root / "profiles.yml").open("a") as profiles:
        profiles.write(f'    crm: {{type: duckdb, path: "{root}/crm.duckdb", schema: main}}\n'
                       f'    legacy: {{type: sqlite, path: "{root}/legacy.db", schema: main}}\n')
    (root / "models" / "sources.yml").write_text(
        "sources:\n  - {name: crm, connection: crm, tables: [{name: a}]}\n"
        "  - {name: legacy, connection: legacy, tables: [{name: b}]}\n")
    with duckdb.connect(str(root / "crm.duckdb")) as con:
        con.execute("CREATE TABLE a AS SELECT range AS k FROM range(1000)")
    import sqlite3

    legacy = sqlite3.connect(root / "legacy.db")
    legacy.execute("CREATE TABLE b AS SELECT 1 AS k")
    legacy.commit()
    legacy.close()


def _wend_process(root: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "wend.cli", *args, "--project-dir", str(root), "--profiles-dir",
                           str(root)], capture_output=True, text=True, timeout=240)


def test_a_target_that_lost_rows_of_a_crucible_model_is_built_whole_with_a_warning(tmp_path):
    root = _project(tmp_path, {"kept": (
        "{{ config(materialized='incremental', incremental_key='k', incremental_source='crm.a') }}"
        " select a.k from {{ source('crm', 'a') }} a join {{ source('legacy', 'b') }} b on b.k = 1")})
    _two_sources(root)
    assert _wend_process(root, "build").returncode == 0
    with duckdb.connect(str(root / "dev.duckdb")) as con:
        con.execute("DELETE FROM main.kept WHERE k < 10")
    done = _wend_process(root, "build")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("WARNING WEND [kept]: main.kept holds 990 rows where its last build left 1000;"
                           " it is built whole again\n")
    assert "incremental main.kept (+1000 rows)" in done.stdout
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        assert con.execute("SELECT count(*) FROM main.kept").fetchone() == (1000,)


def test_debug_shows_wends_debug_lines(tmp_path):
    root = _project(tmp_path, {"m": "select a.k from {{ source('crm', 'a') }} a join {{ source('legacy', 'b') }} b"
                                    " on b.k = 1 where a.k > 5.5e0"})
    _two_sources(root)
    quiet, debug = _wend_process(root, "build"), _wend_process(root, "build", "--debug")
    assert quiet.returncode == debug.returncode == 0
    assert "DEBUG" not in quiet.stderr
    assert "DEBUG Pushdown: " in debug.stderr and "stays in DuckDB" in debug.stderr
    assert "\x1b" not in debug.stderr


@pytest.mark.parametrize("selection", [["--select", "a", "--select", "b"], ["--select", "a", "b"], ["-s", "a", "-s", "b"]],
                         ids=["select-twice", "one-list", "short-twice"])
def test_select_given_more_than_once_selects_the_union(tmp_path, capsys, selection):
    root = _project(tmp_path, {name: f"select '{name}' as x" for name in ("a", "b", "c")})
    assert _wend(root, "build", *selection) == 0
    built = {line.split()[5] for line in capsys.readouterr().out.splitlines() if " of " in line}
    assert built == {"a", "b"}


def _warnings(caplog) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]


@pytest.mark.parametrize("config, unused", [
    ("materialized='view', incremental_key='x'", "incremental_key"),
    ("materialized='view', unique_key=['x']", "unique_key"),
    ("materialized='table', incremental_key='x', unique_key='x', incremental_source='s.t'",
     "incremental_key, unique_key, incremental_source"),
], ids=["view-incremental-key", "view-unique-key", "table-all-three"])
def test_incremental_configs_on_another_materialization_get_one_warning(tmp_path, caplog, config, unused):
    root = _project(tmp_path, {"m": f"{{{{ config({config}) }}}} select 1 as x"})
    assert _wend(root, "build") == 0
    kind = config.split("'")[1]
    assert _warnings(caplog) == [f"models/m.sql: config {unused} of model 'm' is unused: the model is a {kind},"
                                 " not incremental"]


@pytest.mark.parametrize("content, reason", [
    ("{not json", "it is not JSON: "),
    ("[1, 2]", "it holds an array, not an object"),
    ("null", "it holds null, not an object"),
    (b"\xff\xfe", "it is not JSON: "),
], ids=["broken-json", "array", "null", "not-utf8"])
def test_an_unreadable_state_file_gets_one_warning_and_is_written_anew(tmp_path, caplog, content, reason):
    root = _project(tmp_path, {"m": "select 1 as x"})
    state = root / ".wend" / "state.json"
    state.parent.mkdir()
    state.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert _wend(root, "build") == 0
    [warning] = _warnings(caplog)
    assert warning.startswith(f"{state} cannot be read ({reason}") and warning.endswith(
        "no change of the default target can be reported this run; it is written anew"), warning
    assert json.loads(state.read_text())["name"] == "dev"
    caplog.clear()
    assert _wend(root, "build") == 0
    assert _warnings(caplog) == []


def test_a_closed_standard_output_stops_the_build_without_a_traceback(tmp_path):
    """`wend build | head -1`: the run stops at its next line, every table old or new, no helper left."""
    models = {f"m{i}": f"select {i} as x" for i in range(1, 7)}
    root = _project(tmp_path, models)
    assert _wend_process(root, "build").returncode == 0
    for i in range(1, 7):
        (root / "models" / f"m{i}.sql").write_text(f"select {i * 10} as x")
    wend = subprocess.Popen([sys.executable, "-m", "wend.cli", "build", "--project-dir", str(root), "--profiles-dir",
                             str(root)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = subprocess.Popen(["head", "-1"], stdin=wend.stdout, stdout=subprocess.PIPE)
    wend.stdout.close()  # head alone reads it
    first, _ = head.communicate(timeout=240)
    err = wend.communicate(timeout=240)[1].decode()
    assert first.decode().startswith("  1 of 6  OK")
    assert wend.returncode == 128 + signal.SIGPIPE
    assert err == "wend: stopped: standard output was closed\n"
    with duckdb.connect(str(root / "dev.duckdb"), read_only=True) as con:
        tables = [row[0] for row in con.execute("SELECT table_name FROM information_schema.tables ORDER BY 1").fetchall()]
        values = {name: con.execute(f"SELECT x FROM main.{name}").fetchall() for name in tables}
    assert tables == sorted(models)
    assert all(values[f"m{i}"] in ([(i,)], [(i * 10,)]) for i in range(1, 7)) and values["m1"] == [(10,)]
    assert _wend_process(root, "build").returncode == 0


@pytest.mark.parametrize("command", [["build"], ["sync", "--dry-run"]], ids=["build", "sync"])
def test_debug_names_the_profiles_file_read(tmp_path, command):
    root = _project(tmp_path, {"m": "select 1 as x"})
    done = subprocess.run([str(Path(sys.executable).parent / "wend"), *command, "--debug", "--project-dir", str(root),
                           "--profiles-dir", str(root)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert f"DEBUG profiles.yml read: {root / 'profiles.yml'}\n" in done.stderr


@pytest.mark.serial
def test_a_run_started_with_sigint_ignored_keeps_it_ignored(tmp_path):
    """As a shell script's background job (`wend build &`): Ctrl-C at the terminal is not for it;
    SIGTERM still ends it."""
    root = _slow_project(tmp_path / "p", "default_pushdown")
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    build = _start_build(root, private_tmp, sigint=signal.SIG_IGN)
    try:
        deadline = time.monotonic() + 60
        while not (root / ".wend" / "state.json").exists():
            assert build.poll() is None and time.monotonic() < deadline, build.communicate()
            time.sleep(0.05)
        time.sleep(1)
        build.send_signal(signal.SIGINT)
        time.sleep(2)
        assert build.poll() is None
        build.send_signal(signal.SIGTERM)
        out, err = build.communicate(timeout=60)
    finally:
        if build.poll() is None:
            build.kill()
            build.communicate()
    assert build.returncode == 143 and err == "wend: terminated\n", (out, err)
