"""The seed runner: finding the CSV file, the target's output, the drop, the load and the result."""

from __future__ import annotations

import hashlib
import logging
import sys
from types import SimpleNamespace

import pytest

import wend.extraction.ferry as ferry_module
from kiln import tracking
from kiln.artifacts.schemas.results import RunStatus
from kiln.contracts.graph.nodes import SeedNode
from wend.runners.sower import WendSower

PROFILES = {
    "config": {"send_anonymous_usage_stats": False},
    "odd": "not a profile",
    "first": {"outputs": {"dev": {"type": "duckdb", "path": "a.duckdb"}, "notype": {"path": "x"},
                          "nulltype": {"type": None}, "weird": "not a mapping"}},
    "second": {"outputs": {"dev": {"type": "postgres"}, "wh": {"type": "mysql"}, "weird": {"type": "sqlite"}}},
}


class FakeAdapter:
    """Records statements; rejects those that contain any of `rejects`."""

    def __init__(self, *rejects):
        self.rejects, self.calls = rejects, []

    def execute(self, sql, auto_begin=False):
        self.calls.append(("execute", sql, auto_begin))
        if any(word in sql for word in self.rejects):
            raise RuntimeError("rejected")

    def commit_if_has_connection(self):
        self.calls.append("commit")


class FakeFerry:
    created = 0
    loads: list[dict] = []
    result: dict = {"status": "success", "rows": 250}

    def __init__(self):
        FakeFerry.created += 1

    def _check_available(self):
        pass

    def load_seed(self, **kwargs):
        FakeFerry.loads.append(kwargs)
        return dict(FakeFerry.result)


@pytest.fixture
def fake_ferry(monkeypatch):
    FakeFerry.created, FakeFerry.loads, FakeFerry.result = 0, [], {"status": "success", "rows": 250}
    monkeypatch.setattr(ferry_module, "Ferry", FakeFerry)
    return FakeFerry


@pytest.fixture
def project(tmp_path):
    (tmp_path / "seeds").mkdir()
    (tmp_path / "seeds" / "codes.csv").write_text("id\n1\n")
    return tmp_path


def _sower(project, adapter=None, profiles=PROFILES, target="dev", node=None, **config):
    config.setdefault("project_root", str(project))
    sower = WendSower(SimpleNamespace(**config), adapter or FakeAdapter(),
                      node or SeedNode(name="codes", schema="raw"))
    if profiles is not None:
        sower.set_wend_context(profiles=profiles, target_name=target)
    return sower


def _run(sower):
    return sower.execute(sower.compile(None), None)


# --- finding the CSV file --------------------------------------------------------------------

def _files(root, *paths):
    for path in paths:
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text("id\n1\n")


@pytest.mark.parametrize(
    "files, node, config, expected",
    [
        (["pkg/data/codes.csv", "seeds/codes.csv"], dict(original_file_path="data/codes.csv", root_path="{root}/pkg"),
         {}, "{root}/pkg/data/codes.csv"),
        (["seeds/codes.csv"], dict(original_file_path="data/gone.csv", root_path="{root}"), {}, "{root}/seeds/codes.csv"),
        (["b/codes.csv", "c/codes.csv"], {}, dict(seed_paths=["a", "b", "c"]), "{root}/b/codes.csv"),
        (["data/codes.csv"], dict(original_file_path="data/codes.csv"), {}, "{root}/data/codes.csv"),
        (["other/codes.csv"], {}, {}, None),
    ],
    ids=["recorded-path-wins", "recorded-path-missing", "seed-dirs-in-order", "root-from-config", "not-found"],
)
def test_find_seed_csv(tmp_path, files, node, config, expected):
    _files(tmp_path, *files)
    node = SeedNode(name="codes", **{k: v.format(root=tmp_path) for k, v in node.items()})
    found = _sower(tmp_path, node=node, **config)._find_seed_csv(node)
    assert found == (expected.format(root=tmp_path) if expected else None)


def test_find_seed_csv_defaults_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _files(tmp_path, "seeds/codes.csv")
    sower = WendSower(SimpleNamespace(), FakeAdapter(), SeedNode(name="codes"))
    assert sower._find_seed_csv(sower.node) == "./seeds/codes.csv"


# --- the target's output config --------------------------------------------------------------

@pytest.mark.parametrize(
    "name, expected",
    [("dev", {"type": "duckdb", "path": "a.duckdb"}), ("wh", {"type": "mysql"}),
     ("notype", {"path": "x", "type": ""}), ("nulltype", {"type": None}), ("weird", {"type": "sqlite"})],
    ids=["first-profile-wins", "later-profile", "type-ensured", "null-type-kept", "non-mapping-passed-over"],
)
def test_get_output_config(project, name, expected):
    config = _sower(project)._get_output_config(name)
    assert config == expected
    config["type"] = "changed"
    assert PROFILES["first"]["outputs"]["dev"]["type"] == "duckdb"


