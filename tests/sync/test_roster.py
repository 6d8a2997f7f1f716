"""Finding and reading profiles.yml, and listing the outputs of its profiles."""

from __future__ import annotations

import copy
import sys

import pytest
import yaml

from wend.sync.roster import (
    default_profiles_dir,
    extract_outputs,
    get_adapter_types,
    get_bucket_outputs,
    get_database_outputs,
    read_profiles_yml,
)


@pytest.fixture
def places(tmp_path, monkeypatch):
    """A home directory, a working directory and an env directory, none holding profiles.yml yet."""
    home, cwd, env = tmp_path / "home", tmp_path / "cwd", tmp_path / "env"
    for folder in (home, cwd, env):
        folder.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("KILN_PROFILES_DIR", raising=False)
    monkeypatch.chdir(cwd)
    return home, cwd, env


def _profiles(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "profiles.yml").write_text("p: {}\n")


def test_search_order(places, monkeypatch):
    home, cwd, env = places
    assert default_profiles_dir() == str(home / ".kiln")  # returned even though it does not exist
    _profiles(home / ".wend")
    assert default_profiles_dir() == str(home / ".wend")
    _profiles(cwd)
    assert default_profiles_dir() == str(cwd)
    monkeypatch.setenv("KILN_PROFILES_DIR", str(env))  # named explicitly: never passed over
    assert default_profiles_dir() == str(env)
    _profiles(env)
    assert default_profiles_dir() == str(env)
    monkeypatch.setenv("KILN_PROFILES_DIR", "")
    assert default_profiles_dir() == str(cwd)


@pytest.mark.parametrize("value", ["../env", "../env/"], ids=["relative", "trailing-separator"])
def test_env_value_returned_unchanged(places, monkeypatch, value):
    _, _, env = places
    _profiles(env)
    monkeypatch.setenv("KILN_PROFILES_DIR", value)
    assert default_profiles_dir() == value


def test_directory_named_profiles_yml(places):
    _, cwd, _ = places
    (cwd / "profiles.yml").mkdir()
    assert default_profiles_dir() == str(cwd)
    with pytest.raises(FileNotFoundError) as info:
        read_profiles_yml(str(cwd))
    assert str(info.value) == f"profiles.yml not found at {cwd}/profiles.yml"


def test_nothing_anywhere(places):
    home, _, _ = places
    with pytest.raises(FileNotFoundError) as info:
        read_profiles_yml(default_profiles_dir())
    assert str(info.value) == f"profiles.yml not found at {home}/.kiln/profiles.yml"


def test_read_keeps_text_as_written(tmp_path):
    text = (
        "shop:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n"
        "      password: \"{{ env_var('PG_PASSWORD') }}\"\n      port: 5432\n"
    )
    (tmp_path / "profiles.yml").write_text(text)
    assert read_profiles_yml(str(tmp_path) + "/") == {
        "shop": {"target": "dev", "outputs": {"dev": {
            "type": "postgres", "password": "{{ env_var('PG_PASSWORD') }}", "port": 5432}}},
    }


def test_empty_profiles_dir_reads_the_working_directory(places):
    _, cwd, _ = places
    (cwd / "profiles.yml").write_text("")
    with pytest.raises(ValueError) as info:
        read_profiles_yml("")
    assert str(info.value) == "profiles.yml at profiles.yml is empty"


@pytest.mark.parametrize("text, error", [
    ("", ValueError), ("# only a comment\n", ValueError), ("{}\n", ValueError), ("[]\n", ValueError),
    ("0\n", ValueError), ("- a\n", TypeError), ("just text\n", TypeError), ("5\n", TypeError),
], ids=["empty", "comments", "empty-mapping", "empty-list", "zero", "list", "text", "number"])
def test_empty_or_not_a_mapping(tmp_path, text, error):
    (tmp_path / "profiles.yml").write_text(text)
    path = tmp_path / "profiles.yml"
    with pytest.raises(error) as info:
        read_profiles_yml(str(tmp_path))
    if error is ValueError:
        assert str(info.value) == f"profiles.yml at {path} is empty"


