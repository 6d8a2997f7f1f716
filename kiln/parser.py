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
import re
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
# Top-level keys of kiln_project.yml; `version` and `config-version` are read by nothing here.
PROJECT_KEYS = ("name", "profile", "model-paths", "seed-paths", "version", "config-version")
# Keys of the project's YAML files, closed: a key outside them is refused.
YAML_FILE_KEYS = ("version", "sources", "models")
SOURCE_KEYS = ("name", "description", "connection", "schema", "tables", "meta", "config")
SOURCE_CONFIG_KEYS = ("connection",)
SOURCE_TABLE_KEYS = ("name", "identifier", "schema", "description")
MODEL_ENTRY_KEYS = ("name", "description", "config")
MODEL_CONFIG_KEYS = (*_NAMED_CONFIG_KEYS, "incremental_key", "incremental_source", "unique_key")
# Model names and incremental keys are written unquoted into SQL.
MODEL_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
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


def _read_text(path: str) -> str:
    """The file's text; a byte-order mark at its start is dropped."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as exc:
        raise ProjectError(f"{path} cannot be read: {exc.strerror or exc}") from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise ProjectError(not_utf8_text(path, data, exc)) from None


def not_utf8_text(path: str, data: bytes, error: UnicodeDecodeError) -> str:
    """"<path>:<line>: byte 0xE9 is not UTF-8 text", the line counted from 1."""
    line = data.count(b"\n", 0, error.start) + 1
    return f"{path}:{line}: byte 0x{data[error.start]:02X} is not UTF-8 text; save the file as UTF-8"


def yaml_error_text(path: str, error: yaml.YAMLError) -> str:
    """One line for a file the YAML reader cannot parse: "<path>:<line>:<column>: <what it expected>"."""
    mark = getattr(error, "problem_mark", None)
    where = f"{path}:{mark.line + 1}:{mark.column + 1}" if mark is not None else path
    problem = " ".join(str(getattr(error, "problem", None) or "is not valid YAML").split())
    context = " ".join(str(getattr(error, "context", None) or "").split())
    return f"{where}: {problem}" + (f" ({context})" if context else "")


class _DuplicateKey(yaml.constructor.ConstructorError):
    def __init__(self, key: Any, mark: Any) -> None:
        super().__init__(None, None, f"duplicate key {key!r}", mark)
        self.key = key


class _ProjectLoader(yaml.SafeLoader):
    """The safe loader, refusing a mapping's own key written twice (a merge `<<` may still bring
    keys that the mapping overrides)."""

    def construct_mapping(self, node: yaml.MappingNode, deep: bool = False) -> dict[Any, Any]:
        seen: set[Any] = set()
        for key_node, _ in node.value:
            if key_node.tag == "tag:yaml.org,2002:merge":
                continue
            key = self.construct_object(key_node, deep=True)
            try:
                repeated = key in seen
            except TypeError:  # an unhashable key: the loader's own error follows
                continue
            if repeated:
                raise _DuplicateKey(key, key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep)


def _read_yaml(path: str) -> Any:
    text = _read_text(path)
    try:
        return yaml.load(text, Loader=_ProjectLoader)
    except _DuplicateKey as exc:
        mark = exc.problem_mark
        raise ProjectError(f"{path}: duplicate key {exc.key!r}" + (f" (line {mark.line + 1})" if mark else "")) from None
    except yaml.YAMLError as exc:
        raise ProjectError(yaml_error_text(path, exc)) from None


def _list(value: Any, where: str) -> list[Any]:
    if value is None:
        return []
    if not isinstance(value, list):
        raise ProjectError(f"{where} must be a list")
    return value


def _paths(value: Any, default: list[str], key: str) -> list[str]:
    if value is None:
        return list(default)
    if isinstance(value, str):
        return [value]
    if isinstance(value, list) and all(isinstance(item, str) for item in value):
        return list(value)
    raise ProjectError(f"{PROJECT_FILE}: '{key}' must be a list of directories")


def _check_listed_once(root: str, folders: list[str], what: str) -> None:
    """Refuse a folder listed twice, or inside another listed one: its files would be read twice."""
    seen: list[tuple[str, str]] = []
    for folder in folders:
        real = os.path.realpath(os.path.join(root, folder))
        for other, other_real in seen:
            if real == other_real:
                raise ProjectError(f"{PROJECT_FILE}: {what} '{folder}' is listed twice (as '{other}' and '{folder}')")
            for inner, inner_real, outer, outer_real in ((folder, real, other, other_real),
                                                         (other, other_real, folder, real)):
                if inner_real.startswith(outer_real.rstrip(os.sep) + os.sep):
                    raise ProjectError(f"{PROJECT_FILE}: {what} '{inner}' lies inside {what} '{outer}', which"
                                       " holds it already; list one of them")
        seen.append((folder, real))


def load_project(project_dir: str) -> Project:
    root = os.path.abspath(project_dir)
    path = os.path.join(root, PROJECT_FILE)
    if not os.path.isfile(path):
        raise ProjectError(f"No {PROJECT_FILE} found in {root}")
    data = _read_yaml(path) or {}
    if not isinstance(data, Mapping):
        raise ProjectError(f"{path} must hold a mapping")
    unknown = [str(key) for key in data if key not in PROJECT_KEYS]
    if unknown:
        raise ProjectError(
            f"{PROJECT_FILE}: unknown key '{unknown[0]}' (known keys: {', '.join(PROJECT_KEYS)})"
        )
    model_paths = _paths(data.get("model-paths"), ["models"], "model-paths")
    seed_paths = _paths(data.get("seed-paths"), ["seeds"], "seed-paths")
    name = data.get("name")
    if not name or not isinstance(name, str):
        raise ProjectError(f"{PROJECT_FILE}: 'name' must name the project (name: my_project)")
    _check_listed_once(root, model_paths, "model path")
    _check_listed_once(root, seed_paths, "seed path")
    for folder in model_paths if data.get("model-paths") is not None else ():
        if not os.path.isdir(os.path.join(root, folder)):
            raise ProjectError(f"{PROJECT_FILE}: model path '{folder}' is no directory under {root}")
    profile = data.get("profile")
    if profile is not None and not isinstance(profile, str):
        raise ProjectError(f"{PROJECT_FILE}: 'profile' must be the name of a profile in profiles.yml")
    if not profile:
        # Without it the run would fall back on whichever profile comes first in profiles.yml.
        raise ProjectError(f"{PROJECT_FILE}: 'profile' must name the project's profile in profiles.yml")
    return Project(
        root=root,
        name=name,
        profile=profile,
        model_paths=model_paths,
        seed_paths=seed_paths,
    )


def _files(root: str, folders: list[str], suffixes: tuple[str, ...]) -> list[str]:
    found = []
    for folder in folders:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            found.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(suffixes))
    return found


def check_model_config(values: Mapping[str, Any], where: str, name: str) -> None:
    """Refuse a config value of the wrong kind; `where` is the file that sets it."""
    enabled = values.get("enabled")
    if "enabled" in values and not isinstance(enabled, bool):
        raise ProjectError(f"{where}: enabled of model '{name}' must be true or false, not {enabled!r}")
    materialized = values.get("materialized")
    if "materialized" in values and materialized not in _MATERIALIZATIONS:
        raise ProjectError(f"{where}: materialized of model '{name}' is {materialized!r};"
                           f" it must be one of {', '.join(_MATERIALIZATIONS)}")
    schema = values.get("schema")
    if schema is not None and not (isinstance(schema, str) and schema):
        raise ProjectError(f"{where}: schema of model '{name}' must be a schema name as text, not {schema!r}")
    target = values.get("target")
    if target is not None and not (isinstance(target, str) and target):
        raise ProjectError(f"{where}: target of model '{name}' must name an output, not {target!r}")


def _node_config(values: Mapping[str, Any], where: str, name: str = "") -> NodeConfig:
    config = NodeConfig()
    for key, value in values.items():
        if key in _NAMED_CONFIG_KEYS:
            setattr(config, key, value)
        else:
            config._extra[key] = value
    if config.materialized == "incremental":
        key = config.get("incremental_key")
        if not key:
            raise ProjectError(f"{where}: incremental model '{name}' needs config incremental_key")
        if not isinstance(key, str) or not MODEL_NAME.match(key):
            raise ProjectError(f"{where}: incremental_key of model '{name}' must be one column name")
    unique = config.get("unique_key")
    names = [unique] if isinstance(unique, str) else unique if isinstance(unique, list) else [None]
    if unique is not None and not all(isinstance(key, str) and MODEL_NAME.match(key) for key in names):
        raise ProjectError(f"{where}: unique_key of model '{name}' must be a column name or a list of column"
                           f" names, not {unique!r}")
    return config


def _quoted(args: tuple[Any, ...]) -> str:
    return ", ".join(repr(arg) for arg in args)


def render_model(
    raw_code: str,
    ref: Callable[[str], str],
    source: Callable[[str, str], str],
    config: Callable[..., str] = lambda **_: "",
    where: str = "model",
    package: str | None = None,
) -> str:
    """Render one model's SQL with the given `ref`, `source` and `config` functions.

    The template may call `ref(name)` or `ref(package, name)`; `ref` is given the name only. With
    `package` set, a two-argument `ref()` must name that package.
    """

    def ref_call(*args: Any, **kwargs: Any) -> str:
        if kwargs or len(args) not in (1, 2) or not all(isinstance(arg, str) for arg in args):
            raise ProjectError(f"{where}: ref() takes a model or seed name, optionally after a package name")
        if len(args) == 2 and package is not None and args[0] != package:
            raise ProjectError(f"{where}: ref({_quoted(args)}) names package '{args[0]}', not '{package}'")
        return ref(args[-1])

    def source_call(*args: Any, **kwargs: Any) -> str:
        if kwargs or len(args) != 2 or not all(isinstance(arg, str) for arg in args):
            raise ProjectError(f"{where}: source() takes a source name and a table name, not ({_quoted(args)})")
        return source(*args)

    def config_call(*args: Any, **kwargs: Any) -> str:
        if args:
            raise ProjectError(f"{where}: config() takes keyword arguments only, not ({_quoted(args)})")
        return config(**kwargs)

    try:
        return _ENV.from_string(raw_code).render(ref=ref_call, source=source_call, config=config_call)
    except jinja2.TemplateError as exc:
        lineno = getattr(exc, "lineno", None) or _template_line(exc)
        line = f" (line {lineno})" if lineno else ""
        raise ProjectError(f"{where} does not compile{line}: {exc.message or exc}") from None
    except KilnRuntimeError:
        raise
    except Exception as exc:
        # Any error of the template's own expressions (1/0, a bad attribute, a failing call).
        line = _template_line(exc)
        words = str(exc) or type(exc).__name__
        raise ProjectError(f"{where} does not compile{f' (line {line})' if line else ''}: {words}") from None


def _template_line(exc: BaseException) -> int | None:
    """The template line an error was raised on, from the frames Jinja2 gives the template."""
    import traceback

    lines = [frame.lineno for frame in traceback.extract_tb(exc.__traceback__) if frame.filename == "<template>"]
    return lines[-1] if lines else None


@dataclass
class _YamlEntries:
    """The sources and model configs of the project's YAML files, each with the file it is in."""

    sources: list[tuple[Mapping[str, Any], str]] = field(default_factory=list)
    model_configs: dict[str, Mapping[str, Any]] = field(default_factory=dict)
    model_files: dict[str, str] = field(default_factory=dict)


