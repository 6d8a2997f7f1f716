import json
import os

import pytest

from wend.config.ledger import check_target_changes, get_hostname, load_ledger, save_ledger

PG = {"type": "postgres", "host": "pg1.internal", "port": 5432}


@pytest.mark.parametrize(
    "config, expected",
    [
        ({"type": "postgres", "host": "db", "port": 5432}, "db:5432"),
        ({"type": "postgres", "host": "db"}, "db"),
        ({"type": "postgres", "host": "db", "port": 0}, "db"),
        ({"type": "postgres", "host": "db", "port": ""}, "db"),
        ({"type": "postgres", "host": "db", "port": "5432"}, "db:5432"),
        ({"type": "snowflake", "account": "acme", "port": 443}, "acme"),
        ({"type": "snowflake", "account": 12345}, "12345"),
        ({"type": "databricks", "host": "dbx", "port": 443}, "dbx"),
        ({"type": "spark", "host": "spk", "port": 10000}, "spk"),
        ({"type": "fabric", "host": "", "server": "fab", "port": 1433}, "fab"),
        ({"type": "mysql", "host": "", "server": "my", "port": 3306}, "my:3306"),
        ({"type": "mariadb", "server": "maria"}, "maria"),
        ({"type": "duckdb", "path": "a.duckdb", "database": "db", "port": 1}, os.path.abspath("a.duckdb")),
        ({"type": "sqlite", "database": "main"}, os.path.abspath("main")),
        ({"type": "sqlite", "path": "/data/w.db"}, "/data/w.db"),
        ({"type": "duckdb", "path": ":memory:"}, ":memory:"),
        ({"type": "bigquery", "project": "proj", "host": "ignored"}, "proj"),
        ({"type": "s3", "host": "bucket-host", "port": 9000}, "bucket-host"),
        ({"type": "", "host": "h"}, "h"),
        ({"host": "h", "port": 1}, "h"),
        ({"type": "Postgres", "host": "db", "port": 5432}, "db"),
        ({"type": "postgres", "port": 5432}, ""),
        ({"type": "snowflake", "host": "not-a-candidate"}, ""),
    ],
    ids=[
        "port-int", "no-port", "port-zero", "port-empty", "port-text", "snowflake-no-port",
        "numeric-account", "databricks-no-port", "spark-no-port", "fabric-server", "mysql-server-port",
        "mariadb-server", "duckdb-path-first", "sqlite-database", "sqlite-absolute", "duckdb-in-memory", "bigquery-project", "s3-host-no-port",
        "empty-type", "no-type", "capitalised-type", "no-candidate", "host-not-candidate",
    ],
)
def test_get_hostname(config, expected):
    before = dict(config)
    assert get_hostname(config) == expected
    assert config == before


@pytest.mark.parametrize(
    "value, shown",
    [
        ("md:analytics?motherduck_token=SECRET-TOKEN-1&saas_mode=true", "md:analytics?motherduck_token=***&saas_mode=true"),
        ("postgresql://ann:SECRET-TOKEN-1@db.example:5432/x", "postgresql://ann:***@db.example:5432/x"),
        ("https://SECRET-TOKEN-1@host.example/x.duckdb", "https://***@host.example/x.duckdb"),
        ("ann:SECRET-TOKEN-1@host.example", "ann:***@host.example"),
        ("md:x?pwd=SECRET-TOKEN-1&passwd=SECRET-TOKEN-1", "md:x?pwd=***&passwd=***"),
    ],
    ids=["query-token", "url-password", "url-token-as-user", "user-info-without-scheme", "query-pwd-passwd"],
)
def test_credentials_in_identity_never_reach_file_or_message(tmp_path, value, shown):
    check_target_changes(str(tmp_path), "dev", {"type": "duckdb", "path": "old.duckdb"})
    messages = check_target_changes(str(tmp_path), "dev", {"type": "duckdb", "path": value})
    assert get_hostname({"type": "duckdb", "path": value}) == shown
    assert len(messages) == 1 and "SECRET-TOKEN-1" not in messages[0]
    assert "SECRET-TOKEN-1" not in (tmp_path / ".wend" / "state.json").read_text()


@pytest.mark.parametrize(
    "value",
    ["/home/alice@corp/wh.duckdb", "alice@corp/wh.duckdb", "duckdb:///home/alice@corp/wh.duckdb",
     "s3://bucket/alice@corp/wh.duckdb"],
    ids=["absolute-path", "relative-path", "url-path", "url-path-after-host"],
)
def test_an_at_sign_outside_user_info_is_kept(tmp_path, value):
    config = {"type": "duckdb", "path": value}
    shown = value if "://" in value else os.path.abspath(value)
    assert get_hostname(config) == shown
    check_target_changes(str(tmp_path), "dev", config)
    other = {"type": "duckdb", "path": value.replace("alice", "bob")}
    assert check_target_changes(str(tmp_path), "dev", other) == [
        _expected_wend009(shown, shown.replace("alice", "bob"), "duckdb")]


def test_a_relative_path_run_from_another_folder_is_another_target(tmp_path, monkeypatch):
    config = {"type": "duckdb", "path": "warehouse/dev.duckdb"}
    for folder in ("one", "two"):
        (tmp_path / folder).mkdir()
    monkeypatch.chdir(tmp_path / "one")
    assert check_target_changes(str(tmp_path), "dev", config) == []
    assert load_ledger(str(tmp_path))["hostname"] == str(tmp_path / "one" / "warehouse" / "dev.duckdb")
    monkeypatch.chdir(tmp_path / "two")
    assert check_target_changes(str(tmp_path), "dev", config) == [_expected_wend009(
        str(tmp_path / "one" / "warehouse" / "dev.duckdb"), str(tmp_path / "two" / "warehouse" / "dev.duckdb"), "duckdb")]


