"""The seed command's task: one profiles read per task, and seeds loaded through the real Sling."""

from __future__ import annotations

import hashlib
import logging
import sys
from types import SimpleNamespace

import duckdb
import pytest
import yaml

import wend.tasks.seed as seed_module
from kiln.adapters import connect
from kiln.artifacts.schemas.results import RunStatus
from kiln.config import RuntimeConfig
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import SeedNode
from kiln.task.seed import Sower
from wend.runners.sower import WendSower
from wend.tasks.seed import WendSeedTask


@pytest.fixture
def reads(monkeypatch):
    """Counts the profiles reads; the file's content is a fixed mapping."""
    calls = []

    def read(profiles_dir):
        calls.append(profiles_dir)
        return {"shop": {"outputs": {"dev": {"type": "duckdb"}}}}

    monkeypatch.setattr(seed_module, "read_profiles_yml", read)
    monkeypatch.setattr(seed_module, "default_profiles_dir", lambda: "/default/dir")
    return calls


def _seeds(n):
    return Manifest().add(*(SeedNode(name=f"s{i}") for i in range(n)))


def test_profiles_are_read_once_and_shared(reads):
    task = WendSeedTask(SimpleNamespace(PROFILES_DIR="/given"), RuntimeConfig(target_name="dev"), _seeds(10))
    runners = [task.get_runner(node) for node in task.manifest.nodes.values()]
    assert reads == ["/given"]
    assert all(isinstance(r, WendSower) for r in runners)
    assert all(r._profiles is runners[0]._profiles and r._target_name == "dev" for r in runners)


@pytest.mark.parametrize("args", [SimpleNamespace(PROFILES_DIR=""), SimpleNamespace()], ids=["empty", "absent"])
def test_default_profiles_dir(reads, args):
    task = WendSeedTask(args, RuntimeConfig(target_name="dev"), _seeds(1))
    task.get_runner(task.manifest.nodes["seed.project.s0"])
    assert reads == ["/default/dir"]


def test_unreadable_profiles_warn_once_and_hand_over_an_empty_mapping(tmp_path, caplog):
    task = WendSeedTask(SimpleNamespace(PROFILES_DIR=str(tmp_path)), RuntimeConfig(target_name="dev"), _seeds(3))
    with caplog.at_level(logging.WARNING, logger="wend.tasks.seed"):
        runners = [task.get_runner(node) for node in task.manifest.nodes.values()]
    assert [r.getMessage() for r in caplog.records] == [
        f"WEND: Could not read profiles.yml for seed: profiles.yml not found at {tmp_path / 'profiles.yml'}"]
    assert all(r._profiles == {} for r in runners)


def test_no_read_without_a_sower(reads):
    task = WendSeedTask(SimpleNamespace(select=["nothing"]), RuntimeConfig(target_name="dev"), _seeds(2))
    assert task.run() == [] and reads == []

    class PlainRunnerTask(WendSeedTask):
        def get_runner_type(self, node):
            return Sower

    plain = PlainRunnerTask(SimpleNamespace(), RuntimeConfig(target_name="dev"), _seeds(1))
    assert type(plain.get_runner(plain.manifest.nodes["seed.project.s0"])) is Sower and reads == []
    assert WendSeedTask(None, None, None).get_runner_type(None) is WendSower


# --- real seeds through Sling ----------------------------------------------------------------

CSVS = {
    "wseed_people": "id,full_name\n1,Ana\n2,Zoë\n3,O'Brien\n",
    "wseed_codes": "code,label\nA,alpha\nB,\n",
}


@pytest.fixture(params=["duckdb", "postgres", "mariadb"])
def engine(request, tmp_path):
    """An output config of one engine and the schema its seeds go to."""
    if request.param == "duckdb":
        return {"type": "duckdb", "path": str(tmp_path / "target.duckdb")}, "main"
    db = request.getfixturevalue(f"{request.param}_db")
    return db.output(), ("public" if request.param == "postgres" else db.database)


