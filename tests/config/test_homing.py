import logging
from types import SimpleNamespace as NS

import pytest

from kiln.contracts.graph import protocols
from wend.config.homing import ExecutionPath, RemoteSource, ResolvedModel, resolve_all_models, resolve_model_path

P = ExecutionPath
DEFAULT = "dev"
FEEDS = {"crm": "pg_crm", "erp": "dev", "blank": "", "other_pg": "PG_CRM"}


def _config(target=None, extra=None):
    return NS(target=target, _extra=extra or {})


def _model(uid, deps=(), config=None, **attrs):
    return NS(name=uid.split(".")[-1], unique_id=uid, resource_type="model", config=config, depends_on=NS(nodes=list(deps)), **attrs)


def _source(uid, source_name, name, schema=None, identifier=None):
    return NS(source_name=source_name, name=name, schema=schema, identifier=identifier, resource_type="source")


SOURCES = {
    "source.p.crm.accounts": _source("source.p.crm.accounts", "crm", "accounts", "public", "accounts_v2"),
    "source.p.crm.orders": _source("source.p.crm.orders", "crm", "orders"),
    "source.p.erp.items": _source("source.p.erp.items", "erp", "items", "erp"),
    "source.p.local.events": _source("source.p.local.events", "local", "events"),
    "source.p.blank.x": _source("source.p.blank.x", "blank", "x"),
    "source.p.other_pg.y": _source("source.p.other_pg.y", "other_pg", "y"),
}
UPSTREAM = {
    "model.p.up_dev": _model("model.p.up_dev"),
    "model.p.up_wh": _model("model.p.up_wh", config=_config("wh")),
    "model.p.up_extra": _model("model.p.up_extra", config=_config("", {"target": "wh"})),
    "seed.p.s": NS(name="s", unique_id="seed.p.s", resource_type="seed"),
}
MANIFEST = NS(nodes=UPSTREAM, sources=SOURCES)

ACCOUNTS = RemoteSource("source.p.crm.accounts", "crm", "accounts", "pg_crm", "public", "accounts_v2")
ORDERS = RemoteSource("source.p.crm.orders", "crm", "orders", "pg_crm")
ITEMS_ON_DEV = RemoteSource("source.p.erp.items", "erp", "items", "dev", "erp")

CASES = [
    ("bare", [], None, None, DEFAULT, P.DEFAULT_PUSHDOWN, [], []),
    ("empty-cli", [], None, "", DEFAULT, P.DEFAULT_PUSHDOWN, [], []),
    ("cli-target", ["model.p.up_wh", "model.p.up_dev", "source.p.erp.items"], _config("other"), "wh", "wh", P.SLING_DIRECT, [ITEMS_ON_DEV], []),
    ("cli-equals-default", ["model.p.up_wh"], None, "dev", DEFAULT, P.DEFAULT_PUSHDOWN, [], []),
    ("cli-non-default", [], None, "wh", "wh", P.NON_DEFAULT_PUSHDOWN, [], []),
    ("config-target", ["model.p.up_wh"], _config("wh", {"target": "ignored"}), None, "wh", P.NON_DEFAULT_PUSHDOWN, [], []),
    ("extra-target", ["model.p.up_extra", "model.p.up_wh"], _config("", {"target": "wh"}), None, "wh", P.NON_DEFAULT_PUSHDOWN, [], []),
    ("empty-config", [], {}, None, DEFAULT, P.DEFAULT_PUSHDOWN, [], []),
    ("config-without-attributes", [], NS(), None, DEFAULT, P.DEFAULT_PUSHDOWN, [], []),
    ("local-sources", ["source.p.crm.accounts", "source.p.local.events", "source.p.blank.x"], _config("pg_crm"), None, "pg_crm", P.NON_DEFAULT_PUSHDOWN, [], []),
    ("default-connection-remote", ["source.p.erp.items"], _config("wh"), None, "wh", P.SLING_DIRECT, [ITEMS_ON_DEV], []),
    ("two-tables-one-group", ["source.p.crm.accounts", "source.p.crm.orders"], None, None, DEFAULT, P.CRUCIBLE, [ACCOUNTS, ORDERS], []),
    ("one-remote-ref", ["model.p.up_wh", "model.p.up_dev"], None, None, DEFAULT, P.SLING_DIRECT, [], ["model.p.up_wh"]),
    ("source-and-ref", ["model.p.up_wh", "source.p.crm.accounts"], None, None, DEFAULT, P.CRUCIBLE, [ACCOUNTS], ["model.p.up_wh"]),
    ("duplicate-id", ["source.p.crm.accounts", "source.p.crm.accounts"], None, None, DEFAULT, P.CRUCIBLE, [ACCOUNTS, ACCOUNTS], []),
    ("unknown-and-other-ids", ["source.p.gone", "model.p.gone", "seed.p.s", "Source.p.crm.accounts", "model.p.up_wh.x"], None, None, DEFAULT, P.DEFAULT_PUSHDOWN, [], []),
    ("case-counts", ["source.p.other_pg.y"], _config("pg_crm"), None, "pg_crm", P.SLING_DIRECT, [RemoteSource("source.p.other_pg.y", "other_pg", "y", "PG_CRM")], []),
    ("one-remote-plus-local", ["source.p.crm.accounts", "source.p.local.events", "model.p.up_dev"], None, None, DEFAULT, P.SLING_DIRECT, [ACCOUNTS], []),
]