@pytest.mark.parametrize(
    "profiles, name, message",
    [(None, "dev", "WEND: profiles not set on sower"), ({}, "dev", "WEND: profiles not set on sower"),
     (PROFILES, "nope", "WEND101: Connection 'nope' not found in profiles.yml")],
    ids=["no-context", "empty", "unknown"],
)
def test_get_output_config_errors(project, profiles, name, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _sower(project, profiles=profiles)._get_output_config(name)


# --- one seed run ----------------------------------------------------------------------------

def test_a_seed_is_dropped_loaded_logged_and_tracked(project, fake_ferry, tracked, caplog):
    adapter = FakeAdapter()
    with caplog.at_level(logging.INFO, logger="wend.runners.sower"):
        result = _run(_sower(project, adapter))
    assert adapter.calls == [("execute", "DROP TABLE IF EXISTS raw.codes CASCADE", True), "commit"]
    assert fake_ferry.loads == [{"csv_path": f"{project}/seeds/codes.csv",
                                 "target_config": {"type": "duckdb", "path": "a.duckdb"},
                                 "target_table": "raw.codes", "mode": "full-refresh"}]
    assert (result.status, result.message, result.failures, result.adapter_response) == (
        RunStatus.Success, "INSERT 250", 0, {"_message": "INSERT 250"})
    assert (result.timing, result.batch_results, result.node.name) == ([], None, "codes")
    assert result.thread_id == "MainThread" and result.execution_time >= 0
    assert [r.getMessage() for r in caplog.records] == [f"WEND [codes]: INSERT 250 ({result.execution_time:.2f}s)"]
    assert tracked == [("wend_seed", {
        "seed_name_hash": hashlib.md5(b"codes").hexdigest(), "row_count": 250,
        "target_adapter_type": "duckdb", "duration_seconds": round(result.execution_time, 2), "success": True,
    })]


@pytest.mark.parametrize(
    "rejects, statements",
    [(("CASCADE",), ["DROP TABLE IF EXISTS codes CASCADE", "DROP TABLE IF EXISTS codes"]),
     (("DROP",), ["DROP TABLE IF EXISTS codes CASCADE", "DROP TABLE IF EXISTS codes"])],
    ids=["cascade-rejected", "both-rejected"],
)
def test_drop_falls_back_and_never_stops_the_load(project, fake_ferry, rejects, statements):
    adapter = FakeAdapter(*rejects)
    result = _run(_sower(project, adapter, node=SeedNode(name="codes", schema="")))
    assert [c[1] for c in adapter.calls if c != "commit"] == statements
    assert result.status == RunStatus.Success and fake_ferry.loads[0]["target_table"] == "codes"


def test_no_row_count_and_failing_tracking(project, fake_ferry, monkeypatch):
    fake_ferry.result = {"status": "success"}

    def broken(payload):
        raise RuntimeError("tracking down")

    monkeypatch.setattr(tracking, "track_wend_seed", broken)
    result = _run(_sower(project))
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 0")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(node=SeedNode(name="gone")), "Seed CSV not found for gone"),
        (dict(profiles=None), "WEND: profiles not set on sower"),
        (dict(profiles={}), "WEND: profiles not set on sower"),
        (dict(target="nope"), "WEND101: Connection 'nope' not found in profiles.yml"),
        (dict(profiles={"p": {"outputs": None}, "q": {"outputs": {"dev": {"type": "duckdb"}}}}), "not iterable"),
    ],
    ids=["no-csv", "no-context", "empty-profiles", "unknown-target", "null-outputs"],
)
def test_errors_become_error_results_before_anything_is_dropped(project, fake_ferry, tracked, caplog, kwargs, message):
    adapter = FakeAdapter()
    with caplog.at_level(logging.ERROR, logger="wend.runners.sower"):
        result = _run(_sower(project, adapter, **kwargs))
    assert result.status == RunStatus.Error and message in result.message
    assert (result.failures, result.adapter_response) == (1, {"_message": result.message})
    name = kwargs.get("node", SeedNode(name="codes")).name
    assert [r.getMessage() for r in caplog.records] == [f"WEND [{name}]: Seed failed: {result.message}"]
    assert adapter.calls == [] and fake_ferry.loads == [] and tracked == []


def test_no_target_name_uses_the_default_output(project, fake_ferry):
    profiles = {"p": {"outputs": {"default": {"type": "sqlite", "path": "d.db"}}}}
    assert _run(_sower(project, profiles=profiles, target=None)).status == RunStatus.Success
    assert fake_ferry.loads[0]["target_config"] == {"type": "sqlite", "path": "d.db"}


# --- configuration errors keep the old table (real Ferry) ------------------------------------

@pytest.mark.parametrize(
    "profiles, message",
    [
        ({"p": {"outputs": {"dev": {"type": "nosuch"}}}}, "Unsupported adapter type 'nosuch'. Supported: azure, "),
        ({"p": {"outputs": {"dev": {"path": "x.duckdb"}}}}, "Output config must have a 'type' field"),
    ],
    ids=["unsupported-type", "no-type"],
)
def test_a_target_without_a_sling_url_drops_nothing(project, profiles, message):
    adapter = FakeAdapter()
    result = _run(_sower(project, adapter, profiles=profiles))
    assert result.status == RunStatus.Error and result.message.startswith(message)
    assert adapter.calls == []


def test_missing_sling_drops_nothing(project, monkeypatch):
    monkeypatch.setitem(sys.modules, "sling", None)  # import sling now fails
    adapter = FakeAdapter()
    result = _run(_sower(project, adapter))
    assert result.message == ("WEND106: Sling is required for cross-engine extraction but was not found. "
                              "Run 'wend sync' or install Sling manually.")
    assert adapter.calls == []


def test_a_ferry_module_that_cannot_load_is_left_to_the_framework(project, monkeypatch):
    monkeypatch.setitem(sys.modules, "wend.extraction.ferry", None)
    with pytest.raises(ImportError):
        _run(_sower(project))
    result = _sower(project).safe_run(None)
    assert result.status == RunStatus.Error
