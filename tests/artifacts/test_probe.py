"""Probe records: field order, fixtures, fresh defaults and configuration metadata."""

from __future__ import annotations

import dataclasses
import time

import pytest

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import DependsOn
from kiln.artifacts.resources.v1.probe import (
    Probe,
    ProbeMandatory,
    UnitTestConfig,
    UnitTestFormat,
    UnitTestInputFixture,
    UnitTestNodeVersions,
    UnitTestOutputFixture,
    UnitTestOverrides,
)
from kiln_common.contracts.config.base import CompareBehavior, MergeBehavior
from kiln_common.contracts.config.metadata import ShowBehavior

GRAPH_FIELDS = dict(
    name="revenue_is_summed",
    resource_type=NodeType.Probe,
    package_name="shop",
    path="probes.yml",
    original_file_path="models/probes.yml",
    unique_id="probe.shop.revenue_is_summed",
    fqn=["shop", "revenue_is_summed"],
)
GIVEN = [UnitTestInputFixture(input="ref('orders')", rows=[{"id": 1, "amount": 5}])]
EXPECT = UnitTestOutputFixture(rows=[{"revenue": 5}])


def probe(given=GIVEN, **fields) -> Probe:
    return Probe("revenue", given, EXPECT, **{**GRAPH_FIELDS, **fields})


@pytest.mark.parametrize(
    "cls, names",
    [
        (UnitTestConfig, ["tags", "meta", "enabled"]),
        (UnitTestInputFixture, ["input", "rows", "format", "fixture"]),
        (UnitTestOverrides, ["macros", "vars", "env_vars"]),
        (UnitTestNodeVersions, ["include", "exclude"]),
        (UnitTestOutputFixture, ["rows", "format", "fixture"]),
        (ProbeMandatory, ["model", "given", "expect"]),
        (Probe, ["model", "given", "expect", *GRAPH_FIELDS, "description", "overrides", "depends_on", "config",
                 "checksum", "schema", "created_at", "versions", "version"]),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else "fields",
)
def test_field_order(cls, names):
    assert [f.name for f in dataclasses.fields(cls)] == names


def test_probe_defaults():
    before = time.time()
    record = probe()
    after = time.time()
    assert (record.model, record.given, record.expect) == ("revenue", GIVEN, EXPECT)
    assert (record.description, record.overrides, record.checksum, record.schema, record.versions,
            record.version) == ("", None, None, None, None, None)
    assert record.depends_on == DependsOn()
    assert record.config == UnitTestConfig(tags=[], meta={}, enabled=True)
    assert before <= record.created_at <= after


@pytest.mark.parametrize(
    "build, names",
    [
        (probe, ["depends_on", "config"]),
        (UnitTestConfig, ["tags", "meta"]),
        (UnitTestOverrides, ["macros", "vars", "env_vars"]),
    ],
    ids=["probe", "config", "overrides"],
)
def test_defaults_are_fresh_per_record(build, names):
    first, second = build(), build()
    for name in names:
        assert getattr(first, name) is not getattr(second, name), name
    if isinstance(first, Probe):
        first.config.meta["owner"] = "finance"
        assert second.config.meta == {}


@pytest.mark.parametrize(
    "fixture",
    [UnitTestInputFixture(input="ref('orders')"), UnitTestOutputFixture()],
    ids=["input", "output"],
)
def test_fixture_format_defaults_to_dict(fixture):
    assert (fixture.format, fixture.rows, fixture.fixture) == (UnitTestFormat.Dict, None, None)


def test_input_fixture_needs_input_and_output_fixture_has_none():
    with pytest.raises(TypeError, match="input"):
        UnitTestInputFixture()
    assert not hasattr(UnitTestOutputFixture(), "input")


def test_unit_test_format_members():
    assert [(member.name, member.value) for member in UnitTestFormat] == [
        ("CSV", "csv"), ("Dict", "dict"), ("SQL", "sql")]


def test_config_field_metadata():
    metadata = {f.name: dict(f.metadata) for f in dataclasses.fields(UnitTestConfig)}
    assert set(metadata["tags"].values()) == {ShowBehavior.Hide, MergeBehavior.Append, CompareBehavior.Exclude}
    assert list(metadata["meta"].values()) == [MergeBehavior.Update]
    assert metadata["enabled"] == {}


def test_serialised_probe_reads_back_with_nested_records():
    record = probe(
        given=[UnitTestInputFixture(input="ref('orders')", rows="id,amount\n1,5", format=UnitTestFormat.CSV)],
        overrides=UnitTestOverrides(vars={"run_date": "2024-01-01"}),
        versions=UnitTestNodeVersions(include=["2", 3.0]),
        config=UnitTestConfig(tags="nightly"),
    )
    data = record.to_dict(omit_none=True)
    assert data["given"][0]["format"] == "csv" and "checksum" not in data
    back = Probe.from_dict(data)
    assert back == record
    assert isinstance(back.given[0], UnitTestInputFixture) and back.given[0].format is UnitTestFormat.CSV
    assert isinstance(back.overrides, UnitTestOverrides) and back.config.tags == "nightly"
