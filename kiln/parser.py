"""Stands in for kiln's project parser, kept to what wend uses: `kiln_project.yml`, model SQL
files with `ref()`, `source()` and `config()`, the sources and model configs of the project's
YAML files, and seed CSV files.

Parsing renders each model once with recording stand-ins of the three functions to learn its
dependencies and config; `render_model` renders it again for a run, with the caller choosing
what each `ref()` and `source()` becomes (the relation depends on where the model runs).
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import jinja2
import yaml

from kiln.contracts.graph.manifest import Manifest
from kiln.contracts.graph.nodes import DependsOn, ModelNode, NodeConfig, SeedNode, SourceDefinition
from kiln_common.exceptions import KilnRuntimeError

logger = logging.getLogger(__name__)

PROJECT_FILE = "kiln_project.yml"
_NAMED_CONFIG_KEYS = ("materialized", "target", "schema", "enabled")
_MATERIALIZATIONS = ("table", "view", "incremental")
_ENV = jinja2.Environment(undefined=jinja2.StrictUndefined, autoescape=False, keep_trailing_newline=True)


class ProjectError(KilnRuntimeError):
    """The project cannot be loaded: a missing or malformed file, or a model that does not compile."""


@dataclass
class Project:
    """`kiln_project.yml` as read, with its paths resolved against the project directory."""

    root: str
    name: str
    profile: str | None = None
    model_paths: list[str] = field(default_factory=lambda: ["models"])
    seed_paths: list[str] = field(default_factory=lambda: ["seeds"])


def _read_yaml(path: str) -> Any:
    try:
        with open(path, encoding="utf-8") as handle:
            return yaml.safe_load(handle)
    except yaml.YAMLError as exc:
        mark = getattr(exc, "problem_mark", None)
        where = f" (line {mark.line + 1}, column {mark.column + 1})" if mark else ""
        raise ProjectError(f"{path} is not valid YAML{where}") from None


def _paths(value: Any, default: list[str], key: str) -> list[str]:
    if value is None:
        return list(default)
    if isinstance(value, str):
        return [value]
    if isinstance(value, list) and all(isinstance(item, str) for item in value):
        return list(value)
    raise ProjectError(f"{PROJECT_FILE}: '{key}' must be a list of directories")


def load_project(project_dir: str) -> Project:
    root = os.path.abspath(project_dir)
    path = os.path.join(root, PROJECT_FILE)
    if not os.path.isfile(path):
        raise ProjectError(f"No {PROJECT_FILE} found in {root}")
    data = _read_yaml(path) or {}
    if not isinstance(data, Mapping):
        raise ProjectError(f"{path} must hold a mapping")
    return Project(
        root=root,
        name=str(data.get("name") or os.path.basename(root)),
        profile=data.get("profile"),
        model_paths=_paths(data.get("model-paths"), ["models"], "model-paths"),
        seed_paths=_paths(data.get("seed-paths"), ["seeds"], "seed-paths"),
    )


def _files(root: str, folders: list[str], suffixes: tuple[str, ...]) -> list[str]:
    found = []
    for folder in folders:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            found.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(suffixes))
    return found


def _node_config(values: Mapping[str, Any], where: str) -> NodeConfig:
    config = NodeConfig()
    for key, value in values.items():
        if key in _NAMED_CONFIG_KEYS:
            setattr(config, key, value)
        else:
            config._extra[key] = value
    if config.materialized not in _MATERIALIZATIONS:
        raise ProjectError(f"{where}: materialized must be one of {', '.join(_MATERIALIZATIONS)}")
    return config


def render_model(
    raw_code: str,
    ref: Callable[[str], str],
    source: Callable[[str, str], str],
    config: Callable[..., str] = lambda **_: "",
    where: str = "model",
) -> str:
    """Render one model's SQL with the given `ref`, `source` and `config` functions."""
    try:
        return _ENV.from_string(raw_code).render(ref=ref, source=source, config=config)
    except jinja2.TemplateError as exc:
        line = f" (line {exc.lineno})" if getattr(exc, "lineno", None) else ""
        raise ProjectError(f"{where} does not compile{line}: {exc.message or exc}") from None


