"""A model's failure that comes of a source table that is not there, told as the model's SQL
names that source.

The engines say it in their own words and name the table by its identifier ("Catalog Error:
Table with name crm_customers does not exist!"); the model's SQL wrote `source('crm',
'customers')`. Only once a model has failed, and only for a source whose table its error names,
the source's output is asked whether the table is there.
"""

from __future__ import annotations

import logging
import re
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Protocol

from wend import interrupts
from wend.connections import connect_source
from wend.tasks import target_ddl

logger = logging.getLogger(__name__)


class SourceInput(Protocol):
    name: str
    location: str
    schema: str
    identifier: str
    source_name: str


def _named(text: str, name: str) -> bool:
    return bool(name) and re.search(rf"(?<![\w$]){re.escape(name)}(?![\w$])", text, re.IGNORECASE) is not None


def _missing(config: Mapping[str, Any], item: SourceInput) -> bool:
    adapter_type = str(config.get("type"))
    conn = connect_source(adapter_type, config)
    try:
        return target_ddl.relation_kind(conn, adapter_type, item.schema, item.identifier, as_held=True) is None
    finally:
        conn.close()


def naming_missing_source(text: str, sources: Iterable[SourceInput],
                          output: Callable[[str], Mapping[str, Any]]) -> str:
    """The error `text`, or, when it names the table of a source that its output does not hold,
    one line naming that source as written, its table and its output."""
    for item in sources:
        if not _named(text, item.identifier):
            continue
        try:
            missing = _missing(output(item.location), item)
        except Exception as exc:  # the output cannot tell: the engine's own words stay
            interrupts.reraise_stop(exc)
            logger.debug("Could not look for %s on %s: %s", item.identifier, item.location, exc)
            continue
        if missing:
            relation = target_ddl.relation_name(item.schema, item.identifier)
            return (f"source('{item.source_name}', '{item.name}') does not exist: output '{item.location}'"
                    f" has no table {relation}")
    return text