def _check_keys(entry: Mapping[str, Any], known: tuple[str, ...], where: str, what: str = "") -> None:
    """Refuse a key outside `known`: a mistyped key must not fall back on a default silently."""
    unknown = [str(key) for key in entry if key not in known]
    if unknown:
        raise ProjectError(f"{where}: unknown key '{unknown[0]}'{what} (known keys: {', '.join(known)})")


def _check_source_values(entry: Mapping[str, Any], where: str, name: str) -> None:
    """Refuse a `connection:` written without a value, which would read the group on the model's
    target, and a schema that is not text."""
    for holder, label in ((entry, "connection"), (entry.get("meta"), "meta connection"),
                          (entry.get("config"), "config connection")):
        if isinstance(holder, Mapping) and "connection" in holder and not holder["connection"]:
            raise ProjectError(f"{where}: the {label} of source '{name}' is empty; name an output of"
                               " profiles.yml or remove the key")
    named = {label: holder["connection"] for holder, label in (
        (entry, "connection"), (entry.get("meta"), "meta connection"), (entry.get("config"), "config connection"))
        if isinstance(holder, Mapping) and holder.get("connection")}
    if len(set(map(repr, named.values()))) > 1:
        both = " and ".join(f"{label} '{value}'" for label, value in named.items())
        raise ProjectError(f"{where}: source '{name}' has {both}; keep one")
    tables = entry.get("tables") if isinstance(entry.get("tables"), list) else []
    for holder in (entry, *(table for table in tables if isinstance(table, Mapping))):
        schema = holder.get("schema")
        if schema is not None and not (isinstance(schema, str) and schema):
            raise ProjectError(f"{where}: the schema of source '{name}' must be a schema name as text, not {schema!r}")
        identifier = holder.get("identifier")
        if identifier is not None and not (isinstance(identifier, str) and identifier):
            raise ProjectError(f"{where}: the identifier of table '{holder.get('name')}' of source '{name}' must be"
                               f" a table name as text, not {identifier!r}")


