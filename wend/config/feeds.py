"""Source connections: which output of profiles.yml each source of the project lives on.

The connections are read straight from the project's YAML files under its model
paths, and can be checked against the default target.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Mapping
from typing import Any

import yaml

logger = logging.getLogger(__name__)

SourceConnectionMap = dict[str, str]

_YAML_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
_YAML_SUFFIXES = (".yml", ".yaml")


def _safe_load_file(path: str) -> Any:
    with open(path) as handle:
        return yaml.load(handle, Loader=_YAML_LOADER)


def _may_name_connections(text: str) -> bool:
    # Without these words (or an escape that could spell them) no source
    # connection can come out of the file, so it need not be parsed.
    return "\\" in text or ("sources" in text and "connection" in text)


def load_feeds(project_dir: str) -> SourceConnectionMap:
    """Read every source's connection from the YAML files under the project's model paths."""
    connections: SourceConnectionMap = {}
    project_yml = os.path.join(project_dir, "kiln_project.yml")
    model_paths: Any = ["models"]
    if os.path.isfile(project_yml):
        try:
            project = _safe_load_file(project_yml) or {}
            if isinstance(project, Mapping) and "model-paths" in project:
                model_paths = project["model-paths"]
        except Exception:
            pass
    if isinstance(model_paths, str):
        # a single directory written without list brackets
        model_paths = [model_paths]

    for model_path in model_paths:
        full_path = os.path.join(project_dir, model_path)
        if not os.path.isdir(full_path):
            continue
        # top-down; links to directories below full_path are not descended
        for dirpath, _dirnames, filenames in os.walk(full_path):
            for filename in filenames:
                if filename.endswith(_YAML_SUFFIXES):
                    _extract_connections_from_file(os.path.join(dirpath, filename), connections)

    if connections:
        items = ", ".join(f"{name}={connection}" for name, connection in connections.items())
        logger.info("WEND: Found %d feeds: %s", len(connections), items)
    return connections


def _extract_connections_from_file(filepath: str, connections: SourceConnectionMap) -> None:
    """Add the connections of one YAML file's sources to ``connections``."""
    try:
        with open(filepath) as handle:
            text = handle.read()
        if not _may_name_connections(text):
            return
        content = yaml.load(text, Loader=_YAML_LOADER)
    except Exception:
        return
    if not isinstance(content, Mapping):
        return
    sources = content.get("sources", [])
    if not isinstance(sources, list):
        return
    for source in sources:
        if not isinstance(source, Mapping):
            continue
        source_name = source.get("name")
        if not source_name:
            continue
        connection = source.get("connection")
        if not connection:
            meta = source.get("meta", {})
            if isinstance(meta, Mapping):
                connection = meta.get("connection")
        if not connection:
            config = source.get("config", {})
            if isinstance(config, Mapping):
                connection = config.get("connection")
        if connection:
            connections[source_name] = connection


def get_source_connection(source_name: str, feeds: SourceConnectionMap) -> str | None:
    """The connection of one source, or None."""
    return feeds.get(source_name)


def _find_output(profiles: Mapping[str, Any], output_name: str) -> Any:
    """The output config of the first profile that has ``output_name``; None when none has it."""
    for profile in profiles.values():
        if not isinstance(profile, Mapping):
            continue
        outputs = profile.get("outputs", {})
        if output_name in outputs:
            return outputs[output_name]
    return None


def validate_feeds(feeds: SourceConnectionMap, profiles: Mapping[str, Any], default_target: str) -> list[str]:
    """WEND113 for every source whose connection is the default target's adapter type and host."""
    from wend.config.ledger import get_hostname

    errors: list[str] = []
    default_config = _find_output(profiles, default_target)
    if not default_config:
        return errors
    default_type = default_config.get("type", "")
    default_hostname = get_hostname(default_config)
    if not default_type:
        return errors

    for source_name, connection_name in feeds.items():
        conn_config = _find_output(profiles, connection_name)
        if not conn_config:
            continue
        conn_type = conn_config.get("type", "")
        conn_hostname = get_hostname(conn_config)
        if conn_type == default_type and conn_hostname == default_hostname:
            errors.append(
                f"WEND113: Source '{source_name}' has connection '{connection_name}' which uses the same "
                f"adapter type '{conn_type}' as the default target. Remove the connection: property "
                "— sources on the default adapter type follow --target automatically."
            )
    return errors