def test_first_check_writes_exact_file(tmp_path):
    assert check_target_changes(str(tmp_path), "dev", PG) == []
    data = (tmp_path / ".wend" / "state.json").read_bytes()
    assert data == b'{\n  "name": "dev",\n  "type": "postgres",\n  "hostname": "pg1.internal:5432"\n}'


def test_non_ascii_and_control_characters_are_escaped(tmp_path):
    name = "prod\u00e9/\"x\\\n\x01\x7f\U0001f600"
    save_ledger(str(tmp_path), name, "postgres", "h")
    data = (tmp_path / ".wend" / "state.json").read_bytes()
    assert b'"name": "prod\\u00e9/\\"x\\\\\\n\\u0001\\u007f\\ud83d\\ude00",' in data
    assert data.isascii()
    assert load_ledger(str(tmp_path))["name"] == name


def _expected_wend008(prev, cur):
    return (
        f"WEND008: Default target adapter type changed from '{prev}' to '{cur}'. "
        f"You need to migrate all pushdown models from {prev} dialect to {cur} dialect."
    )


def _expected_wend009(prev, cur, adapter):
    return (
        f"WEND009: Default target hostname changed from '{prev}' to '{cur}' (same adapter type '{adapter}'). "
        "If you have sources on the old instance, add connection: to those source definitions pointing to the old target."
    )


@pytest.mark.parametrize(
    "previous, current, expected",
    [
        (PG, {"type": "snowflake", "account": "acme"}, [_expected_wend008("postgres", "snowflake")]),
        ({"host": "h"}, PG, []),
        (PG, {"type": "postgres", "host": "pg2.internal", "port": 5432}, [_expected_wend009("pg1.internal:5432", "pg2.internal:5432", "postgres")]),
        ({"type": "postgres"}, PG, []),
        ({"host": "a"}, {"host": "b"}, [_expected_wend009("a", "b", "")]),
        (PG, {"type": "postgres", "host": "PG1.internal", "port": 5432}, [_expected_wend009("pg1.internal:5432", "PG1.internal:5432", "postgres")]),
        (PG, PG, []),
    ],
    ids=["type-change", "empty-prev-type", "host-change", "empty-prev-host", "both-types-empty", "case-counts", "same"],
)
def test_change_reported_once(tmp_path, previous, current, expected):
    project = str(tmp_path)
    assert check_target_changes(project, "old", previous) == []
    assert check_target_changes(project, "new", current) == expected
    assert check_target_changes(project, "new", current) == []
    assert load_ledger(project) == {"name": "new", "type": current.get("type", ""), "hostname": get_hostname(current)}


def test_name_change_alone_is_recorded_silently(tmp_path):
    check_target_changes(str(tmp_path), "dev", PG)
    assert check_target_changes(str(tmp_path), "prod", PG) == []
    assert load_ledger(str(tmp_path))["name"] == "prod"


@pytest.mark.parametrize(
    "content",
    ['["postgres"]', "null", '"postgres"', '{"type": "snowflake",', "{}", "\xff\xfe"],
    ids=["array", "null", "string", "broken", "empty-object", "undecodable"],
)
def test_unusable_record_counts_as_first_check(tmp_path, content):
    state = tmp_path / ".wend" / "state.json"
    state.parent.mkdir()
    state.write_bytes(content.encode("latin-1"))
    assert load_ledger(str(tmp_path)) == ({} if content == "{}" else None)
    assert check_target_changes(str(tmp_path), "dev", PG) == []
    assert json.loads(state.read_text()) == {"name": "dev", "type": "postgres", "hostname": "pg1.internal:5432"}


def test_foreign_layout_with_extra_members_is_read(tmp_path):
    state = tmp_path / ".wend" / "state.json"
    state.parent.mkdir()
    state.write_text('{"version": 3, "hostname": "pg1.internal:5432", "type": "mysql"}')
    assert check_target_changes(str(tmp_path), "dev", PG) == [_expected_wend008("mysql", "postgres")]


def test_record_missing_members_counts_them_empty(tmp_path):
    state = tmp_path / ".wend" / "state.json"
    state.parent.mkdir()
    state.write_text('{"name": "dev"}')
    assert check_target_changes(str(tmp_path), "dev", PG) == []


def test_missing_project_directory_is_created(tmp_path):
    project = tmp_path / "a" / "b"
    assert check_target_changes(str(project), "dev", PG) == []
    assert (project / ".wend" / "state.json").is_file()


def test_file_in_place_of_state_directory_raises(tmp_path):
    (tmp_path / ".wend").write_text("not a directory")
    with pytest.raises(OSError):
        check_target_changes(str(tmp_path), "dev", PG)


def test_unwritable_record_is_swallowed_and_messages_still_returned(tmp_path):
    import datetime

    project = str(tmp_path)
    check_target_changes(project, "dev", PG)
    state = tmp_path / ".wend" / "state.json"
    before = state.read_bytes()
    odd_type = datetime.date(2024, 1, 1)  # what YAML makes of "type: 2024-01-01"
    assert check_target_changes(project, "dev", {"type": odd_type, "host": "h"}) == [_expected_wend008("postgres", "2024-01-01")]
    assert state.read_bytes() == before

    state.unlink()
    state.mkdir()
    save_ledger(project, "dev", "postgres", "h")
    assert state.is_dir() and os.listdir(state) == []
