"""Stands in for kiln's version-1 owner record, kept to what the system uses."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Union

from kiln_common.dataclass_schema import kilnClassMixin


@dataclass
class Owner(kilnClassMixin):
    """Who answers for a resource: one or more e-mail addresses and a name."""

    email: Union[str, List[str], None] = None
    name: Optional[str] = None
