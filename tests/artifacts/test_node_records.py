"""Group, hook, documentation, analysis and errand records."""

from __future__ import annotations

import dataclasses

import pytest

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.analysis import Analysis
from kiln.artifacts.resources.v1.components import CompiledResource
from kiln.artifacts.resources.v1.config import NodeConfig
from kiln.artifacts.resources.v1.documentation import Documentation
from kiln.artifacts.resources.v1.errand import Errand
from kiln.artifacts.resources.v1.group import Group
from kiln.artifacts.resources.v1.hook import HookNode
from kiln.artifacts.resources.v1.owner import Owner

RESOURCE = dict(name="n", package_name="shop", path="p", original_file_path="models/p", unique_id="u")
RESOURCE_NAMES = ["name", "resource_type", "package_name", "path", "original_file_path", "unique_id"]
COMPILED = dict(RESOURCE, fqn=["shop", "n"], config=NodeConfig(), raw_code="select 1")
COMPILED_NAMES = [f.name for f in dataclasses.fields(CompiledResource)]

CASES = {
    "group": (Group, dict(RESOURCE, resource_type=NodeType.Group, owner=Owner(email="data@shop.test")),
              RESOURCE_NAMES + ["owner"]),
    "hook": (HookNode, dict(COMPILED, resource_type=NodeType.Operation), COMPILED_NAMES + ["index"]),
    "documentation": (Documentation, dict(RESOURCE, resource_type=NodeType.Documentation, block_contents="Orders."),
                      RESOURCE_NAMES + ["block_contents"]),
    "analysis": (Analysis, dict(COMPILED, resource_type=NodeType.Analysis), COMPILED_NAMES),
    "errand": (Errand, dict(COMPILED, resource_type=NodeType.Errand), COMPILED_NAMES),
}


@pytest.mark.parametrize("cls, fields, names", CASES.values(), ids=CASES.keys())
def test_field_order(cls, fields, names):
    assert [f.name for f in dataclasses.fields(cls)] == names


@pytest.mark.parametrize(
    "case, missing",
    [("group", "resource_type"), ("group", "owner"), ("hook", "resource_type"),
     ("documentation", "resource_type"), ("documentation", "block_contents"), ("analysis", "resource_type"),
     ("errand", "resource_type")],
    ids=lambda value: value,
)
def test_required_fields(case, missing):
    cls, fields, _ = CASES[case]
    with pytest.raises(TypeError, match=missing):
        cls(**{key: value for key, value in fields.items() if key != missing})


@pytest.mark.parametrize("cls, fields, names", CASES.values(), ids=CASES.keys())
def test_serialised_record_reads_back(cls, fields, names):
    record = cls(**fields)
    data = record.to_dict(omit_none=True)
    assert data["resource_type"] == str(fields["resource_type"])
    assert cls.from_dict(data) == record


@pytest.mark.parametrize("index", [None, 0, 3], ids=["none", "zero", "three"])
def test_hook_index(index):
    fields = dict(COMPILED, resource_type=NodeType.Operation)
    hook = HookNode(**fields) if index is None else HookNode(**fields, index=index)
    assert hook.index == index


def test_equality_is_by_kind_and_fields():
    doc = Documentation(**CASES["documentation"][1])
    assert doc == Documentation(**CASES["documentation"][1])
    assert doc != Documentation(**{**CASES["documentation"][1], "block_contents": "Other."})
    assert doc != Analysis(**CASES["analysis"][1])
    assert Analysis(**CASES["analysis"][1]) != Errand(**{**CASES["analysis"][1], "resource_type": NodeType.Errand})
