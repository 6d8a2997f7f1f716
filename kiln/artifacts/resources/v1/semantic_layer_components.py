"""Stands in for kiln's version-1 semantic-layer components, kept to what the system uses."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional

from kiln_common.dataclass_schema import kilnClassMixin


@dataclass
class SourceFileMetadata(kilnClassMixin):
    """Where in the project's files an element is written."""

    repo_file_path: str
    start_line_number: Optional[int] = None
    end_line_number: Optional[int] = None


@dataclass
class WhereFilter(kilnClassMixin):
    """One filter, as the SQL template the user wrote."""

    where_sql_template: str


@dataclass
class WhereFilterIntersection(kilnClassMixin):
    """Filters that must all hold."""

    where_filters: List[WhereFilter] = field(default_factory=list)