def _yaml_entries(project: Project) -> tuple[list[Mapping[str, Any]], dict[str, Mapping[str, Any]]]:
    sources: list[Mapping[str, Any]] = []
    model_configs: dict[str, Mapping[str, Any]] = {}
    for path in _files(project.root, project.model_paths, (".yml", ".yaml")):
        content = _read_yaml(path) or {}
        if not isinstance(content, Mapping):
            raise ProjectError(f"{path} must hold a mapping")
        for entry in content.get("sources") or []:
            if not isinstance(entry, Mapping) or not entry.get("name"):
                raise ProjectError(f"{path}: every source needs a name")
            sources.append(entry)
        for entry in content.get("models") or []:
            if not isinstance(entry, Mapping) or not entry.get("name"):
                raise ProjectError(f"{path}: every model entry needs a name")
            model_configs[str(entry["name"])] = entry.get("config") or {}
    return sources, model_configs


def _source_definitions(project: Project, entries: list[Mapping[str, Any]]) -> list[SourceDefinition]:
    definitions = []
    for entry in entries:
        for table in entry.get("tables") or []:
            if isinstance(table, str):
                table = {"name": table}
            if not isinstance(table, Mapping) or not table.get("name"):
                raise ProjectError(f"source '{entry['name']}': every table needs a name")
            definitions.append(SourceDefinition(
                source_name=str(entry["name"]),
                name=str(table["name"]),
                package_name=project.name,
                schema=table.get("schema", entry.get("schema")),
                identifier=table.get("identifier"),
            ))
    return definitions


def load_manifest(project: Project, default_schema: str = "") -> Manifest:
    """Load the project's sources, models and seeds; models and seeds get `default_schema`."""
    source_entries, model_configs = _yaml_entries(project)
    manifest = Manifest()
    manifest.add(*_source_definitions(project, source_entries))
    by_source = {(s.source_name, s.name): uid for uid, s in manifest.sources.items()}

    models = {}
    for path in _files(project.root, project.model_paths, (".sql",)):
        name = os.path.splitext(os.path.basename(path))[0]
        if name in models:
            raise ProjectError(f"Two models are named '{name}': {models[name][0]} and {path}")
        with open(path, encoding="utf-8") as handle:
            models[name] = (path, handle.read())

    seeds = {}
    for path in _files(project.root, project.seed_paths, (".csv",)):
        name = os.path.splitext(os.path.basename(path))[0]
        seeds[name] = SeedNode(
            name=name, package_name=project.name, schema=default_schema,
            original_file_path=os.path.relpath(path, project.root), root_path=project.root,
        )

    for name, (path, raw_code) in models.items():
        where = os.path.relpath(path, project.root)
        depends: list[str] = []
        inline: dict[str, Any] = {}

        def ref(target: str, _where=where, _depends=depends) -> str:
            if target in models:
                _depends.append(f"model.{project.name}.{target}")
            elif target in seeds:
                _depends.append(seeds[target].unique_id)
            else:
                raise ProjectError(f"{_where}: ref('{target}') names no model or seed")
            return target

        def source(source_name: str, table_name: str, _where=where, _depends=depends) -> str:
            uid = by_source.get((source_name, table_name))
            if uid is None:
                raise ProjectError(f"{_where}: source('{source_name}', '{table_name}') is not declared")
            _depends.append(uid)
            return table_name

        def config(_inline=inline, **values: Any) -> str:
            _inline.update(values)
            return ""

        render_model(raw_code, ref, source, config, where)
        values = {**model_configs.get(name, {}), **inline}
        manifest.add(ModelNode(
            name=name, package_name=project.name, schema=str(values.get("schema") or default_schema),
            config=_node_config(values, where), depends_on=DependsOn(nodes=list(dict.fromkeys(depends))),
            original_file_path=where, root_path=project.root, raw_code=raw_code,
        ))
    manifest.add(*seeds.values())
    return manifest
