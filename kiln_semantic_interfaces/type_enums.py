"""Stands in for kiln_semantic_interfaces' enumerations, kept to what the system uses."""

from __future__ import annotations

from enum import StrEnum


class AggregationType(StrEnum):
    SUM = "sum"
    MIN = "min"
    MAX = "max"
    COUNT = "count"
    COUNT_DISTINCT = "count_distinct"
    SUM_BOOLEAN = "sum_boolean"
    AVERAGE = "average"
    PERCENTILE = "percentile"
    MEDIAN = "median"


class DimensionType(StrEnum):
    CATEGORICAL = "categorical"
    TIME = "time"


class EntityType(StrEnum):
    FOREIGN = "foreign"
    NATURAL = "natural"
    PRIMARY = "primary"
    UNIQUE = "unique"


class TimeGranularity(StrEnum):
    HOUR = "hour"
    DAY = "day"
    WEEK = "week"
    MONTH = "month"
    QUARTER = "quarter"
    YEAR = "year"


class MetricType(StrEnum):
    SIMPLE = "simple"
    RATIO = "ratio"
    CUMULATIVE = "cumulative"
    DERIVED = "derived"
    CONVERSION = "conversion"


class ConversionCalculationType(StrEnum):
    CONVERSIONS = "conversions"
    CONVERSION_RATE = "conversion_rate"


class PeriodAggregation(StrEnum):
    FIRST = "first"
    LAST = "last"
    AVERAGE = "average"
