"""Checks of a whole project against the profile it uses, made before the first node runs.

Each finding ends the command with one line naming the file, the output or model, and the key:
a target or connection that names no output, an output the run cannot use, a model that would
replace a declared source, an incremental model whose key or source cannot work.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from kiln.node_types import NodeType
from kiln_common.exceptions import KilnRuntimeError
from wend.extraction import names
from wend.tasks.output_keys import check_output

logger = logging.getLogger(__name__)

class ProjectCheckError(KilnRuntimeError):
    """The project cannot run against its profile as written."""


@dataclass(frozen=True)
class Profile:
    """The project's profile as the run uses it."""

    path: str  # profiles.yml
    name: str
    outputs: Mapping[str, Any]
    default_target: str  # the active output: --target, else the profile's target
    cli_target: str | None = None
    # The refusal of each output whose values could not be rendered, by output name.
    unrendered: Mapping[str, str] = field(default_factory=dict)


def _model_target(node: Any, profile: Profile) -> str:
    return profile.cli_target or node.config.get("target") or profile.default_target


def _where(node: Any) -> str:
    return str(getattr(node, "original_file_path", None) or node.name)


def _models(manifest: Any) -> list[Any]:
    return [node for node in manifest.nodes.values() if node.resource_type == NodeType.Model]


