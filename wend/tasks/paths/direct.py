"""The Sling direct path: the model's SQL runs on its one remote input and Sling writes the rows
into the model's table on its target."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from wend.extraction.ferry import Ferry
from wend.tasks import target_ddl
from wend.tasks.paths.place import Input, Place, load_table

if TYPE_CHECKING:
    from wend.tasks.paths.runner import WendModelRunner

logger = logging.getLogger(__name__)


def build(runner: WendModelRunner, manifest: Any, remote: Input, place: Place) -> str:
    source_config = runner.context.output(remote.location)
    source_type = str(source_config.get("type"))
    sql = runner.render(manifest, lambda item: item.sql(source_type), source_type)

    def load_into(table: str) -> int | None:
        ferry = Ferry()
        ferry.extract_to_target(source_config, place.config, sql, table)
        return ferry.moved

    moved = load_table(place, load_into)
    if moved == 0:
        # Sling writes nothing for an empty result: the old rows, and old columns, must not stay.
        target_ddl.empty_target_table(place.config, place.schema, place.name,
                                      target_ddl.source_columns(source_config, query=sql), place.views)
        return f"table {place.relation} (0 rows)"
    return f"table {place.relation}" if moved is None else f"table {place.relation} ({moved} rows)"