@pytest.mark.parametrize(
    "deps, config, cli_target, target, path, remote_sources, remote_refs",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_resolve_model_path(deps, config, cli_target, target, path, remote_sources, remote_refs):
    node = _model("model.p.m", deps, config)
    result = resolve_model_path(node, MANIFEST, DEFAULT, FEEDS, cli_target)
    assert result == ResolvedModel("model.p.m", "m", target, path, remote_sources, remote_refs)


class _Bare:
    """A node with nothing but a text form."""

    def __str__(self):
        return "bare-node"


@pytest.mark.parametrize(
    "depends_on",
    [NS(nodes=None), NS(nodes=[]), NS(), None],
    ids=["nodes-none", "nodes-empty", "no-nodes-attribute", "depends-on-none"],
)
def test_missing_attributes_fall_back(depends_on):
    node = _Bare()
    node.depends_on = depends_on
    assert resolve_model_path(node, NS(), DEFAULT, FEEDS) == ResolvedModel("bare-node", "bare-node", DEFAULT, P.DEFAULT_PUSHDOWN)


def test_source_without_attributes_falls_back():
    manifest = NS(sources={"source.p.crm.t": NS(source_name="crm")}, nodes={})
    result = resolve_model_path(_model("model.p.m", ["source.p.crm.t"]), manifest, DEFAULT, FEEDS)
    assert result.remote_sources == [RemoteSource("source.p.crm.t", "crm", "", "pg_crm", None, None)]


def test_records_do_not_share_lists_and_path_is_no_text():
    first, second = ResolvedModel("a", "a", "t", P.CRUCIBLE), ResolvedModel("b", "b", "t", P.CRUCIBLE)
    first.remote_refs.append("model.p.x")
    assert second.remote_refs == [] and second.remote_sources == []
    assert P.SLING_DIRECT != "sling_direct" and P.SLING_DIRECT.value == "sling_direct"
    assert [p.value for p in P] == ["default_pushdown", "non_default_pushdown", "sling_direct", "crucible"]


def test_resolve_all_models_keys_filter_and_summary(caplog):
    caplog.set_level(logging.INFO, logger="wend.config.homing")
    nodes = {
        "k_a": NS(name="a", unique_id="model.p.a", resource_type="model", config=None, depends_on=None),
        "model.p.b": _model("model.p.b", ["source.p.crm.accounts"]),
        "model.p.c": NS(name="c", unique_id="model.p.c", resource_type="ModelNode"),
        "model.p.d": _model("model.p.d", ["model.p.b"], _config("pg_crm")),
        "model.p.e": _model("model.p.e", ["source.p.crm.accounts", "source.p.crm.orders"]),
        "model.p.upper": NS(name="u", unique_id="model.p.upper", resource_type="Model"),
        "model.p.empty_type": NS(name="x", unique_id="model.p.empty_type", resource_type=""),
        "model.p.no_type": NS(name="y", unique_id="model.p.no_type"),
        "seed.p.s": NS(name="s", unique_id="seed.p.s", resource_type="seed"),
    }
    result = resolve_all_models(NS(nodes=nodes, sources=SOURCES), DEFAULT, FEEDS)
    assert list(result) == ["k_a", "model.p.b", "model.p.c", "model.p.d", "model.p.e"]
    assert result["k_a"].model_unique_id == "model.p.a"
    assert [m.execution_path for m in result.values()] == [
        P.DEFAULT_PUSHDOWN, P.SLING_DIRECT, P.DEFAULT_PUSHDOWN, P.SLING_DIRECT, P.CRUCIBLE,
    ]
    assert caplog.messages == ["WEND resolved 5 models: {'default_pushdown': 2, 'sling_direct': 2, 'crucible': 1}"]


@pytest.mark.parametrize("cli_target", [None, "wh", "pg_crm"], ids=["no-cli", "cli-wh", "cli-pg"])
def test_resolve_all_models_agrees_with_single_resolution(cli_target):
    nodes = dict(UPSTREAM)
    nodes["model.p.m1"] = _model("model.p.m1", ["model.p.up_wh", "source.p.crm.accounts", "model.p.up_extra"], _config("pg_crm"))
    nodes["model.p.m2"] = _model("model.p.m2", ["model.p.m1", "model.p.up_dev", "model.p.m1"])
    nodes["model.p.m3"] = _model("model.p.m3", ["model.p.m2", "source.p.erp.items"], _config("", {"target": "wh"}))
    manifest = NS(nodes=nodes, sources=SOURCES)
    result = resolve_all_models(manifest, DEFAULT, FEEDS, cli_target)
    assert result == {key: resolve_model_path(nodes[key], manifest, DEFAULT, FEEDS, cli_target) for key in result}
    assert len(result) == 6


def test_resolve_all_models_without_models_still_logs(caplog):
    caplog.set_level(logging.INFO, logger="wend.config.homing")
    assert resolve_all_models(NS(nodes={"seed.p.s": UPSTREAM["seed.p.s"]}, sources={}), DEFAULT, FEEDS, None) == {}
    assert caplog.messages == ["WEND resolved 0 models: {}"]


def _protocol_attributes(protocol):
    return {name for klass in protocol.__mro__ for name, value in vars(klass).items() if isinstance(value, property)}


class _Recorder:
    """Exposes the given attributes and records every attribute read."""

    def __init__(self, kind, reads, **attrs):
        object.__setattr__(self, "_attrs", attrs)
        object.__setattr__(self, "_kind", kind)
        object.__setattr__(self, "_reads", reads)

    def __getattr__(self, name):
        self._reads.add((self._kind, name))
        try:
            return self._attrs[name]
        except KeyError:
            raise AttributeError(name) from None


def test_resolution_reads_only_the_graph_contract():
    reads = set()
    config = _Recorder("config", reads, target=None, _extra={"target": "wh"})
    upstream = _Recorder(
        "model", reads, name="up", unique_id="model.p.up", resource_type="model",
        config=_Recorder("config", reads, target="dev", _extra={}), depends_on=None,
    )
    model = _Recorder(
        "model", reads, name="m", unique_id="model.p.m", resource_type="model", config=config,
        depends_on=_Recorder("depends_on", reads, nodes=["source.p.crm.accounts", "model.p.up"]),
    )
    source = _Recorder("source", reads, source_name="crm", name="accounts", schema="s", identifier="i")
    manifest = _Recorder("manifest", reads, nodes={"model.p.m": model, "model.p.up": upstream}, sources={"source.p.crm.accounts": source})
    result = resolve_all_models(manifest, DEFAULT, FEEDS)
    assert result["model.p.m"].execution_path is P.CRUCIBLE

    contract = {
        "manifest": _protocol_attributes(protocols.ManifestProtocol),
        "model": _protocol_attributes(protocols.ModelNodeProtocol),
        "config": _protocol_attributes(protocols.NodeConfigProtocol),
        "depends_on": _protocol_attributes(protocols.DependsOnProtocol),
        "source": _protocol_attributes(protocols.SourceNodeProtocol),
    }
    assert reads <= {(kind, name) for kind, names in contract.items() for name in names}
    assert {name for kind, name in reads if kind == "source"} == contract["source"]
    assert isinstance(model, protocols.ModelNodeProtocol) and isinstance(manifest, protocols.ManifestProtocol)


@pytest.mark.parametrize(
    "module, absent",
    [("wend.config.homing", "kiln"), ("wend.config.feeds", "wend.config.ledger"), ("wend.config.ledger", "yaml")],
    ids=["homing-loads-no-contract", "feeds-defers-ledger", "ledger-needs-no-yaml"],
)
def test_module_loads_alone(module, absent):
    import subprocess
    import sys

    code = f"import sys, {module}; print(any(m == {absent!r} or m.startswith({absent!r} + '.') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