def check_outputs_named(manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> set[str]:
    """Refuse a model target or source connection that names no output; the outputs the run uses."""
    missing = f"names no output of profile '{profile.name}' in {profile.path}"
    used = {profile.default_target}
    for node in _models(manifest):
        named = node.config.get("target")
        if named and named not in profile.outputs:
            raise ProjectCheckError(f"{_where(node)}: target '{named}' of model '{node.name}' {missing}")
        used.add(_model_target(node, profile))
    declared = {source.source_name: source for source in manifest.sources.values()}
    for source_name, connection in feeds.items():
        if not isinstance(connection, str) or connection not in profile.outputs:
            source = declared.get(source_name)
            where = getattr(source, "original_file_path", None) or "the project's YAML files"
            raise ProjectCheckError(f"{where}: connection '{connection}' of source '{source_name}' {missing}")
        used.add(connection)
    for name in sorted(used):
        if name in profile.unrendered:
            raise ProjectCheckError(profile.unrendered[name])
        check_output(profile.path, name, profile.outputs.get(name))
    return used


def _fold(adapter_type: str, name: str) -> str:
    """A stored name as the engine compares names: DuckDB and SQLite without case."""
    return name.lower() if adapter_type in ("duckdb", "sqlite") else name


def _source_names(source: Any, config: Mapping[str, Any]) -> tuple[str, str]:
    """A source's schema and table as the database holds them."""
    from wend.tasks.paths.place import output_schema

    adapter_type = str(config.get("type"))
    schema = names.unwrapped(str(source.schema)) if source.schema else names.stored_name(adapter_type, output_schema(config))
    return schema, names.unwrapped(str(source.identifier or source.name))


def _source_sql(source: Any, config: Mapping[str, Any]) -> str:
    return names.sql_relation(str(config.get("type")), *_source_names(source, config))


def _seeds(manifest: Any) -> list[Any]:
    return [node for node in manifest.nodes.values() if node.resource_type == NodeType.Seed]


def check_names(manifest: Any, profile: Profile) -> None:
    """Refuse a name that cannot reach its database: a source's that no statement carries, and a
    model's, seed's or schema's that Sling cannot write or that is longer than its target keeps."""
    from wend.tasks.paths.place import schema_on

    for source in manifest.sources.values():
        for key, value in (("schema", source.schema), ("name", source.name), ("identifier", source.identifier)):
            fault = names.source_fault(names.unwrapped(str(value))) if value else None
            if fault:
                where = getattr(source, "original_file_path", None) or "the project's YAML files"
                raise ProjectCheckError(
                    f"{where}: {key} '{value}' of source '{source.source_name}.{source.name}' cannot be read:"
                    f" {fault}; {names.SOURCE_RULE}"
                )
    for node in [*_models(manifest), *_seeds(manifest)]:
        kind = "model" if node.resource_type == NodeType.Model else "seed"
        location = _model_target(node, profile) if kind == "model" else profile.default_target
        config = profile.outputs.get(location)
        if not isinstance(config, Mapping):
            continue
        adapter_type = str(config.get("type"))
        schema = schema_on(node, location, profile.default_target, config)
        for what, name in ((f"{kind} '{node.name}'", node.name), (f"schema '{schema}' of {kind} '{node.name}'", schema)):
            if not name:
                continue
            fault = names.created_fault(name)
            if fault:
                raise ProjectCheckError(f"{_where(node)}: the name of {what} cannot be built: {fault};"
                                        f" {names.CREATED_RULE}")
            limit = names.too_long(adapter_type, name)
            if limit:
                raise ProjectCheckError(
                    f"{_where(node)}: the name of {what} is longer than the {limit.size} {limit.unit}"
                    f" that {adapter_type} output '{location}' keeps; shorten it"
                )


def _source_locations(manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> dict[str, set[str]]:
    """The outputs each source is read on: its connection, else the outputs its readers build on."""
    locations: dict[str, set[str]] = {}
    for uid, source in manifest.sources.items():
        connection = feeds.get(source.source_name)
        locations[uid] = {connection} if connection else {profile.default_target}
    for node in _models(manifest):
        for uid in node.depends_on.nodes:
            if uid in manifest.sources and not feeds.get(manifest.sources[uid].source_name):
                locations[uid].add(_model_target(node, profile))
    return locations


def check_models_replace_no_source(manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> None:
    """Refuse a model built into the relation of a declared source on the same output."""
    from wend.tasks.paths.place import schema_on

    sources: dict[tuple[str, str, str], Any] = {}
    for uid, where in _source_locations(manifest, feeds, profile).items():
        source = manifest.sources[uid]
        for location in where:
            config = profile.outputs[location]
            adapter_type = str(config.get("type"))
            schema, table = _source_names(source, config)
            key = (location, _fold(adapter_type, schema), _fold(adapter_type, table))
            sources.setdefault(key, source)
    for node in _models(manifest):
        location = _model_target(node, profile)
        config = profile.outputs[location]
        adapter_type = str(config.get("type"))
        schema = schema_on(node, location, profile.default_target, config)
        stored = (_fold(adapter_type, names.stored_name(adapter_type, part)) for part in (schema, node.name))
        source = sources.get((location, *stored))
        if source is not None:
            raise ProjectCheckError(
                f"{_where(node)}: model '{node.name}' would replace source '{source.source_name}.{source.name}'"
                f" ({schema}.{source.identifier} on output '{location}'); rename the model or build it elsewhere"
            )


def _input_locations(node: Any, manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> set[str]:
    locations = set()
    for uid in node.depends_on.nodes:
        if uid in manifest.sources:
            locations.add(feeds.get(manifest.sources[uid].source_name) or _model_target(node, profile))
        elif uid in manifest.nodes:
            upstream = manifest.nodes[uid]
            seed = upstream.resource_type == NodeType.Seed
            locations.add(profile.default_target if seed else _model_target(upstream, profile))
    return locations


def check_incremental_sources(manifest: Any, feeds: Mapping[str, Any], profile: Profile, read_columns: bool) -> None:
    """Refuse an incremental model built from other outputs whose incremental_source names none
    of its sources, or whose incremental_key is no column of that source.

    Such a model keeps its result in the cache and reads only the source's rows past the key's
    newest value, so the key names the source's own column, not an alias of the model's. The
    columns are read from the source when `read_columns` is set; a source that cannot be read
    now is left for its model to report.
    """
    from wend.tasks import target_ddl

    for node in _models(manifest):
        if node.config.materialized != "incremental":
            continue
        target = _model_target(node, profile)
        if _input_locations(node, manifest, feeds, profile) <= {target}:
            continue  # built in place on its target: the key is a column of the model's own table
        wanted = node.config.get("incremental_source")
        candidates = [
            manifest.sources[uid] for uid in dict.fromkeys(node.depends_on.nodes) if uid in manifest.sources
            and (not wanted or f"{manifest.sources[uid].source_name}.{manifest.sources[uid].name}" == wanted)
        ]
        if len(candidates) != 1:
            raise ProjectCheckError(
                f"{_where(node)}: incremental_source of model '{node.name}' must name one of its sources"
                " as group.table"
            )
        if not read_columns:
            continue
        source = candidates[0]
        config = profile.outputs[feeds.get(source.source_name) or target]
        key = str(node.config.get("incremental_key"))
        try:
            relation = _source_sql(source, config)
            columns = [name for name, _ in target_ddl.source_columns(config, relation=relation)]
        except Exception as exc:
            # the driver's text may quote the connection: its kind alone is logged
            logger.debug("The columns of %s.%s cannot be read now: %s", source.source_name, source.name,
                         type(exc).__name__)
            continue
        if key.casefold() not in {str(name).casefold() for name in columns}:
            raise ProjectCheckError(
                f"{_where(node)}: incremental_key '{key}' of model '{node.name}' is not a column of its"
                f" incremental_source {source.source_name}.{source.name}; name the source's column"
            )


def _running_engine(node: Any, manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> str:
    """The adapter type of the engine that runs the model's SQL: its target's when every input is
    there, the one remote input's when Sling copies its result directly, else DuckDB's."""
    target = _model_target(node, profile)
    locations = _input_locations(node, manifest, feeds, profile)
    if locations <= {target}:
        location = target
    elif (len(locations - {target}) == 1 and len(set(node.depends_on.nodes)) == 1
          and node.config.materialized != "incremental"):
        location = next(iter(locations - {target}))
    else:
        return "duckdb"
    return str(profile.outputs[location].get("type"))


def check_model_texts(manifest: Any, feeds: Mapping[str, Any], profile: Profile) -> None:
    """Refuse a model that holds no statement, or more than one: a second statement would run
    on the target along with the model's own."""
    from kiln.parser import render_model
    from wend.federation.query_text import statement_count

    for node in _models(manifest):
        sql = render_model(node.raw_code, ref=lambda name: name, source=lambda group, table: table,
                           where=_where(node))
        count = statement_count(sql, _running_engine(node, manifest, feeds, profile))
        if count == 0:
            raise ProjectCheckError(f"{_where(node)}: model '{node.name}' holds no SQL statement")
        if count is not None and count > 1:
            raise ProjectCheckError(
                f"{_where(node)}: model '{node.name}' holds {count} SQL statements; a model is one query"
            )


def check_project(manifest: Any, feeds: Mapping[str, Any], profile: Profile, read_columns: bool) -> None:
    """Every check above, in the order a run would meet their faults."""
    from wend.tasks import upfront

    used = check_outputs_named(manifest, feeds, profile)
    check_names(manifest, profile)
    upfront.check(manifest, feeds, profile, used)
    check_model_texts(manifest, feeds, profile)
    check_models_replace_no_source(manifest, feeds, profile)
    check_incremental_sources(manifest, feeds, profile, read_columns)
