"""The record machinery under the resource records: validating and reading serialised records."""

from __future__ import annotations

import pytest

from kiln.artifacts.resources.v1.lexicon import Dimension, NodeRelation
from kiln.artifacts.resources.v1.snapshot import SnapshotConfig
from kiln_common.dataclass_schema import ValidationError


@pytest.mark.parametrize(
    "cls, data, fragment",
    [
        (NodeRelation, ["orders", "main"], "NodeRelation expects a mapping, got list"),
        (NodeRelation, {"alias": "orders"}, 'Field "schema_name" of type str is missing'),
        (NodeRelation, {"alias": "orders", "schema_name": None}, 'Field "schema_name" of type str is missing'),
        (Dimension, {"name": "day", "type": "weekly"}, 'Field "type" of type DimensionType'),
        (Dimension, {"name": "day", "type": "time", "type_params": {"time_granularity": "fortnight"}},
         'Field "type_params"'),
        (SnapshotConfig, {"snapshot_meta_column_names": "x"}, 'Field "snapshot_meta_column_names"'),
    ],
    ids=["not-a-mapping", "missing-field", "null-required-field", "bad-enum", "bad-nested-enum", "bad-nested-record"],
)
def test_validate_refuses_what_does_not_fit(cls, data, fragment):
    with pytest.raises(ValidationError, match=fragment.replace("(", r"\(")):
        cls.validate(data)


def test_null_under_a_field_that_admits_none_is_kept_and_otherwise_takes_the_default():
    relation = NodeRelation.from_dict({"alias": "orders", "schema_name": "main", "relation_name": None})
    assert relation.relation_name is None
    config = SnapshotConfig.from_dict({"materialized": None, "enabled": None, "strategy": None})
    assert (config.materialized, config.enabled, config.strategy) == ("snapshot", True, None)
