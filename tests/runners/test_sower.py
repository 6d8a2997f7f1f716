"""The seed runner: finding the CSV file, the target's output, the checks, the load and the result."""

from __future__ import annotations

import hashlib
import logging
import os
import subprocess
import sys
from types import SimpleNamespace

import duckdb
import pytest

import wend.extraction.ferry as ferry_module
from kiln import tracking
from kiln.artifacts.schemas.results import RunStatus
from kiln.contracts.graph.nodes import SeedNode
from wend.extraction.seed_file import SeedFile
from wend.runners.sower import WendSower

PROFILES = {
    "config": {"send_anonymous_usage_stats": False},
    "odd": "not a profile",
    "first": {"outputs": {"dev": {"type": "duckdb", "path": "a.duckdb"}, "notype": {"path": "x"},
                          "nulltype": {"type": None}, "weird": "not a mapping"}},
    "second": {"outputs": {"dev": {"type": "postgres"}, "wh": {"type": "mysql"}, "weird": {"type": "sqlite"}}},
}


class FakeAdapter:
    """Records the statements of the run's adapter."""

    def __init__(self):
        self.calls = []

    def execute(self, sql, auto_begin=False):
        self.calls.append(("execute", sql, auto_begin))

    def commit_if_has_connection(self):
        self.calls.append("commit")


class FakeFerry:
    """Records the loads; each writes a one-row table into the target's DuckDB file."""

    created = 0
    loads: list[dict] = []
    result: dict = {"status": "success", "rows": 250}

    def __init__(self):
        FakeFerry.created += 1

    def _check_available(self):
        pass

    def load_seed(self, **kwargs):
        FakeFerry.loads.append(kwargs)
        with duckdb.connect(kwargs["target_config"]["path"]) as con:
            schema, _, _ = kwargs["target_table"].rpartition(".")
            con.execute(f"CREATE SCHEMA IF NOT EXISTS {schema}")
            con.execute(f"CREATE TABLE {kwargs['target_table']} AS SELECT 1 AS id")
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


@pytest.fixture
def target(tmp_path):
    """Profiles whose output "dev" is a DuckDB file, and that file's path."""
    path = str(tmp_path / "target.duckdb")
    return {"p": {"outputs": {"dev": {"type": "duckdb", "path": path}}}}, path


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

def test_a_seed_is_loaded_logged_and_tracked(project, target, fake_ferry, tracked, caplog):
    profiles, path = target
    adapter = FakeAdapter()
    with caplog.at_level(logging.INFO, logger="wend.runners.sower"):
        result = _run(_sower(project, adapter, profiles=profiles))
    csv_path = f"{project}/seeds/codes.csv"
    assert fake_ferry.loads == [{"csv_path": csv_path,
                                 "target_config": {"type": "duckdb", "path": path},
                                 "target_table": "raw.codes__wend_seed", "mode": "full-refresh",
                                 "seed": SeedFile(csv_path, ["id"], ["id"], [["1"]])}]
    with duckdb.connect(path) as con:
        assert con.execute("SELECT table_name FROM information_schema.tables").fetchall() == [("codes",)]
        assert con.execute("SELECT id FROM raw.codes").fetchall() == [(1,)]
    assert adapter.calls == []
    assert (result.status, result.message, result.failures, result.adapter_response) == (
        RunStatus.Success, "INSERT 250", 0, {"_message": "INSERT 250"})
    assert (result.timing, result.batch_results, result.node.name) == ([], None, "codes")
    assert result.thread_id == "MainThread" and result.execution_time >= 0
    assert [r.getMessage() for r in caplog.records] == [f"WEND [codes]: INSERT 250 ({result.execution_time:.2f}s)"]
    assert tracked == [("wend_seed", {
        "seed_name_hash": hashlib.md5(b"codes").hexdigest(), "row_count": 250,
        "target_adapter_type": "duckdb", "duration_seconds": round(result.execution_time, 2), "success": True,
    })]


def test_no_row_count_and_failing_tracking(project, target, fake_ferry, monkeypatch):
    fake_ferry.result = {"status": "success"}

    def broken(payload):
        raise RuntimeError("tracking down")

    monkeypatch.setattr(tracking, "track_wend_seed", broken)
    result = _run(_sower(project, profiles=target[0]))
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 0")


HOSTILE = "t1;DROP TABLE main.victim;--"
# Seed files of the cases below other than "id\n1\n", by seed name.
SEED_TEXTS = {"huge": "id,v\n1,1E400\n"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(node=SeedNode(name="gone")), "Seed CSV not found for gone"),
        (dict(profiles=None), "WEND: profiles not set on sower"),
        (dict(profiles={}), "WEND: profiles not set on sower"),
        (dict(target="nope"), "WEND101: Connection 'nope' not found in profiles.yml"),
        (dict(profiles={"p": {"outputs": None}, "q": {"outputs": {"dev": {"type": "duckdb"}}}}), "not iterable"),
        (dict(node=SeedNode(name=HOSTILE, schema="main")), f"'{HOSTILE}' cannot name a seed's table or schema: it holds ';'"),
        (dict(node=SeedNode(name="codes", schema="main; DROP TABLE main.victim")),
         "'main; DROP TABLE main.victim' cannot name a seed's table or schema: it holds ';'"),
        (dict(node=SeedNode(name="huge")), "huge.csv: column 'v' of type DOUBLE holds 1E400, past the largest double"),
    ],
    ids=["no-csv", "no-context", "empty-profiles", "unknown-target", "null-outputs", "hostile-name", "hostile-schema",
         "past-a-double"],
)
def test_errors_become_error_results_before_anything_is_touched(
    project, target, fake_ferry, tracked, caplog, kwargs, message
):
    kwargs.setdefault("profiles", target[0])
    node = kwargs.get("node", SeedNode(name="codes"))
    if node.name != "gone":
        (project / "seeds" / f"{node.name}.csv").write_text(SEED_TEXTS.get(node.name, "id\n1\n"))
    with caplog.at_level(logging.ERROR, logger="wend.runners.sower"):
        result = _run(_sower(project, **kwargs))
    assert result.status == RunStatus.Error and message in result.message
    assert (result.failures, result.adapter_response) == (1, {"_message": result.message})
    assert [r.getMessage() for r in caplog.records] == [f"WEND [{node.name}]: Seed failed: {result.message}"]
    assert fake_ferry.loads == [] and tracked == [] and not os.path.exists(target[1])


