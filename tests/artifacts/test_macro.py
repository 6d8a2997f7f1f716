"""Macro records: field order, defaults and fresh values per record."""

from __future__ import annotations

import dataclasses
import time

import pytest

from kiln.artifacts.resources.base import Docs
from kiln.artifacts.resources.types import ModelLanguage, NodeType
from kiln.artifacts.resources.v1.components import MacroDependsOn
from kiln.artifacts.resources.v1.macro import Macro, MacroArgument

RESOURCE_FIELDS = dict(
    name="cents_to_dollars",
    package_name="shop",
    path="macros/cents.sql",
    original_file_path="macros/cents.sql",
    unique_id="macro.shop.cents_to_dollars",
)
SQL = "{% macro cents_to_dollars(col) %}({{ col }} / 100){% endmacro %}"


def macro(**fields) -> Macro:
    return Macro(**{**RESOURCE_FIELDS, "resource_type": NodeType.Macro, "macro_sql": SQL, **fields})


@pytest.mark.parametrize(
    "cls, names",
    [
        (MacroArgument, ["name", "type", "description"]),
        (Macro, ["name", "resource_type", "package_name", "path", "original_file_path", "unique_id", "macro_sql",
                 "depends_on", "description", "meta", "docs", "patch_path", "arguments", "created_at",
                 "supported_languages"]),
    ],
    ids=["argument", "macro"],
)
def test_field_order(cls, names):
    assert [f.name for f in dataclasses.fields(cls)] == names


def test_macro_defaults_are_fresh_per_record():
    before = time.time()
    first, second = macro(), macro()
    after = time.time()
    assert (first.depends_on, first.docs) == (MacroDependsOn(), Docs())
    assert (first.description, first.meta, first.arguments, first.patch_path, first.supported_languages) == (
        "", {}, [], None, None)
    assert before <= first.created_at <= second.created_at <= after
    first.arguments.append(MacroArgument("col"))
    first.meta["owner"] = "finance"
    assert (second.arguments, second.meta) == ([], {})
    assert first.depends_on is not second.depends_on and first.docs is not second.docs


@pytest.mark.parametrize(
    "build, missing",
    [
        (lambda: Macro(**RESOURCE_FIELDS, macro_sql=SQL), "resource_type"),
        (lambda: Macro(**RESOURCE_FIELDS, resource_type=NodeType.Macro), "macro_sql"),
        (lambda: MacroArgument(), "name"),
    ],
    ids=["no-resource-type", "no-sql", "argument-no-name"],
)
def test_required_fields(build, missing):
    with pytest.raises(TypeError, match=missing):
        build()


def test_argument_defaults():
    assert MacroArgument("col") == MacroArgument(name="col", type=None, description="")


def test_serialised_macro_reads_back_with_nested_records():
    record = macro(arguments=[MacroArgument("col", type="int")], supported_languages=[ModelLanguage.sql],
                   depends_on=MacroDependsOn(macros=["macro.shop.round"]))
    data = record.to_dict(omit_none=True)
    assert data["supported_languages"] == ["sql"] and "patch_path" not in data
    back = Macro.from_dict(data)
    assert back == record and isinstance(back.arguments[0], MacroArgument)
