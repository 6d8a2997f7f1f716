"""Lexicon records: element defaults, reference accessors, the lexicon's lookups."""

from __future__ import annotations

import dataclasses
import subprocess
import sys
import time

import pytest

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import DependsOn, RefArgs
from kiln.artifacts.resources.v1.lexicon import (
    Defaults,
    Dimension,
    DimensionTypeParams,
    DimensionValidityParams,
    Entity,
    Lexicon,
    LexiconConfig,
    Measure,
    MeasureAggregationParameters,
    NodeRelation,
    NonAdditiveDimension,
)
from kiln_semantic_interfaces.references import (
    DimensionReference,
    EntityReference,
    LexiconReference,
    MeasureReference,
    TimeDimensionReference,
)
from kiln_semantic_interfaces.type_enums import AggregationType, DimensionType, EntityType, TimeGranularity

GRAPH_FIELDS = dict(
    name="orders",
    resource_type=NodeType.Lexicon,
    package_name="shop",
    path="lexicons/orders.yml",
    original_file_path="models/lexicons/orders.yml",
    unique_id="lexicon.shop.orders",
    fqn=["shop", "orders"],
)
GRAPH_FIELD_NAMES = list(GRAPH_FIELDS)


def lexicon(**fields) -> Lexicon:
    return Lexicon(**{**GRAPH_FIELDS, "model": "ref('orders')", "node_relation": None, **fields})


def day(validity: DimensionValidityParams | None = None) -> DimensionTypeParams:
    return DimensionTypeParams(time_granularity=TimeGranularity.DAY, validity_params=validity)


def field_names(cls) -> list[str]:
    return [f.name for f in dataclasses.fields(cls)]


@pytest.mark.parametrize(
    "cls, names",
    [
        (Defaults, ["agg_time_dimension"]),
        (NodeRelation, ["alias", "schema_name", "database", "relation_name"]),
        (DimensionValidityParams, ["is_start", "is_end"]),
        (DimensionTypeParams, ["time_granularity", "validity_params"]),
        (Dimension, ["name", "type", "description", "label", "is_partition", "type_params", "expr", "metadata"]),
        (Entity, ["name", "type", "description", "label", "role", "expr"]),
        (MeasureAggregationParameters, ["percentile", "use_discrete_percentile", "use_approximate_percentile"]),
        (NonAdditiveDimension, ["name", "window_choice", "window_groupings"]),
        (
            Measure,
            ["name", "agg", "description", "label", "create_metric", "expr", "agg_params",
             "non_additive_dimension", "agg_time_dimension"],
        ),
        (LexiconConfig, ["enabled", "group", "meta"]),
        (
            Lexicon,
            GRAPH_FIELD_NAMES
            + ["model", "node_relation", "description", "label", "defaults", "entities", "measures", "dimensions",
               "metadata", "depends_on", "refs", "created_at", "config", "unrendered_config", "primary_entity",
               "group"],
        ),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else "fields",
)
def test_field_order(cls, names):
    assert field_names(cls) == names


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: NodeRelation("orders", "main"), dict(database=None, relation_name="")),
        (Defaults, dict(agg_time_dimension=None)),
        (DimensionValidityParams, dict(is_start=False, is_end=False)),
        (MeasureAggregationParameters, dict(percentile=None, use_discrete_percentile=False,
                                            use_approximate_percentile=False)),
        (
            lambda: Measure("revenue", AggregationType.SUM),
            dict(description=None, label=None, create_metric=False, expr=None, agg_params=None,
                 non_additive_dimension=None, agg_time_dimension=None),
        ),
        (
            lambda: Dimension("day", DimensionType.TIME),
            dict(description=None, label=None, is_partition=False, type_params=None, expr=None, metadata=None),
        ),
        (lambda: Entity("order", EntityType.PRIMARY), dict(description=None, label=None, role=None, expr=None)),
        (LexiconConfig, dict(enabled=True, group=None, meta={})),
    ],
    ids=["node-relation", "defaults", "validity", "agg-params", "measure", "dimension", "entity", "config"],
)
def test_element_defaults(build, expected):
    record = build()
    assert {name: getattr(record, name) for name in expected} == expected


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (NonAdditiveDimension, dict(window_choice=AggregationType.MAX, window_groupings=[])),
        (NonAdditiveDimension, dict(name="day", window_groupings=[])),
        (NonAdditiveDimension, dict(name="day", window_choice=AggregationType.MAX)),
        (NodeRelation, dict(alias="orders")),
        (Lexicon, {**GRAPH_FIELDS, "model": "m"}),
    ],
    ids=["no-name", "no-window-choice", "no-window-groupings", "relation-no-schema", "lexicon-no-node-relation"],
)
def test_required_fields_are_refused_when_missing(cls, kwargs):
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        cls(**kwargs)


