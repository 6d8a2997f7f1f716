"""Metric records: field order, fresh defaults, input references and the metric's inputs."""

from __future__ import annotations

import dataclasses
import time

import pytest

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import DependsOn
from kiln.artifacts.resources.v1.metric import (
    ConversionTypeParams,
    CumulativeTypeParams,
    Metric,
    MetricConfig,
    MetricInput,
    MetricInputMeasure,
    MetricTimeWindow,
    MetricTypeParams,
)
from kiln.artifacts.resources.v1.semantic_layer_components import WhereFilter, WhereFilterIntersection
from kiln_semantic_interfaces.references import MeasureReference, MetricReference
from kiln_semantic_interfaces.type_enums import (
    ConversionCalculationType,
    MetricType,
    PeriodAggregation,
    TimeGranularity,
)

GRAPH_FIELDS = dict(
    name="revenue",
    resource_type=NodeType.Metric,
    package_name="shop",
    path="metrics.yml",
    original_file_path="models/metrics.yml",
    unique_id="metric.shop.revenue",
    fqn=["shop", "revenue"],
)


def metric(**fields) -> Metric:
    return Metric(**{**GRAPH_FIELDS, "description": "", "label": "Revenue", "type": MetricType.SIMPLE,
                     "type_params": MetricTypeParams(), **fields})


def test_metric_field_order_keeps_name_and_resource_type_in_their_inherited_places():
    assert [f.name for f in dataclasses.fields(Metric)] == list(GRAPH_FIELDS) + [
        "description", "label", "type", "type_params", "filter", "metadata", "time_granularity", "meta", "tags",
        "config", "unrendered_config", "sources", "depends_on", "refs", "metrics", "created_at", "group"]


def test_metric_without_resource_type_is_refused():
    fields = {**GRAPH_FIELDS}
    del fields["resource_type"]
    with pytest.raises(TypeError, match="resource_type"):
        Metric(**fields, description="", label="", type=MetricType.SIMPLE, type_params=MetricTypeParams())


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: ConversionTypeParams(MetricInputMeasure("visits"), MetricInputMeasure("buys"), "user"),
         dict(calculation=ConversionCalculationType.CONVERSION_RATE, window=None, constant_properties=None)),
        (CumulativeTypeParams, dict(window=None, grain_to_date=None, period_agg=PeriodAggregation.FIRST)),
        (MetricTypeParams, dict(measure=None, input_measures=[], numerator=None, denominator=None, expr=None,
                                window=None, grain_to_date=None, metrics=None, conversion_type_params=None,
                                cumulative_type_params=None)),
        (lambda: MetricInputMeasure("revenue"),
         dict(filter=None, alias=None, join_to_timespine=False, fill_nulls_with=None)),
        (lambda: MetricInput("revenue"), dict(filter=None, alias=None, offset_window=None, offset_to_grain=None)),
        (MetricConfig, dict(enabled=True, group=None, meta={})),
        (metric, dict(filter=None, metadata=None, time_granularity=None, meta={}, tags=[], config=MetricConfig(),
                      unrendered_config={}, sources=[], depends_on=DependsOn(), refs=[], metrics=[], group=None)),
    ],
    ids=["conversion", "cumulative", "type-params", "input-measure", "input-metric", "config", "metric"],
)
def test_defaults(build, expected):
    record = build()
    assert {name: getattr(record, name) for name in expected} == expected


def test_metric_defaults_are_fresh_per_record():
    before = time.time()
    first, second = metric(), metric()
    after = time.time()
    for name in ("meta", "tags", "config", "unrendered_config", "sources", "depends_on", "refs", "metrics"):
        assert getattr(first, name) is not getattr(second, name), name
    first.config.meta["team"] = "finance"
    assert second.config.meta == {}
    assert MetricTypeParams().input_measures is not MetricTypeParams().input_measures
    assert before <= first.created_at <= second.created_at <= after


@pytest.mark.parametrize(
    "alias, post_aggregation_name",
    [(None, "revenue"), ("", "revenue"), ("gross", "gross")],
    ids=["no-alias", "empty-alias", "alias"],
)
def test_input_references(alias, post_aggregation_name):
    measure = MetricInputMeasure("revenue", alias=alias)
    assert measure.measure_reference() == MeasureReference(element_name="revenue")
    assert measure.post_aggregation_measure_reference() == MeasureReference(element_name=post_aggregation_name)
    other = MetricInput("revenue", alias=alias)
    assert other.as_reference() == MetricReference(element_name="revenue")
    assert other.post_aggregation_reference() == MetricReference(element_name=post_aggregation_name)


def test_measure_references_carry_names_in_input_order_and_follow_the_record():
    record = metric()
    assert record.measure_references == []
    record.input_measures.append(MetricInputMeasure("revenue", alias="gross"))
    record.input_measures.append(MetricInputMeasure("refunds"))
    assert record.type_params.input_measures is record.input_measures
    assert record.measure_references == [MeasureReference(element_name="revenue"),
                                         MeasureReference(element_name="refunds")]


@pytest.mark.parametrize("metrics", [None, []], ids=["none", "empty"])
def test_input_metrics_without_metrics_is_a_new_list_each_time(metrics):
    record = metric(type_params=MetricTypeParams(metrics=metrics))
    first = record.input_metrics
    assert first == [] and first is not record.input_metrics
    first.append(MetricInput("other"))
    assert record.type_params.metrics == metrics


def test_input_metrics_hands_out_the_records_own_list():
    record = metric(type_params=MetricTypeParams(metrics=[MetricInput("orders")]))
    record.input_metrics.append(MetricInput("refunds"))
    assert [m.name for m in record.type_params.metrics] == ["orders", "refunds"]


def test_serialised_metric_reads_back_with_nested_records():
    record = metric(
        type=MetricType.CONVERSION,
        filter=WhereFilterIntersection([WhereFilter("{{ Dimension('order__shop') }} = 'web'")]),
        type_params=MetricTypeParams(
            conversion_type_params=ConversionTypeParams(
                MetricInputMeasure("visits"), MetricInputMeasure("buys"), "user",
                window=MetricTimeWindow(7, TimeGranularity.DAY)),
            metrics=[MetricInput("orders", offset_window=MetricTimeWindow(1, TimeGranularity.WEEK))],
        ),
    )
    data = record.to_dict(omit_none=True)
    assert data["resource_type"] == "metric" and "group" not in data
    back = Metric.from_dict(data)
    assert back == record
    assert isinstance(back.type_params.conversion_type_params.window, MetricTimeWindow)
    assert back.type_params.metrics[0].offset_window.granularity is TimeGranularity.WEEK
