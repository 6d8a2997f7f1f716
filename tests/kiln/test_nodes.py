"""Manifest nodes: the attributes model resolution reads, and config look-ups."""

from __future__ import annotations

import pytest

from kiln.contracts.graph import protocols
from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import DependsOn, ModelNode, NodeConfig, SeedNode, SourceDefinition
from kiln.node_types import NodeType
from wend.config.homing import ExecutionPath, resolve_all_models


def test_nodes_and_manifest_satisfy_the_graph_contract():
    model = ModelNode(name="orders", depends_on=DependsOn(nodes=["source.project.raw.orders"]))
    source = SourceDefinition(source_name="raw", name="orders", schema="public")
    manifest = Manifest().add(model, source, SeedNode(name="codes"))
    assert isinstance(manifest, protocols.ManifestProtocol)
    assert isinstance(model, protocols.ModelNodeProtocol)
    assert isinstance(model.config, protocols.NodeConfigProtocol)
    assert isinstance(model.depends_on, protocols.DependsOnProtocol)
    assert isinstance(source, protocols.SourceNodeProtocol)
    assert isinstance(manifest.nodes["seed.project.codes"], protocols.GraphNodeProtocol)
    assert str(model.resource_type) == "model" and NodeType.Model == "model"


def test_unique_ids_and_defaults():
    assert ModelNode(name="orders", package_name="shop").unique_id == "model.shop.orders"
    assert SeedNode(name="codes").get_materialization() == "seed"
    source = SourceDefinition(source_name="raw", name="orders")
    assert (source.unique_id, source.identifier) == ("source.project.raw.orders", "orders")
    assert ModelNode(name="x", unique_id="model.other.x").unique_id == "model.other.x"


@pytest.mark.parametrize(
    "config, expected",
    [
        (NodeConfig(target="wh"), "wh"),
        (NodeConfig(_extra={"target": "wh"}), "wh"),
        (NodeConfig(target="wh", _extra={"target": "other"}), "wh"),
        (NodeConfig(), None),
    ],
    ids=["named", "extra", "named-wins", "unset"],
)
def test_config_reads_by_key(config, expected):
    assert config["target"] == expected
    assert config.get("target") == expected


def test_config_key_lookup_of_unknown_entries():
    config = NodeConfig(_extra={"owner": "ana"})
    assert config["owner"] == "ana"
    with pytest.raises(KeyError):
        config["nope"]
    assert config.get("nope", 1) == 1


def test_model_resolution_runs_on_these_nodes():
    manifest = Manifest().add(
        SourceDefinition(source_name="crm", name="people"),
        ModelNode(name="local"),
        ModelNode(name="remote", config=NodeConfig(_extra={"target": "wh"}),
                  depends_on=DependsOn(nodes=["source.project.crm.people"])),
    )
    resolved = resolve_all_models(manifest, "dev", {"crm": "pg"}, None)
    assert resolved["model.project.local"].execution_path is ExecutionPath.DEFAULT_PUSHDOWN
    assert resolved["model.project.remote"].target == "wh"
    assert resolved["model.project.remote"].execution_path is ExecutionPath.SLING_DIRECT