@pytest.mark.parametrize(
    "dimension, time_reference, validity",
    [
        (Dimension("day", DimensionType.TIME), TimeDimensionReference(element_name="day"), None),
        (Dimension("day", DimensionType.TIME, type_params=day()), TimeDimensionReference(element_name="day"), None),
        (Dimension("shop", DimensionType.CATEGORICAL, type_params=day(DimensionValidityParams(is_start=True))),
         None, DimensionValidityParams(is_start=True)),
    ],
    ids=["time-without-type-params", "time-without-validity", "categorical-with-validity"],
)
def test_dimension_accessors(dimension, time_reference, validity):
    assert dimension.reference == DimensionReference(element_name=dimension.name)
    assert dimension.time_dimension_reference == time_reference
    assert dimension.validity_params == validity
    if dimension.type_params is not None:
        assert dimension.validity_params is dimension.type_params.validity_params


@pytest.mark.parametrize("entity_type", list(EntityType), ids=str)
def test_entity_linkability(entity_type):
    entity = Entity("customer", entity_type)
    linkable = entity_type in (EntityType.PRIMARY, EntityType.UNIQUE, EntityType.NATURAL)
    assert entity.is_linkable_entity_type is linkable
    assert entity.reference == EntityReference(element_name="customer")


@pytest.mark.parametrize(
    "record, reference_of",
    [
        (Dimension("day", DimensionType.TIME), lambda r: r.reference),
        (Dimension("day", DimensionType.TIME), lambda r: r.time_dimension_reference),
        (Entity("customer", EntityType.FOREIGN), lambda r: r.reference),
        (Measure("revenue", AggregationType.SUM), lambda r: r.reference),
    ],
    ids=["dimension", "time-dimension", "entity", "measure"],
)
def test_references_follow_renames_and_earlier_ones_keep_the_old_name(record, reference_of):
    before = reference_of(record)
    record.name = "renamed"
    assert reference_of(record).element_name == "renamed"
    assert before.element_name != "renamed"
    assert reference_of(record) is not reference_of(record)


def test_equal_fields_make_equal_records_and_records_are_not_hashable():
    first, second = Dimension("day", DimensionType.TIME), Dimension("day", DimensionType.TIME)
    assert first == second
    second.label = "Day"
    assert first != second
    with pytest.raises(TypeError):
        hash(first)


def test_lexicon_defaults_are_fresh_per_record():
    before = time.time()
    first, second = lexicon(), lexicon()
    after = time.time()
    assert (first.entities, first.measures, first.dimensions, first.refs, first.unrendered_config) == ([], [], [], [], {})
    assert first.depends_on == DependsOn() and first.config == LexiconConfig()
    assert (first.description, first.label, first.defaults, first.metadata, first.primary_entity, first.group) == (
        None, None, None, None, None, None)
    assert before <= first.created_at <= second.created_at <= after
    for name in ("entities", "measures", "dimensions", "refs", "unrendered_config", "depends_on", "config"):
        assert getattr(first, name) is not getattr(second, name), name
    first.config.meta["owner"] = "finance"
    assert second.config.meta == {}


START = DimensionValidityParams(is_start=True)
END = DimensionValidityParams(is_end=True)
NEITHER = DimensionValidityParams()
BOTH = DimensionValidityParams(is_start=True, is_end=True)


def dim(name: str, validity=None, partition=False, with_type_params=True) -> Dimension:
    return Dimension(name, DimensionType.TIME, is_partition=partition,
                     type_params=day(validity) if with_type_params else None)


@pytest.mark.parametrize(
    "dimensions, has_validity, start, end, partitions",
    [
        ([], False, None, None, []),
        ([dim("a", with_type_params=False), dim("b")], False, None, None, []),
        ([dim("a", NEITHER)], True, None, None, []),
        ([dim("a", END), dim("b", START), dim("c", START)], True, "b", "a", []),
        ([dim("a", BOTH)], True, "a", "a", []),
        ([dim("a"), dim("b", partition=True), dim("c", partition=True)], False, None, None, ["b", "c"]),
    ],
    ids=["none", "no-validity-params", "neither-flag", "first-start-and-end", "both-flags",
         "two-partitions"],
)
def test_validity_and_partition_dimensions(dimensions, has_validity, start, end, partitions):
    record = lexicon(dimensions=dimensions)
    assert record.has_validity_dimensions is has_validity
    assert getattr(record.validity_start_dimension, "name", None) == start
    assert getattr(record.validity_end_dimension, "name", None) == end
    assert [d.name for d in record.partitions] == partitions
    assert getattr(record.partition, "name", None) == (partitions[0] if partitions else None)


def test_partitions_of_a_lexicon_whose_dimensions_are_none():
    record = lexicon(dimensions=None)
    assert (record.partitions, record.partition) == ([], None)