def _yaml_entries(project: Project) -> _YamlEntries:
    found = _YamlEntries()
    groups: dict[str, str] = {}
    for path in _files(project.root, project.model_paths, (".yml", ".yaml")):
        content = _read_yaml(path) or {}
        if not isinstance(content, Mapping):
            raise ProjectError(f"{path} must hold a mapping")
        where = os.path.relpath(path, project.root)
        _check_keys(content, YAML_FILE_KEYS, where)
        for entry in _list(content.get("sources"), f"{where}: 'sources'"):
            if not isinstance(entry, Mapping) or not entry.get("name"):
                raise ProjectError(f"{path}: every source needs a name")
            name = str(entry["name"])
            _check_keys(entry, SOURCE_KEYS, where, f" in source '{name}'")
            config = entry.get("config")
            if config is not None:
                if not isinstance(config, Mapping):
                    raise ProjectError(f"{where}: the config of source '{name}' must be a mapping")
                _check_keys(config, SOURCE_CONFIG_KEYS, where, f" in the config of source '{name}'")
            _check_source_values(entry, where, name)
            if name in groups:
                raise ProjectError(f"{where}: source '{name}' is declared twice ({groups[name]} and {where})")
            groups[name] = where
            _list(entry.get("tables"), f"{where}: the tables of source '{name}'")
            found.sources.append((entry, where))
        for entry in _list(content.get("models"), f"{where}: 'models'"):
            if not isinstance(entry, Mapping) or not entry.get("name"):
                raise ProjectError(f"{path}: every model entry needs a name")
            name = str(entry["name"])
            _check_keys(entry, MODEL_ENTRY_KEYS, where, f" in model '{name}'")
            config = entry.get("config") or {}
            if not isinstance(config, Mapping):
                raise ProjectError(f"{where}: the config of model '{name}' must be a mapping")
            _check_keys(config, MODEL_CONFIG_KEYS, where, f" in the config of model '{name}'")
            check_model_config(config, where, name)
            if name in found.model_files:
                raise ProjectError(f"{where}: model '{name}' has two entries ({found.model_files[name]} and {where})")
            found.model_configs[name] = config
            found.model_files[name] = where
    return found


