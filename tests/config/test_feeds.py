import logging
import os
import textwrap

import pytest

from wend.config.feeds import get_source_connection, load_feeds, validate_feeds

FEEDS_LOGGER = "wend.config.feeds"


def _write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))


def _source_file(path, *pairs):
    _write(path, "sources:\n" + "".join(f"  - name: {name}\n    connection: {conn}\n" for name, conn in pairs))


@pytest.fixture
def feed_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=FEEDS_LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == FEEDS_LOGGER]


@pytest.mark.parametrize(
    "project_yml",
    [None, "", "model-paths: [\n", "- model-paths\n", "name: demo\n", "just text with model-paths in it\n", b"\xff\xfe\n"],
    ids=["missing", "empty", "invalid-yaml", "list", "no-key", "text", "undecodable"],
)
def test_unusable_project_file_falls_back_to_models(tmp_path, feed_logs, project_yml):
    if isinstance(project_yml, bytes):
        (tmp_path / "kiln_project.yml").write_bytes(project_yml)
    elif project_yml is not None:
        (tmp_path / "kiln_project.yml").write_text(project_yml)
    _source_file(tmp_path / "models" / "s.yml", ("crm", "pg_crm"))
    _source_file(tmp_path / "other" / "s.yml", ("crm", "never"))
    assert load_feeds(str(tmp_path)) == {"crm": "pg_crm"}
    assert feed_logs() == ["WEND: Found 1 feeds: crm=pg_crm"]


def test_model_paths_in_order_later_path_wins_absolute_and_missing(tmp_path, feed_logs):
    absolute = tmp_path / "elsewhere"
    _write(tmp_path / "kiln_project.yml", f"model-paths: [first, missing, {absolute}, 'a_file']\n")
    (tmp_path / "a_file").write_text("sources: [{name: x, connection: y}]\n")
    _source_file(tmp_path / "first" / "s.yml", ("crm", "pg_a"), ("erp", "mysql_erp"))
    _source_file(absolute / "s.yml", ("crm", "pg_b"))
    result = load_feeds(str(tmp_path))
    assert list(result.items()) == [("crm", "pg_b"), ("erp", "mysql_erp")]
    assert feed_logs() == ["WEND: Found 2 feeds: crm=pg_b, erp=mysql_erp"]


def test_empty_model_paths_read_nothing_and_log_nothing(tmp_path, feed_logs):
    _write(tmp_path / "kiln_project.yml", "model-paths: []\n")
    _source_file(tmp_path / "models" / "s.yml", ("crm", "pg"))
    assert load_feeds(str(tmp_path)) == {}
    assert feed_logs() == []


def test_model_paths_without_value_raises_type_error(tmp_path):
    _write(tmp_path / "kiln_project.yml", "model-paths:\n")
    with pytest.raises(TypeError):
        load_feeds(str(tmp_path))


def test_single_text_model_path_is_one_directory(tmp_path):
    _write(tmp_path / "kiln_project.yml", "model-paths: transforms\n")
    _source_file(tmp_path / "transforms" / "s.yml", ("crm", "pg"))
    assert load_feeds(str(tmp_path)) == {"crm": "pg"}


def test_file_names_that_are_read(tmp_path):
    models = tmp_path / "models"
    _source_file(models / "upper.YML", ("upper", "x"))
    _source_file(models / "backup.yml.bak", ("bak", "x"))
    _source_file(models / ".yml", ("bare", "x"))
    _source_file(models / "long.yaml", ("long", "x"))
    _source_file(models / "dir.yml" / "inner.yml", ("inner", "x"))
    assert sorted(load_feeds(str(tmp_path))) == ["bare", "inner", "long"]


def test_walk_reads_files_before_subdirectories_depth_first(tmp_path):
    models = tmp_path / "models"
    _source_file(models / "zz_last_name.yml", ("crm", "from_top_file"))
    _source_file(models / "d1" / "deep" / "f.yml", ("crm", "from_d1_deep"))
    _source_file(models / "d2" / "f.yml", ("crm", "from_d2"))
    listed = [entry.name for entry in os.scandir(models) if entry.is_dir()]
    # depth-first: the subtree listed last is walked last, its deep file included
    expected = "from_d1_deep" if listed[-1] == "d1" else "from_d2"
    assert load_feeds(str(tmp_path)) == {"crm": expected}


def test_links_and_hidden_directories(tmp_path):
    outside = tmp_path / "outside"
    _source_file(outside / "s.yml", ("linked", "x"))
    _source_file(tmp_path / "real_models" / ".hidden" / "s.yml", ("hidden", "x"))
    os.symlink(outside, tmp_path / "real_models" / "link_to_dir")
    os.symlink(outside / "s.yml", tmp_path / "real_models" / "link_to_file.yml")
    os.symlink(tmp_path / "gone.yml", tmp_path / "real_models" / "dangling.yml")
    os.symlink(tmp_path / "real_models", tmp_path / "models")
    assert sorted(load_feeds(str(tmp_path))) == ["hidden", "linked"]
    (tmp_path / "real_models" / "link_to_file.yml").unlink()
    assert sorted(load_feeds(str(tmp_path))) == ["hidden"]


def test_bad_files_contribute_nothing_silently(tmp_path, feed_logs):
    models = tmp_path / "models"
    _source_file(models / "a.yml", ("crm", "pg"))
    _write(models / "broken.yml", "sources:\n  - name: [unclosed\n")
    (models / "latin.yml").write_bytes(b"sources:\n  - name: caf\xe9\n    connection: x\n")
    _write(models / "list.yml", "- name: s\n  connection: x\n")
    _write(models / "map.yml", "sources: {name: s, connection: x}\n")
    _write(models / "none.yml", "sources:\n")
    _write(models / "empty.yml", "")
    _source_file(models / "sub" / "b.yml", ("erp", "mysql"))
    assert load_feeds(str(tmp_path)) == {"crm": "pg", "erp": "mysql"}
    assert feed_logs() == ["WEND: Found 2 feeds: crm=pg, erp=mysql"]


