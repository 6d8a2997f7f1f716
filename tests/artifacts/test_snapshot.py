"""Snapshot records: meta column names, config validation, finalising, artifact serialisation."""

from __future__ import annotations

import dataclasses

import pytest

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import DeferRelation
from kiln.artifacts.resources.v1.snapshot import Snapshot, SnapshotConfig, SnapshotMetaColumnNames
from kiln_common.dataclass_schema import ValidationError

KEYS = ["kiln_valid_from", "kiln_valid_to", "kiln_scd_id", "kiln_updated_at", "kiln_is_deleted"]

NEEDS_STRATEGY = "Snapshots must be configured with a 'strategy' and 'unique_key'."
NEEDS_CHECK_COLS = "A snapshot configured with the check strategy must specify a check_cols configuration."
NEEDS_UPDATED_AT = "A snapshot configured with the timestamp strategy must specify an updated_at configuration."
NO_CHECK_COLS = "A 'timestamp' snapshot should not have 'check_cols'"
MATERIALIZED = "A snapshot must have a materialized value of 'snapshot'"


def test_config_field_order_keeps_materialized_in_its_inherited_place():
    assert [f.name for f in dataclasses.fields(SnapshotConfig)] == [
        "enabled", "materialized", "strategy", "unique_key", "target_schema", "target_database", "updated_at",
        "check_cols", "snapshot_meta_column_names", "kiln_valid_to_current"]
    assert SnapshotConfig().materialized == "snapshot"
    assert SnapshotConfig().snapshot_meta_column_names is not SnapshotConfig().snapshot_meta_column_names


@pytest.mark.parametrize(
    "names, expected",
    [
        (SnapshotMetaColumnNames(), {key: key for key in KEYS}),
        (SnapshotMetaColumnNames(kiln_valid_from="valid_from", kiln_is_deleted="deleted"),
         {**{key: key for key in KEYS}, "kiln_valid_from": "valid_from", "kiln_is_deleted": "deleted"}),
        (SnapshotMetaColumnNames(kiln_valid_to="", kiln_scd_id="scd"),
         {**{key: key for key in KEYS}, "kiln_scd_id": "scd"}),
    ],
    ids=["defaults", "configured", "empty-text-is-default"],
)
def test_snapshot_table_column_names(names, expected):
    config = SnapshotConfig(snapshot_meta_column_names=names)
    got = config.snapshot_table_column_names
    assert list(got.items()) == [(key, expected[key]) for key in KEYS]
    assert got is not config.snapshot_table_column_names


CHECK = dict(strategy="check", unique_key="id")
TIMESTAMP = dict(strategy="timestamp", unique_key="id")


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(), NEEDS_STRATEGY),
        (dict(strategy="check", check_cols="all"), NEEDS_STRATEGY),
        (dict(strategy="timestamp", unique_key="", updated_at="at"), NEEDS_STRATEGY),
        (dict(strategy="timestamp", unique_key=[], updated_at="at"), NEEDS_STRATEGY),
        (dict(strategy="", unique_key="id", materialized="table"), NEEDS_STRATEGY),
        (dict(CHECK, check_cols="all"), None),
        (dict(CHECK, check_cols=["a", 1]), None),
        (dict(CHECK, check_cols=["a"], updated_at=None), None),
        (dict(CHECK, check_cols="id"), "Invalid value for 'check_cols': id. Expected 'all' or a list of strings."),
        (dict(CHECK, check_cols="ALL"), "Invalid value for 'check_cols': ALL. Expected 'all' or a list of strings."),
        (dict(CHECK), NEEDS_CHECK_COLS),
        (dict(CHECK, check_cols=[]), NEEDS_CHECK_COLS),
        (dict(CHECK, check_cols=""), NEEDS_CHECK_COLS),
        (dict(TIMESTAMP, updated_at="changed_at"), None),
        (dict(TIMESTAMP, updated_at="changed_at", check_cols="all"), NO_CHECK_COLS),
        (dict(TIMESTAMP, updated_at="changed_at", check_cols=["a"]), NO_CHECK_COLS),
        (dict(TIMESTAMP, check_cols="all"), NEEDS_UPDATED_AT),
        (dict(TIMESTAMP, updated_at=""), NEEDS_UPDATED_AT),
        (dict(strategy="Check", unique_key="id"), None),
        (dict(strategy="TIMESTAMP", unique_key="id", check_cols="id"), None),
        (dict(strategy="custom", unique_key=["a", "b"]), None),
        (dict(strategy="custom", unique_key="id", materialized="table"), MATERIALIZED),
        (dict(CHECK, check_cols="id", materialized="table"),
         "Invalid value for 'check_cols': id. Expected 'all' or a list of strings."),
        (dict(CHECK, check_cols="all", materialized=None), None),
        (dict(CHECK, check_cols="all", materialized=""), None),
    ],
    ids=[
        "nothing", "no-unique-key", "empty-unique-key", "empty-unique-key-list", "empty-strategy-wins",
        "check-all", "check-list-any-items", "check-ignores-updated-at", "check-cols-text", "check-cols-capitals",
        "check-no-cols", "check-empty-list", "check-empty-text",
        "timestamp", "timestamp-check-all", "timestamp-check-list", "timestamp-updated-at-first",
        "timestamp-empty-updated-at",
        "strategy-capitalised-check", "strategy-capitalised-timestamp", "other-strategy",
        "wrong-materialized", "strategy-rule-wins-over-materialized", "materialized-none", "materialized-empty",
    ],
)
def test_final_validate(settings, message):
    config = SnapshotConfig(**settings)
    before = dataclasses.replace(config)
    if message is None:
        assert config.final_validate() is None
    else:
        with pytest.raises(ValidationError) as caught:
            config.final_validate()
        assert caught.value.args == (message,)
    assert config == before


