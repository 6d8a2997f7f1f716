"""The graph task runs the selected nodes' runners in dependency order and collects their results."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from kiln import tracking
from kiln.artifacts.schemas.results import RunStatus
from kiln.artifacts.schemas.run.v5.run import RunResult
from kiln.config import RuntimeConfig
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import DependsOn, ModelNode, SeedNode
from kiln.task.base import BaseRunner
from kiln.task.build import BuildTask
from kiln.task.run import RunTask
from kiln_common.exceptions import KilnInternalError


class FakeAdapter:
    def __init__(self):
        self.released = 0

    def release(self):
        self.released += 1


class RecordingRunner(BaseRunner):
    ran: list[str] = []
    failing: set[str] = set()

    def execute(self, compiled_node, manifest):
        RecordingRunner.ran.append(compiled_node.name)
        if compiled_node.name in self.failing:
            raise RuntimeError(f"{compiled_node.name} broke")
        return RunResult(status=RunStatus.Success, thread_id="t", execution_time=0.0, timing=[],
                         message="OK", node=compiled_node)


class RecordingTask(BuildTask):
    def get_runner_type(self, node):
        return RecordingRunner


@pytest.fixture
def manifest():
    # codes <- a <- b ; c stands alone.
    return Manifest().add(
        ModelNode(name="b", depends_on=DependsOn(nodes=["model.project.a"])),
        ModelNode(name="a", depends_on=DependsOn(nodes=["seed.project.codes"])),
        SeedNode(name="codes"),
        ModelNode(name="c"),
    )


def _task(manifest, failing=(), select=None):
    RecordingRunner.ran, RecordingRunner.failing = [], set(failing)
    task = RecordingTask(SimpleNamespace(select=select), RuntimeConfig(target_name="dev"), manifest)
    task.adapter = FakeAdapter()
    return task


def test_runs_selected_nodes_in_dependency_order(manifest):
    task = _task(manifest)
    results = task.run()
    assert RecordingRunner.ran.index("codes") < RecordingRunner.ran.index("a") < RecordingRunner.ran.index("b")
    assert sorted(r.node.name for r in results) == ["a", "b", "c", "codes"]
    assert task.interpret_results(results) is True
    assert task.adapter.released == 1


def test_a_failure_becomes_an_error_result_and_skips_what_depends_on_it(manifest):
    task = _task(manifest, failing={"a"})
    results = {r.node.name: r for r in task.run()}
    assert (results["a"].status, results["a"].message, results["a"].failures) == (RunStatus.Error, "a broke", 1)
    assert results["b"].status == RunStatus.Skipped
    assert results["c"].status == RunStatus.Success
    assert "b" not in RecordingRunner.ran
    assert task.interpret_results(list(results.values())) is False


def test_selection_by_name(manifest):
    task = _task(manifest, select=["b", "codes"])
    assert [r.node.name for r in task.run()] == ["codes", "b"]


def test_run_task_selects_models_only_and_needs_a_manifest(manifest):
    task = RunTask(SimpleNamespace(), RuntimeConfig(target_name="dev"), manifest)
    with pytest.raises(KilnInternalError, match="manifest and graph must be set"):
        task.get_node_selector()
    task._runtime_initialize()
    assert task.get_node_selector().get_selected(None) == {"model.project.a", "model.project.b", "model.project.c"}
    with pytest.raises(KilnInternalError):
        RunTask(SimpleNamespace(), None, None)._runtime_initialize()


def test_tracking_is_off_until_a_sink_is_set():
    tracking.track_wend_seed({"x": 1})  # no sink: nothing happens
    events = []
    previous = tracking.set_sink(lambda event, payload: events.append((event, payload)))
    try:
        tracking.track_wend_retract({"model_count": 2})
    finally:
        tracking.set_sink(previous)
    assert events == [("wend_retract", {"model_count": 2})]