@pytest.mark.parametrize("text", [
    "p:\n  outputs:\n    d:\n      password: s3cret-planted: x\n",
    "p:\n  outputs:\n    d:\n      password: \"s3cret-planted\n",
], ids=["mapping-in-value", "open-quote"])
def test_yaml_error_does_not_quote_the_file(tmp_path, text):
    (tmp_path / "profiles.yml").write_text(text)
    with pytest.raises(yaml.YAMLError) as info:
        read_profiles_yml(str(tmp_path))
    message = str(info.value)
    assert "s3cret-planted" not in message
    assert f'"{tmp_path}/profiles.yml", line ' in message


@pytest.mark.parametrize("tag", ["!!int", "!!float", "!!bool", "!!timestamp"])
def test_failed_type_tag_does_not_quote_the_value(tmp_path, tag):
    (tmp_path / "profiles.yml").write_text(f"p:\n  outputs:\n    d:\n      password: {tag} s3cret-planted\n")
    with pytest.raises(ValueError) as info:
        read_profiles_yml(str(tmp_path))
    assert "s3cret-planted" not in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_a_file_that_is_not_utf8_fails_with_the_decode_error(tmp_path):
    (tmp_path / "profiles.yml").write_bytes("p:\n  outputs:\n    d: {type: duckdb, path: caf\u00e9.duckdb}\n".encode("latin-1"))
    with pytest.raises(UnicodeDecodeError):
        read_profiles_yml(str(tmp_path))


def test_missing_yaml_reader(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)
    with pytest.raises(ImportError):
        read_profiles_yml(str(tmp_path))  # before looking for the (absent) file
    outputs = extract_outputs({"p": {"outputs": {"d": {"type": "s3"}}}})
    assert get_bucket_outputs(outputs) == outputs


RAW = {
    "config": {"outputs": {"skipped": {"type": "x"}}},
    "configuration": {"outputs": {"skipped2": {"type": "x"}}},
    "Config_p": {"outputs": {"upper": {"type": "duckdb"}}},
    "text_profile": "oops",
    "list_profile": ["a"],
    "no_outputs": {"target": "dev"},
    "none_outputs": {"outputs": None},
    "list_outputs": {"outputs": ["a"]},
    "first": {"outputs": {
        "empty": None,
        "dev": {"type": "postgres", "_profile": "old", "host": "h", "_name": "old"},
        "lake": {"type": "s3", "bucket": "b"},
    }},
    "second": {"outputs": {
        "empty": {"type": "mysql"},
        "dev": {"type": "mysql"},
        "files": {"type": "local"},
        "untyped": {"host": "x"},
        "upper": {"type": "S3"},
        "nulltype": {"type": None},
    }},
}


def test_extract_outputs():
    raw = copy.deepcopy(RAW)
    outputs = extract_outputs(raw)
    assert raw == RAW
    assert [(o["_name"], o["_profile"]) for o in outputs] == [
        ("upper", "Config_p"), ("dev", "first"), ("lake", "first"), ("empty", "second"),
        ("files", "second"), ("untyped", "second"), ("nulltype", "second"),
    ]
    dev = outputs[1]
    # Replaced keys keep their place; the settings are copied, not shared.
    assert list(dev.items()) == [("type", "postgres"), ("_profile", "first"), ("host", "h"), ("_name", "dev")]
    assert dev is not raw["first"]["outputs"]["dev"]


def test_non_text_profile_name():
    with pytest.raises(AttributeError):
        extract_outputs({1: {"outputs": {}}})


def test_filters_and_types():
    outputs = extract_outputs(RAW)
    by_name = {o["_name"]: o for o in outputs}
    assert get_adapter_types(outputs) == {"duckdb", "postgres", "s3", "mysql", "local", None}
    assert [o["_name"] for o in get_database_outputs(outputs)] == ["upper", "dev", "empty", "untyped", "nulltype"]
    assert get_bucket_outputs(outputs) == [by_name["lake"]]
    assert get_bucket_outputs(outputs)[0] is by_name["lake"]


def test_upper_case_bucket_type_is_a_database():
    outputs = [{"type": "S3"}]
    assert get_database_outputs(outputs) == outputs and get_bucket_outputs(outputs) == []


def test_empty_outputs():
    assert get_adapter_types([]) == set()
    assert get_database_outputs([]) == [] and get_bucket_outputs([]) == []