def _source_definitions(project: Project, entries: list[tuple[Mapping[str, Any], str]]) -> list[SourceDefinition]:
    definitions = []
    for entry, where in entries:
        names: set[str] = set()
        for table in entry.get("tables") or []:
            if isinstance(table, str):
                table = {"name": table}
            if not isinstance(table, Mapping) or not table.get("name"):
                raise ProjectError(f"{where}: source '{entry['name']}': every table needs a name")
            _check_keys(table, SOURCE_TABLE_KEYS, where, f" in table '{table['name']}' of source '{entry['name']}'")
            if str(table["name"]) in names:
                raise ProjectError(f"{where}: source '{entry['name']}' lists table '{table['name']}' twice")
            names.add(str(table["name"]))
            definitions.append(SourceDefinition(
                source_name=str(entry["name"]),
                name=str(table["name"]),
                package_name=project.name,
                schema=table.get("schema", entry.get("schema")),
                identifier=table.get("identifier"),
                original_file_path=where,
            ))
    return definitions


@dataclass
class _Recorder:
    """What one model's `ref()`, `source()` and `config()` calls name, as parsing renders it."""

    where: str
    project: str
    models: Mapping[str, Any]
    seeds: Mapping[str, SeedNode]
    by_source: Mapping[tuple[str, str], str]
    depends: list[str] = field(default_factory=list)
    inline: dict[str, Any] = field(default_factory=dict)

    def ref(self, target: str) -> str:
        if target in self.models:
            self.depends.append(f"model.{self.project}.{target}")
        elif target in self.seeds:
            self.depends.append(self.seeds[target].unique_id)
        else:
            raise ProjectError(f"{self.where}: ref('{target}') names no model or seed")
        return target

    def source(self, source_name: str, table_name: str) -> str:
        uid = self.by_source.get((source_name, table_name))
        if uid is None:
            raise ProjectError(f"{self.where}: source('{source_name}', '{table_name}') is not declared")
        self.depends.append(uid)
        return table_name

    def config(self, **values: Any) -> str:
        self.inline.update(values)
        return ""


