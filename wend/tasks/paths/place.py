"""What the model paths share: a model's inputs, the run's shared context, where a model is built,
the names of cached tables, and writing a crucible's result to the target."""

from __future__ import annotations

import logging
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from kiln.node_types import NodeType
from wend.config.homing import ResolvedModel
from wend.extraction.ferry import Ferry
from wend.extraction.helper_names import NEW_SUFFIX, drop_target_helpers, helper_name
from wend.extraction import names as naming
from wend.tasks import in_place, target_ddl
from wend.tasks.docs import _get_output_config
from wend.patterns import lazy

if TYPE_CHECKING:
    from wend.extraction.carriage.forms import LeftOut
    from wend.federation.crucible import Crucible
    from wend.federation.stash import Stash

logger = logging.getLogger(__name__)

RESULT_TABLE = "__result__"
ARRIVED_TABLE = "__arrived__"  # the increment as the source gave it
IDENTIFIER = lazy(r"[A-Za-z_][A-Za-z0-9_]*\Z")  # a column named by a config
# Targets where a model's table is loaded beside the old one and put in its place.
STAGED_TYPES = ("postgres", "sqlite")


@dataclass
class Input:
    """One direct input of a model: where it lives and what it is called there."""

    unique_id: str
    kind: NodeType
    name: str  # model or seed name; table name of a source
    location: str  # output name
    schema: str  # the schema and the table as the database holds them
    identifier: str
    source_name: str = ""

    def sql(self, adapter_type: str) -> str:
        """The input as statements of its engine name it."""
        return naming.sql_relation(adapter_type, self.schema, self.identifier)


@dataclass
class RunContext:
    """What every model runner of one run shares."""

    profiles: Mapping[str, Any] = field(repr=False)
    default_target: str
    resolved: Mapping[str, ResolvedModel]
    feeds: Mapping[str, str]
    project_dir: str
    full_refresh: bool = False
    stash: Stash | None = None
    extracted: set[str] = field(default_factory=set)  # stash tables filled in this run
    rows_extracted: int = 0
    # Columns left out of the stash's tables extracted in this run (their types or values cannot
    # arrive), by table.
    left_out: dict[str, LeftOut] = field(default_factory=dict)
    # The source tables' columns as their catalogues report them, by (output, schema, table).
    catalogues: dict[tuple[str, str, str], dict[str, Any]] = field(default_factory=dict)
    # The project's view models on each output, by output name (view_models).
    view_models: dict[str, in_place.ViewModels] = field(default_factory=dict)

    def output(self, name: str) -> Mapping[str, Any]:
        config = _get_output_config(name, self.profiles)
        if config is None:
            raise RuntimeError(f"Output '{name}' not found in profiles.yml")
        return config

    def get_stash(self) -> Stash:
        if self.stash is None:
            from wend.federation.stash import Stash

            self.stash = Stash(self.project_dir)
            self.stash.ensure_created()
        elif self.stash.vanished:
            # The cache was removed under the run: what was extracted into it is extracted again.
            self.stash.vanished = False
            self.extracted.clear()
            self.left_out.clear()
        return self.stash


def output_schema(config: Mapping[str, Any]) -> str:
    """The schema a relation takes on an output: its "schema", else its "database"."""
    if config.get("type") in ("sqlite", "duckdb"):
        return str(config.get("schema") or "main")
    return str(config.get("schema") or config.get("database") or "")


def schema_on(node: Any, location: str, default_target: str, config: Mapping[str, Any]) -> str:
    """The schema a node is placed in on the output `location`, whose config is `config`: the
    node's own schema on the default target, else the output's."""
    if location == default_target and node.schema:
        return node.schema
    return output_schema(config)


def quote_id(name: str, adapter_type: str) -> str:
    return target_ddl.quoted(adapter_type, "", name)


def stored(config: Mapping[str, Any], name: str) -> str:
    """A name wend creates as the output's engine stores it."""
    return naming.stored_name(str(config.get("type")), name)


def duck(name: str) -> str:
    """A table of the crucible or the stash, as DuckDB statements name it."""
    return naming.sql_name("duckdb", name)


def sql_text(text: str) -> str:
    return text.replace("'", "''")


def count_rows(conn: Any, table: str) -> int:
    row = conn.execute(f"SELECT COUNT(*) FROM {table}").fetchone()
    return int(row[0]) if row else 0


@dataclass
class Place:
    """Where a model is built: its output's config, schema and name, and the project's view
    models on that output, which a rebuild builds again where they stand over the old table."""

    config: Mapping[str, Any]
    schema: str
    name: str
    views: in_place.ViewModels = field(default_factory=dict, repr=False)

    def __post_init__(self) -> None:
        # As the engine stores the unquoted name that the models' SQL reads it by; Sling, which
        # writes it, would keep its case.
        schema, name = (target_ddl.stored_name(self.adapter_type, part) for part in (self.schema, self.name))
        self.relation = target_ddl.relation_name(schema, name)  # as messages show it
        self.object = naming.sling_object(schema, name)  # as Sling's stream names it
        self.sql = naming.sql_relation(self.adapter_type, schema, name)  # as statements name it

    @property
    def adapter_type(self) -> str:
        return str(self.config.get("type"))


def cache_name(context: RunContext, item: Input) -> str:
    """The name of an input's copy in DuckDB."""
    stash = context.get_stash()
    if item.kind == NodeType.Source:
        name = stash.source_table_name(item.source_name, item.name)
    else:
        # Not the model's kept result: that one stays as its own builds left it.
        name = stash.ref_table_name(item.name)
    return name


def write_result(crucible: Crucible, place: Place, rows: int, columns, **load: Any) -> None:
    """Write the crucible's result to the target; an empty result empties the table."""
    if not rows:
        target_ddl.empty_target_table(place.config, place.schema, place.name, columns, place.views)
        return
    query = f"SELECT * FROM {RESULT_TABLE}"
    if load:
        Ferry().load_from_duckdb(crucible.db_path, place.config, query, place.object, **load)
        return

    def load_into(table: str) -> int | None:
        ferry = Ferry()
        ferry.load_from_duckdb(crucible.db_path, place.config, query, table)
        return ferry.moved

    load_table(place, load_into)


def load_table(place: Place, load: Callable[[str], int | None]) -> int | None:
    """Replace the model's table by the rows that `load` writes through Sling into the table it
    is given; the rows it tells, none when it tells none, and 0 with the old table left alone.

    Sling's full refresh drops the old table, which PostgreSQL refuses while views read it and
    SQLite allows, leaving the views broken: there the rows go into a helper table beside it,
    which then takes its place, with the views over it (in_place). Elsewhere a view of the
    model's name is dropped for Sling to write a table.
    """
    if place.adapter_type not in STAGED_TYPES:
        target_ddl.drop_view(place.config, place.schema, place.name)
        return load(place.object)
    schema, name = (target_ddl.stored_name(place.adapter_type, part) for part in (place.schema, place.name))
    helper = helper_name(name, NEW_SUFFIX)
    try:
        moved = load(naming.sling_object(schema, helper))
        if moved == 0:  # Sling writes nothing for an empty result
            drop_target_helpers(place.config, place.object, (NEW_SUFFIX,))
            return 0
        in_place.swap_in(place.config, schema, name, helper, place.views)
    except BaseException:
        drop_target_helpers(place.config, place.object, (NEW_SUFFIX,))
        raise
    return moved
