from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence

from kiln.artifacts.resources import SourceFileMetadata
from kiln.artifacts.resources.base import GraphResource
from kiln.artifacts.resources.v1.components import DependsOn, RefArgs
from kiln_common.contracts.config.base import BaseConfig, CompareBehavior, MergeBehavior
from kiln_common.dataclass_schema import kilnClassMixin
from kiln_semantic_interfaces.references import (
    DimensionReference,
    EntityReference,
    LexiconReference,
    LinkableElementReference,
    MeasureReference,
    TimeDimensionReference,
)
from kiln_semantic_interfaces.type_enums import (
    AggregationType,
    DimensionType,
    EntityType,
    TimeGranularity,
)


@dataclass
class Defaults(kilnClassMixin):
    agg_time_dimension: Optional[str] = None


@dataclass
class NodeRelation(kilnClassMixin):
    alias: str
    schema_name: str
    database: Optional[str] = None
    relation_name: Optional[str] = ""


@dataclass
class DimensionValidityParams(kilnClassMixin):
    is_start: bool = False
    is_end: bool = False


@dataclass
class DimensionTypeParams(kilnClassMixin):
    time_granularity: TimeGranularity
    validity_params: Optional[DimensionValidityParams] = None


@dataclass
class Dimension(kilnClassMixin):
    name: str
    type: DimensionType
    description: Optional[str] = None
    label: Optional[str] = None
    is_partition: bool = False
    type_params: Optional[DimensionTypeParams] = None
    expr: Optional[str] = None
    metadata: Optional[SourceFileMetadata] = None

    @property
    def reference(self) -> DimensionReference:
        return DimensionReference(element_name=self.name)

    @property
    def time_dimension_reference(self) -> Optional[TimeDimensionReference]:
        if self.type == DimensionType.TIME:
            return TimeDimensionReference(element_name=self.name)
        return None

    @property
    def validity_params(self) -> Optional[DimensionValidityParams]:
        if self.type_params is None:
            return None
        return self.type_params.validity_params


@dataclass
class Entity(kilnClassMixin):
    name: str
    type: EntityType
    description: Optional[str] = None
    label: Optional[str] = None
    role: Optional[str] = None
    expr: Optional[str] = None

    @property
    def reference(self) -> EntityReference:
        return EntityReference(element_name=self.name)

    @property
    def is_linkable_entity_type(self) -> bool:
        entity_type = self.type
        return (
            entity_type == EntityType.PRIMARY
            or entity_type == EntityType.UNIQUE
            or entity_type == EntityType.NATURAL
        )


@dataclass
class MeasureAggregationParameters(kilnClassMixin):
    percentile: Optional[float] = None
    use_discrete_percentile: bool = False
    use_approximate_percentile: bool = False


@dataclass
class NonAdditiveDimension(kilnClassMixin):
    name: str
    window_choice: AggregationType
    window_groupings: List[str]


@dataclass
class Measure(kilnClassMixin):
    name: str
    agg: AggregationType
    description: Optional[str] = None
    label: Optional[str] = None
    create_metric: bool = False
    expr: Optional[str] = None
    agg_params: Optional[MeasureAggregationParameters] = None
    non_additive_dimension: Optional[NonAdditiveDimension] = None
    agg_time_dimension: Optional[str] = None

    @property
    def reference(self) -> MeasureReference:
        return MeasureReference(element_name=self.name)


@dataclass
class LexiconConfig(BaseConfig):
    enabled: bool = True
    group: Optional[str] = field(default=None, metadata=CompareBehavior.Exclude.meta())
    meta: Dict[str, Any] = field(default_factory=dict, metadata=MergeBehavior.Update.meta())


@dataclass
class Lexicon(GraphResource):
    model: str
    node_relation: Optional[NodeRelation]
    description: Optional[str] = None
    label: Optional[str] = None
    defaults: Optional[Defaults] = None
    entities: Sequence[Entity] = field(default_factory=list)
    measures: Sequence[Measure] = field(default_factory=list)
    dimensions: Sequence[Dimension] = field(default_factory=list)
    metadata: Optional[SourceFileMetadata] = None
    depends_on: DependsOn = field(default_factory=DependsOn)
    refs: List[RefArgs] = field(default_factory=list)
    created_at: float = field(default_factory=lambda: time.time())
    config: LexiconConfig = field(default_factory=LexiconConfig)
    unrendered_config: Dict[str, Any] = field(default_factory=dict)
    primary_entity: Optional[str] = None
    group: Optional[str] = None

    @property
    def entity_references(self) -> List[LinkableElementReference]:
        return [entity.reference for entity in self.entities]

    @property
    def dimension_references(self) -> List[LinkableElementReference]:
        return [dimension.reference for dimension in self.dimensions]

    @property
    def measure_references(self) -> List[MeasureReference]:
        return [measure.reference for measure in self.measures]

    @property
    def has_validity_dimensions(self) -> bool:
        return any(dimension.validity_params is not None for dimension in self.dimensions)

    @property
    def validity_start_dimension(self) -> Optional[Dimension]:
        for dimension in self.dimensions:
            if dimension.validity_params is not None and dimension.validity_params.is_start:
                return dimension
        return None

    @property
    def validity_end_dimension(self) -> Optional[Dimension]:
        for dimension in self.dimensions:
            if dimension.validity_params is not None and dimension.validity_params.is_end:
                return dimension
        return None

    @property
    def partitions(self) -> List[Dimension]:
        return [dimension for dimension in self.dimensions or [] if dimension.is_partition]

    @property
    def partition(self) -> Optional[Dimension]:
        partitions = self.partitions
        return partitions[0] if partitions else None

    @property
    def reference(self) -> LexiconReference:
        return LexiconReference(lexicon_name=self.name)

    def checked_agg_time_dimension_for_measure(
        self, measure_reference: MeasureReference
    ) -> TimeDimensionReference:
        measure: Optional[Measure] = None
        for candidate in self.measures:
            if candidate.reference == measure_reference:
                measure = candidate
                break
        # Raised rather than asserted: the check must hold under `python -O` too.
        if measure is None:
            raise AssertionError(
                f"No measure with name ({measure_reference.element_name}) in lexicon with name ({self.name})"
            )

        default_agg_time_dimension = self.defaults.agg_time_dimension if self.defaults is not None else None
        agg_time_dimension_name = measure.agg_time_dimension or default_agg_time_dimension
        if agg_time_dimension_name is None:
            raise AssertionError(
                f"Aggregation time dimension for measure {measure.name} on lexicon {self.name} is not set! "
                "To fix this either specify a default `agg_time_dimension` for the lexicon or define an "
                "`agg_time_dimension` on the measure directly."
            )
        return TimeDimensionReference(element_name=agg_time_dimension_name)

    @property
    def primary_entity_reference(self) -> Optional[EntityReference]:
        if self.primary_entity is None:
            return None
        return EntityReference(element_name=self.primary_entity)