@pytest.fixture
def seed_project(tmp_path, engine):
    output, schema = engine
    (tmp_path / "seeds").mkdir()
    for name, text in CSVS.items():
        (tmp_path / "seeds" / f"{name}.csv").write_text(text, encoding="utf-8")
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"shop": {"target": "dev", "outputs": {"dev": output}}}))
    return tmp_path, output, schema


def _task(project, output, schema, names, target_name="dev"):
    manifest = Manifest().add(*(SeedNode(name=name, schema=schema) for name in names))
    config = RuntimeConfig(target_name=target_name, credentials=output, project_root=str(project))
    return WendSeedTask(SimpleNamespace(PROFILES_DIR=str(project)), config, manifest)


def _rows(output, sql):
    conn = connect(output["type"], output)
    try:
        cur = conn.cursor()
        cur.execute(sql)
        return sorted(tuple(r) for r in cur.fetchall())
    finally:
        conn.close()


def test_seeds_load_into_each_engine(seed_project, tracked, caplog):
    project, output, schema = seed_project
    task = _task(project, output, schema, ["wseed_people", "wseed_codes"])
    with caplog.at_level(logging.INFO, logger="wend.runners.sower"):
        results = {r.node.name: r for r in task.run()}
    assert {name: (r.status, r.message) for name, r in results.items()} == {
        "wseed_people": (RunStatus.Success, "INSERT 3"), "wseed_codes": (RunStatus.Success, "INSERT 2")}
    assert task.interpret_results(list(results.values())) is True
    assert _rows(output, f"SELECT id, full_name FROM {schema}.wseed_people") == [(1, "Ana"), (2, "Zoë"), (3, "O'Brien")]
    assert _rows(output, f"SELECT code, label FROM {schema}.wseed_codes") == [("A", "alpha"), ("B", None)]
    assert sorted(r.getMessage() for r in caplog.records) == sorted(
        f"WEND [{name}]: {r.message} ({r.execution_time:.2f}s)" for name, r in results.items())
    assert sorted((p["seed_name_hash"], p["row_count"], p["target_adapter_type"], p["success"]) for _, p in tracked) == sorted(
        (hashlib.md5(name.encode()).hexdigest(), rows, output["type"], True) for name, rows in (("wseed_people", 3), ("wseed_codes", 2)))

    # Seeding again replaces the table.
    (project / "seeds" / "wseed_codes.csv").write_text("code,label\nC,gamma\n")
    assert [r.message for r in _task(project, output, schema, ["wseed_codes"]).run()] == ["INSERT 1"]
    assert _rows(output, f"SELECT code, label FROM {schema}.wseed_codes") == [("C", "gamma")]


def test_failed_seeds_leave_the_old_tables(seed_project, monkeypatch):
    project, output, schema = seed_project
    assert [r.status for r in _task(project, output, schema, ["wseed_people", "wseed_codes"]).run()] == [RunStatus.Success] * 2

    missing = _task(project, output, schema, ["ghost"]).run()
    assert [(r.status, r.message) for r in missing] == [(RunStatus.Error, "Seed CSV not found for ghost")]

    unknown = _task(project, output, schema, ["wseed_people"], target_name="nope").run()
    assert [(r.status, r.message) for r in unknown] == [
        (RunStatus.Error, "WEND101: Connection 'nope' not found in profiles.yml")]

    monkeypatch.setitem(sys.modules, "sling", None)
    no_sling = _task(project, output, schema, ["wseed_people", "wseed_codes"]).run()
    assert [r.status for r in no_sling] == [RunStatus.Error] * 2
    assert all(r.message.startswith("WEND106: Sling is required") for r in no_sling)

    assert len(_rows(output, f"SELECT * FROM {schema}.wseed_people")) == 3
    assert len(_rows(output, f"SELECT * FROM {schema}.wseed_codes")) == 2
