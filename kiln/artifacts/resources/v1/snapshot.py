"""Version-1 artifact records of a snapshot: its meta column names, its config and its node."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Literal, Optional, Union

from kiln.artifacts.resources.types import NodeType
from kiln.artifacts.resources.v1.components import CompiledResource, DeferRelation
from kiln.artifacts.resources.v1.config import NodeConfig
from kiln_common.dataclass_schema import ValidationError, kilnClassMixin


@dataclass
class SnapshotMetaColumnNames(kilnClassMixin):
    kiln_valid_to: Optional[str] = None
    kiln_valid_from: Optional[str] = None
    kiln_scd_id: Optional[str] = None
    kiln_updated_at: Optional[str] = None
    kiln_is_deleted: Optional[str] = None


@dataclass
class SnapshotConfig(NodeConfig):
    materialized: str = "snapshot"
    strategy: Optional[str] = None
    unique_key: Optional[Union[str, List[str]]] = None
    target_schema: Optional[str] = None
    target_database: Optional[str] = None
    updated_at: Optional[str] = None
    check_cols: Optional[Union[str, List[str]]] = None
    snapshot_meta_column_names: SnapshotMetaColumnNames = field(default_factory=SnapshotMetaColumnNames)
    kiln_valid_to_current: Optional[str] = None

    @property
    def snapshot_table_column_names(self) -> Dict[str, str]:
        names = self.snapshot_meta_column_names
        return {
            "kiln_valid_from": names.kiln_valid_from or "kiln_valid_from",
            "kiln_valid_to": names.kiln_valid_to or "kiln_valid_to",
            "kiln_scd_id": names.kiln_scd_id or "kiln_scd_id",
            "kiln_updated_at": names.kiln_updated_at or "kiln_updated_at",
            "kiln_is_deleted": names.kiln_is_deleted or "kiln_is_deleted",
        }

    def final_validate(self) -> None:
        if not self.strategy or not self.unique_key:
            raise ValidationError("Snapshots must be configured with a 'strategy' and 'unique_key'.")
        if self.strategy == "check":
            if not self.check_cols:
                raise ValidationError(
                    "A snapshot configured with the check strategy must specify a check_cols configuration."
                )
            if isinstance(self.check_cols, str) and self.check_cols != "all":
                raise ValidationError(
                    f"Invalid value for 'check_cols': {self.check_cols}. Expected 'all' or a list of strings."
                )
        elif self.strategy == "timestamp":
            if not self.updated_at:
                raise ValidationError(
                    "A snapshot configured with the timestamp strategy must specify an updated_at configuration."
                )
            if self.check_cols:
                raise ValidationError("A 'timestamp' snapshot should not have 'check_cols'")
        if self.materialized and self.materialized != "snapshot":
            raise ValidationError("A snapshot must have a materialized value of 'snapshot'")

    def finalize_and_validate(self) -> SnapshotConfig:
        data = self.to_dict(omit_none=True)
        self.validate(data)
        return self.from_dict(data)


@dataclass
class Snapshot(CompiledResource):
    resource_type: Literal[NodeType.Snapshot]
    config: SnapshotConfig
    defer_relation: Optional[DeferRelation] = None
    wend_adapter_type: Optional[str] = None

    def __post_serialize__(self, dct: Dict[str, Any], context: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        dct = super().__post_serialize__(dct, context)
        if context and context.get("artifact") and "defer_relation" in dct:
            del dct["defer_relation"]
        return dct