def test_reference_lists_follow_element_order():
    record = lexicon(
        entities=[Entity("order", EntityType.PRIMARY), Entity("customer", EntityType.FOREIGN)],
        dimensions=[Dimension("day", DimensionType.TIME), Dimension("shop", DimensionType.CATEGORICAL)],
        measures=[Measure("revenue", AggregationType.SUM), Measure("orders", AggregationType.COUNT)],
    )
    assert record.entity_references == [EntityReference(element_name="order"), EntityReference(element_name="customer")]
    assert record.dimension_references == [DimensionReference(element_name="day"),
                                           DimensionReference(element_name="shop")]
    assert record.measure_references == [MeasureReference(element_name="revenue"),
                                         MeasureReference(element_name="orders")]
    assert record.entity_references is not record.entity_references
    assert record.reference == LexiconReference(lexicon_name="orders")


@pytest.mark.parametrize(
    "primary_entity, expected",
    [(None, None), ("", EntityReference(element_name="")), ("order", EntityReference(element_name="order"))],
    ids=["none", "empty", "named"],
)
def test_primary_entity_reference(primary_entity, expected):
    assert lexicon(primary_entity=primary_entity).primary_entity_reference == expected


MISSING_MEASURE = "No measure with name (refunds) in lexicon with name (orders)"
NOT_SET = (
    "Aggregation time dimension for measure revenue on lexicon orders is not set! To fix this either specify a "
    "default `agg_time_dimension` for the lexicon or define an `agg_time_dimension` on the measure directly."
)


@pytest.mark.parametrize(
    "measures, defaults, asked, outcome",
    [
        ([Measure("revenue", AggregationType.SUM, agg_time_dimension="paid_at")], Defaults("ordered_at"),
         "revenue", "paid_at"),
        ([Measure("revenue", AggregationType.SUM, agg_time_dimension="")], Defaults("ordered_at"),
         "revenue", "ordered_at"),
        ([Measure("revenue", AggregationType.SUM)], Defaults(""), "revenue", ""),
        ([Measure("revenue", AggregationType.SUM)], None, "revenue", AssertionError(NOT_SET)),
        ([Measure("revenue", AggregationType.SUM)], Defaults(), "revenue", AssertionError(NOT_SET)),
        ([Measure("revenue", AggregationType.SUM, agg_time_dimension="paid_at")], None,
         "refunds", AssertionError(MISSING_MEASURE)),
        ([], Defaults("ordered_at"), "refunds", AssertionError(MISSING_MEASURE)),
    ],
    ids=["own-wins", "empty-falls-back", "empty-default-kept", "no-defaults", "default-none", "other-measures",
         "no-measures"],
)
def test_checked_agg_time_dimension_for_measure(measures, defaults, asked, outcome):
    record = lexicon(measures=measures, defaults=defaults)
    if isinstance(outcome, AssertionError):
        with pytest.raises(AssertionError) as caught:
            record.checked_agg_time_dimension_for_measure(MeasureReference(element_name=asked))
        assert caught.value.args == outcome.args
    else:
        got = record.checked_agg_time_dimension_for_measure(MeasureReference(element_name=asked))
        assert got == TimeDimensionReference(element_name=outcome)


def test_lookup_failure_is_raised_under_optimised_python():
    script = (
        "from kiln.artifacts.resources.v1.lexicon import Lexicon\n"
        "from kiln_semantic_interfaces.references import MeasureReference\n"
        "lx = Lexicon(name='orders', resource_type='lexicon', package_name='p', path='x', original_file_path='x',"
        " unique_id='u', fqn=[], model='m', node_relation=None)\n"
        "try:\n"
        "    lx.checked_agg_time_dimension_for_measure(MeasureReference(element_name='refunds'))\n"
        "except AssertionError as err:\n"
        "    print(err)\n"
    )
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == MISSING_MEASURE


def test_serialised_lexicon_reads_back_with_nested_records():
    record = lexicon(
        node_relation=NodeRelation("orders", "main", database="shop"),
        defaults=Defaults("ordered_at"),
        entities=[Entity("order", EntityType.PRIMARY)],
        measures=[Measure("revenue", AggregationType.PERCENTILE,
                          agg_params=MeasureAggregationParameters(percentile=0.5),
                          non_additive_dimension=NonAdditiveDimension("day", AggregationType.MAX, ["shop"]))],
        dimensions=[Dimension("day", DimensionType.TIME, type_params=day(START))],
        refs=[RefArgs("orders")],
    )
    data = record.to_dict(omit_none=True)
    assert "description" not in data and data["node_relation"] == {
        "alias": "orders", "schema_name": "main", "database": "shop", "relation_name": ""}
    back = Lexicon.from_dict(data)
    assert back == record
    assert isinstance(back.dimensions[0].type_params.validity_params, DimensionValidityParams)
    assert back.measures[0].agg is AggregationType.PERCENTILE