@pytest.mark.parametrize(
    "settings",
    [
        dict(strategy="timestamp", unique_key=["id", "shop"], updated_at="changed_at", target_schema="snapshots",
             snapshot_meta_column_names=SnapshotMetaColumnNames(kiln_valid_to="valid_to")),
        dict(strategy="check", unique_key="id", check_cols="all", materialized=None),
    ],
    ids=["timestamp", "none-materialized-takes-default"],
)
def test_finalize_and_validate_returns_a_new_record_and_leaves_the_receiver(settings):
    config = SnapshotConfig(**settings)
    before = dataclasses.replace(config)
    final = config.finalize_and_validate()
    assert final is not config and config == before
    assert final == dataclasses.replace(config, materialized=config.materialized or "snapshot")
    assert final.snapshot_meta_column_names is not config.snapshot_meta_column_names


def test_finalize_and_validate_raises_the_validation_of_the_serialised_config(monkeypatch):
    config = SnapshotConfig(strategy="check", unique_key="id", check_cols="all")
    monkeypatch.setattr(SnapshotConfig, "to_dict", lambda self, omit_none: {"snapshot_meta_column_names": "x"})
    with pytest.raises(ValidationError, match="snapshot_meta_column_names"):
        config.finalize_and_validate()


def snapshot(**fields) -> Snapshot:
    return Snapshot(
        name="orders_snapshot", resource_type=NodeType.Snapshot, package_name="shop", path="orders.sql",
        original_file_path="snapshots/orders.sql", unique_id="snapshot.shop.orders_snapshot",
        fqn=["shop", "orders_snapshot"], config=SnapshotConfig(strategy="check", unique_key="id", check_cols="all"),
        raw_code="select * from orders", **fields)


def test_snapshot_field_order():
    assert [f.name for f in dataclasses.fields(Snapshot)] == [
        "name", "resource_type", "package_name", "path", "original_file_path", "unique_id", "fqn", "config",
        "raw_code", "defer_relation", "wend_adapter_type"]
    assert (snapshot().defer_relation, snapshot().wend_adapter_type) == (None, None)


DEFERRED = DeferRelation(alias="orders_snapshot", schema="prod_snapshots")


@pytest.mark.parametrize(
    "context, kept",
    [
        (None, True),
        ({}, True),
        ({"artifact": False}, True),
        ({"other": True}, True),
        ({"artifact": True}, False),
    ],
    ids=["no-context", "empty-context", "artifact-false", "artifact-absent", "artifact"],
)
def test_serialising_for_an_artifact_leaves_out_the_deferral_relation(context, kept):
    record = snapshot(defer_relation=DEFERRED, wend_adapter_type="duckdb")
    data = record.to_dict(context=context) if context is not None else record.to_dict()
    assert ("defer_relation" in data) is kept
    assert data["wend_adapter_type"] == "duckdb" and data["config"]["check_cols"] == "all"
    assert record.__post_serialize__(dict(data), context) == data


def test_post_serialize_leaves_a_mapping_without_the_key_unchanged():
    data = {"name": "orders_snapshot", "raw_code": "select 1"}
    assert snapshot().__post_serialize__(dict(data), {"artifact": True}) == data


def test_serialised_snapshot_reads_back_with_nested_records():
    record = snapshot(defer_relation=DEFERRED)
    back = Snapshot.from_dict(record.to_dict(omit_none=True))
    assert back == record
    assert isinstance(back.config, SnapshotConfig) and isinstance(back.defer_relation, DeferRelation)
