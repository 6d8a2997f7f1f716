"""Dependency order and node selection."""

from __future__ import annotations

import logging

import pytest

from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import DependsOn, ModelNode, NodeConfig, SeedNode, SourceDefinition
from kiln.graph import Graph, ResourceTypeSelector
from kiln.node_types import NodeType
from kiln_common.exceptions import KilnRuntimeError


def _model(name, *parents, **kwargs):
    return ModelNode(name=name, depends_on=DependsOn(nodes=list(parents)), **kwargs)


@pytest.fixture
def manifest():
    # codes (seed) <- stg <- mart <- report; stg also reads a source.
    return Manifest().add(
        SourceDefinition(source_name="raw", name="orders"),
        SeedNode(name="codes"),
        _model("report", "model.project.mart"),
        _model("mart", "model.project.stg"),
        _model("stg", "seed.project.codes", "source.project.raw.orders"),
        _model("off", config=NodeConfig(enabled=False)),
    )


def test_sorted_puts_parents_first_also_through_unselected_nodes(manifest):
    graph = Graph.from_manifest(manifest)
    assert graph.sorted({"model.project.report", "model.project.stg", "seed.project.codes"}) == [
        "seed.project.codes", "model.project.stg", "model.project.report",
    ]
    assert graph.ancestors("model.project.mart") == {
        "model.project.stg", "seed.project.codes", "source.project.raw.orders",
    }


def test_unknown_dependencies_are_ignored_and_cycles_refused():
    manifest = Manifest().add(_model("a", "model.project.gone"))
    assert Graph.from_manifest(manifest).sorted({"model.project.a"}) == ["model.project.a"]
    cyclic = Manifest().add(_model("a", "model.project.b"), _model("b", "model.project.a"))
    with pytest.raises(KilnRuntimeError, match="Found a cycle"):
        Graph.from_manifest(cyclic).sorted({"model.project.a"})


@pytest.mark.parametrize(
    "types, spec, expected",
    [
        ([NodeType.Model], None, {"model.project.report", "model.project.mart", "model.project.stg"}),
        ([NodeType.Seed], [], {"seed.project.codes"}),
        ([NodeType.Model, NodeType.Seed], ["stg", "seed.project.codes"], {"model.project.stg", "seed.project.codes"}),
        ([NodeType.Model], ["codes"], set()),
        ([NodeType.Model], ["off"], set()),
    ],
    ids=["all-models", "all-seeds", "by-name-and-id", "other-kind", "disabled"],
)
def test_selector(manifest, types, spec, expected):
    selector = ResourceTypeSelector(graph=Graph.from_manifest(manifest), manifest=manifest,
                                    previous_state=None, resource_types=types)
    assert selector.get_selected(spec) == expected


def test_selector_warns_about_a_criterion_that_matches_nothing(manifest, caplog):
    selector = ResourceTypeSelector(graph=None, manifest=manifest, previous_state=None, resource_types=[NodeType.Model])
    with caplog.at_level(logging.WARNING, logger="kiln.graph"):
        assert selector.get_selected(["nope"]) == set()
    assert [r.getMessage() for r in caplog.records] == [
        "The selection criterion 'nope' does not match any enabled node"
    ]
