"""The build command's task: the run task's runners in front of the framework's build task."""

from __future__ import annotations

from types import SimpleNamespace

import duckdb
import yaml

from kiln.artifacts.schemas.results import RunStatus
from kiln.config import RuntimeConfig
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import SeedNode
from kiln.task.build import BuildTask
from kiln.task.run import RunTask
from wend import connections
from wend.runners.sower import WendSower
from wend.tasks.build import WendBuildTask
from wend.tasks.run import WendRunTask


def test_lookup_order():
    assert WendBuildTask.__mro__[:4] == (WendBuildTask, WendRunTask, BuildTask, RunTask)
    assert WendBuildTask.__doc__.startswith("BuildTask with WEND extraction paths.")
    assert WendBuildTask.get_runner_type is WendRunTask.get_runner_type
    assert WendBuildTask.get_runner is WendRunTask.get_runner
    # What the run task does not define comes from the build task, even where RunTask has it.
    assert WendBuildTask.RESOURCE_TYPES is BuildTask.RESOURCE_TYPES
    assert WendBuildTask.__init__ is WendRunTask.__init__


def test_build_loads_seeds_through_sling(tmp_path):
    (tmp_path / "seeds").mkdir()
    (tmp_path / "seeds" / "codes.csv").write_text("code\nA\nB\n")
    output = {"type": "duckdb", "path": str(tmp_path / "target.duckdb")}
    (tmp_path / "profiles.yml").write_text(yaml.safe_dump({"shop": {"outputs": {"dev": output}}}))
    task = WendBuildTask(SimpleNamespace(PROFILES_DIR=str(tmp_path)),
                         RuntimeConfig(target_name="dev", credentials=output, project_root=str(tmp_path),
                                       connections=connections),
                         Manifest().add(SeedNode(name="codes", schema="main")))
    assert isinstance(task.get_runner(task.manifest.nodes["seed.project.codes"]), WendSower)
    assert [(r.status, r.message) for r in task.run()] == [(RunStatus.Success, "INSERT 2")]
    with duckdb.connect(output["path"], read_only=True) as con:
        assert con.execute("SELECT code FROM main.codes ORDER BY code").fetchall() == [("A",), ("B",)]