def _by_name(project: Project, folders: list[str], suffix: str, kind: str, taken: Mapping[str, str]) -> dict[str, str]:
    """The project's files of one kind by node name (relative paths); a name used twice is an error."""
    found: dict[str, str] = {}
    for path in _files(project.root, folders, (suffix,)):
        name = os.path.splitext(os.path.basename(path))[0]
        where = os.path.relpath(path, project.root)
        if name in found:
            raise ProjectError(f"Two {kind}s are named '{name}': {found[name]} and {where}")
        if name in taken:
            raise ProjectError(f"A model and a {kind} are both named '{name}': {taken[name]} and {where}")
        found[name] = where
    return found


def load_manifest(project: Project, default_schema: str = "") -> Manifest:
    """Load the project's sources, models and seeds; models and seeds get `default_schema`."""
    entries = _yaml_entries(project)
    manifest = Manifest()
    manifest.add(*_source_definitions(project, entries.sources))
    by_source = {(s.source_name, s.name): uid for uid, s in manifest.sources.items()}

    model_files = _by_name(project, project.model_paths, ".sql", "model", {})
    seed_files = _by_name(project, project.seed_paths, ".csv", "seed", model_files)
    for name, where in entries.model_files.items():
        if name not in model_files:
            raise ProjectError(f"{where}: model '{name}' has no file {name}.sql under the model paths")
    models = {name: _read_text(os.path.join(project.root, where)) for name, where in model_files.items()}
    seeds = {
        name: SeedNode(
            name=name, package_name=project.name, schema=default_schema,
            original_file_path=where, root_path=project.root,
        )
        for name, where in seed_files.items()
    }

    for name, raw_code in models.items():
        where = model_files[name]
        recorder = _Recorder(where, project.name, models, seeds, by_source)
        render_model(raw_code, recorder.ref, recorder.source, recorder.config, where, package=project.name)
        _check_keys(recorder.inline, MODEL_CONFIG_KEYS, where, " in config()")
        check_model_config(recorder.inline, where, name)
        values = {**entries.model_configs.get(name, {}), **recorder.inline}
        manifest.add(ModelNode(
            name=name, package_name=project.name, schema=str(values.get("schema") or default_schema),
            config=_node_config(values, where, name),
            depends_on=DependsOn(nodes=list(dict.fromkeys(recorder.depends))),
            original_file_path=where, root_path=project.root, raw_code=raw_code,
        ))
    manifest.add(*seeds.values())
    return manifest