def test_no_target_name_uses_the_default_output(project, target, fake_ferry):
    profiles = {"p": {"outputs": {"default": target[0]["p"]["outputs"]["dev"]}}}
    assert _run(_sower(project, profiles=profiles, target=None)).status == RunStatus.Success
    assert fake_ferry.loads[0]["target_config"] == {"type": "duckdb", "path": target[1]}


# --- configuration errors touch no target (real Ferry) ----------------------------------------

@pytest.mark.parametrize(
    "config, message",
    [
        ({"type": "nosuch"}, "Unsupported adapter type 'nosuch'. Supported: azure, "),
        ({}, "Output config must have a 'type' field"),
    ],
    ids=["unsupported-type", "no-type"],
)
def test_a_target_without_a_sling_url_is_not_touched(project, target, config, message):
    profiles = {"p": {"outputs": {"dev": {"path": target[1], **config}}}}
    result = _run(_sower(project, profiles=profiles))
    assert result.status == RunStatus.Error and result.message.startswith(message)
    assert not os.path.exists(target[1])


def test_missing_sling_touches_no_target(project, target, monkeypatch):
    monkeypatch.setitem(sys.modules, "sling", None)  # import sling now fails
    result = _run(_sower(project, profiles=target[0]))
    assert result.message == ("WEND106: Sling is required for cross-engine extraction but was not found. "
                              "Run 'wend sync' or install Sling manually.")
    assert not os.path.exists(target[1])


def test_a_ferry_module_that_cannot_load_is_left_to_the_framework(project, monkeypatch):
    monkeypatch.setitem(sys.modules, "wend.extraction.ferry", None)
    with pytest.raises(ImportError):
        _run(_sower(project))
    result = _sower(project).safe_run(None)
    assert result.status == RunStatus.Error


# --- targets without a database client here: Sling alone loads the seed's table ---------------

NO_CLIENT_OUTPUTS = {
    "snowflake": {"account": "acme", "user": "u", "password": "p", "database": "db", "warehouse": "wh"},
    "redshift": {"host": "rs.example", "user": "u", "password": "p", "dbname": "db"},
    "sqlserver": {"host": "ms.example", "user": "u", "password": "p", "database": "db"},
    "oracle": {"host": "ora.example", "user": "u", "password": "p", "service": "orcl"},
    "bigquery": {"project": "proj", "dataset": "ds"},
    "databricks": {"host": "dbx.example", "token": "t", "http_path": "/sql/1"},
    "clickhouse": {"host": "ch.example", "user": "u", "password": "p", "database": "db"},
    "trino": {"host": "trino.example", "user": "u", "catalog": "hive", "schema": "s"},
}


class RecordingFerry:
    """Records the loads and touches nothing."""

    loads: list[dict] = []

    def _check_available(self):
        pass

    def load_seed(self, **kwargs):
        RecordingFerry.loads.append(kwargs)
        return {"status": "success", "rows": 1}


@pytest.mark.parametrize("adapter_type", list(NO_CLIENT_OUTPUTS))
def test_a_target_without_a_client_here_is_loaded_by_sling_into_the_seed_table(project, monkeypatch, adapter_type):
    RecordingFerry.loads = []
    monkeypatch.setattr(ferry_module, "Ferry", RecordingFerry)
    config = {"type": adapter_type, **NO_CLIENT_OUTPUTS[adapter_type]}
    result = _run(_sower(project, profiles={"p": {"outputs": {"dev": config}}}))
    assert (result.status, result.message) == (RunStatus.Success, "INSERT 1")
    csv_path = f"{project}/seeds/codes.csv"
    assert RecordingFerry.loads == [{"csv_path": csv_path, "target_config": config, "target_table": "raw.codes",
                                     "mode": "full-refresh", "seed": SeedFile(csv_path, ["id"], ["id"], [["1"]])}]


# --- a missing sqlglot: the ferry still loads and the seed's result says what is missing -------

WITHOUT_SQLGLOT = """
import sys
from importlib.abc import MetaPathFinder
from types import SimpleNamespace


class NoSqlglot(MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "sqlglot" or name.startswith("sqlglot."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, NoSqlglot())
import wend.extraction.ferry
from kiln.contracts.graph.nodes import SeedNode
from wend.runners.sower import WendSower

sower = WendSower(SimpleNamespace(project_root=sys.argv[1]), None, SeedNode(name="codes", schema="raw"))
sower.set_wend_context(profiles={"p": {"outputs": {"dev": {"type": "duckdb", "path": sys.argv[2]}}}},
                       target_name="dev")
result = sower.execute(sower.compile(None), None)
print(result.status, result.message, sep="|")
"""


def test_without_sqlglot_the_ferry_loads_and_the_seed_reports_it(project, target):
    out = subprocess.run([sys.executable, "-c", WITHOUT_SQLGLOT, str(project), target[1]],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"{RunStatus.Error}|No module named 'sqlglot'"
    assert not os.path.exists(target[1])