SOURCE_ENTRIES = """
sources:
  - connection: nameless
  - name: ""
    connection: empty_name
  - "not a mapping"
  - name: own_wins
    connection: own
    meta: {connection: meta}
  - name: meta_after_empty
    connection: ""
    meta: {connection: meta}
  - name: config_after_text_meta
    meta: "text"
    config: {connection: config}
  - name: false_conn
    connection: false
  - name: zero_conn
    connection: 0
  - name: dup
    connection: first
  - name: other
    connection: o
  - name: dup
    connection: second
  - name: kept
    connection: early
"""


def test_source_entries(tmp_path):
    _write(tmp_path / "models" / "a.yml", SOURCE_ENTRIES)
    _write(tmp_path / "models" / "sub" / "b.yml", "sources:\n  - name: kept\n  - name: kept\n    connection: ''\n")
    assert list(load_feeds(str(tmp_path)).items()) == [
        ("own_wins", "own"),
        ("meta_after_empty", "meta"),
        ("config_after_text_meta", "config"),
        ("dup", "second"),
        ("other", "o"),
        ("kept", "early"),
    ]


def test_unhashable_source_name_raises(tmp_path):
    _write(tmp_path / "models" / "a.yml", "sources:\n  - name: [a, b]\n    connection: x\n")
    with pytest.raises(TypeError):
        load_feeds(str(tmp_path))


def test_get_source_connection():
    feeds = {"crm": "pg"}
    assert get_source_connection("crm", feeds) == "pg"
    assert get_source_connection("erp", feeds) is None


def _wend113(source, connection, adapter):
    return (
        f"WEND113: Source '{source}' has connection '{connection}' which uses the same adapter type "
        f"'{adapter}' as the default target. Remove the connection: property \u2014 sources on the default "
        "adapter type follow --target automatically."
    )


PROFILES = {
    "config": {"send_anonymous_usage_stats": False},
    "not_a_profile": "text",
    "main": {
        "target": "dev",
        "outputs": {
            "dev": {"type": "postgres", "host": "pg1", "port": 5432},
            "dev_twin": {"type": "postgres", "host": "pg1", "port": 5432},
            "pg_other": {"type": "postgres", "host": "pg2", "port": 5432},
            "mysql_same_host": {"type": "mysql", "host": "pg1", "port": 5432},
            "emptied": {},
        },
    },
    "second": {"outputs": {"emptied": {"type": "postgres", "host": "pg1", "port": 5432}, "late": {"type": "postgres", "host": "pg1", "port": 5432}}},
}


@pytest.mark.parametrize(
    "feeds, expected",
    [
        ({"crm": "dev"}, [_wend113("crm", "dev", "postgres")]),
        ({"crm": "dev_twin", "erp": "late"}, [_wend113("crm", "dev_twin", "postgres"), _wend113("erp", "late", "postgres")]),
        ({"crm": "pg_other"}, []),
        ({"crm": "mysql_same_host"}, []),
        ({"crm": "unknown"}, []),
        ({"crm": "emptied"}, []),
    ],
    ids=["default-itself", "in-map-order", "other-host", "other-type", "unknown-output", "first-profile-decides"],
)
def test_validate_feeds(feeds, expected):
    assert validate_feeds(feeds, PROFILES, "dev") == expected


@pytest.mark.parametrize(
    "profiles",
    [
        {"p": {"outputs": {"other": {"type": "postgres"}}}},
        {"p": {"outputs": {"dev": {}}}, "q": {"outputs": {"dev": {"type": "postgres"}}}},
        {"p": {"outputs": {"dev": {"host": "h"}}}},
        {"p": {"outputs": {"dev": {"type": "", "host": "h"}}}},
    ],
    ids=["no-profile-holds-default", "first-entry-empty", "no-type", "empty-type"],
)
def test_validate_feeds_without_usable_default_returns_nothing(profiles):
    assert validate_feeds({"crm": "dev"}, profiles, "dev") == []


def test_outputs_without_host_identity_compare_equal():
    profiles = {"p": {"outputs": {"dev": {"type": "snowflake"}, "wh2": {"type": "snowflake", "user": "u"}}}}
    assert validate_feeds({"s": "wh2"}, profiles, "dev") == [_wend113("s", "wh2", "snowflake")]


@pytest.mark.parametrize(
    "outputs, error",
    [(None, TypeError), (["dev"], TypeError), ("dev-outputs", TypeError), ({"dev": "postgres://x"}, AttributeError)],
    ids=["none", "list-holding-name", "text-holding-name", "entry-not-mapping"],
)
def test_malformed_profiles_raise(outputs, error):
    with pytest.raises(error):
        validate_feeds({}, {"p": {"outputs": outputs}}, "dev")


def test_escaped_keys_are_still_read(tmp_path):
    _write(tmp_path / "models" / "a.yml", 'sources:\n  - name: crm\n    "conn\\x65ction": pg\n')
    _write(tmp_path / "models" / "b.yml", '"\\x73ources":\n  - name: erp\n    connection: my\n')
    assert load_feeds(str(tmp_path)) == {"crm": "pg", "erp": "my"}


def test_file_paths_with_an_at_sign_are_different_databases():
    profiles = {"p": {"outputs": {
        "dev": {"type": "duckdb", "path": "/home/alice@corp/wh.duckdb"},
        "bob": {"type": "duckdb", "path": "/home/bob@corp/wh.duckdb"},
    }}}
    assert validate_feeds({"crm": "bob"}, profiles, "dev") == []
