"""The user's profiles.yml: where it lives, its raw mapping, and the outputs of all its profiles."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

PROFILES_FILE = "profiles.yml"


def default_profiles_dir() -> str:
    """The directory to read profiles.yml from when no option names one."""
    from_env = os.environ.get("KILN_PROFILES_DIR")
    if from_env and os.path.exists(os.path.join(from_env, PROFILES_FILE)):
        return from_env
    cwd = os.getcwd()
    if os.path.exists(os.path.join(cwd, PROFILES_FILE)):
        return cwd
    home_wend = Path.home() / ".wend"
    if (home_wend / PROFILES_FILE).exists():
        return str(home_wend)
    return str(Path.home() / ".kiln")


def read_profiles_yml(profiles_dir: str) -> dict[str, Any]:
    """The whole of profiles.yml in `profiles_dir`, exactly as written (nothing rendered)."""
    import yaml

    path = os.path.join(profiles_dir, PROFILES_FILE)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"profiles.yml not found at {path}")
    with open(path) as handle:
        # Read from a file, the YAML reader's marks quote no source lines.
        loader = yaml.SafeLoader(handle)
        try:
            # Reading, decoding and parsing: their errors pass as they are.
            node = loader.get_single_node()
            try:
                data = loader.construct_document(node) if node is not None else None
            except yaml.YAMLError:
                raise
            except Exception:
                # A type tag (!!int, !!float, ...) that fails to convert quotes the value it was given.
                raise ValueError(f"profiles.yml at {path} holds a value its type tag cannot convert") from None
        finally:
            loader.dispose()
    if not data:
        raise ValueError(f"profiles.yml at {path} is empty")
    if not isinstance(data, Mapping):
        raise TypeError(f"profiles.yml at {path} must hold a mapping of profiles, not {type(data).__name__}")
    return data


def extract_outputs(raw_profiles: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Every output of every profile, each name once (the first profile wins), tagged with its origin."""
    listed: dict[str, dict[str, Any]] = {}
    for profile_name, profile in raw_profiles.items():
        if profile_name.startswith("config") or not isinstance(profile, Mapping):
            continue
        outputs = profile.get("outputs", {})
        if not isinstance(outputs, Mapping):
            continue
        for output_name, settings in outputs.items():
            if not isinstance(settings, Mapping) or output_name in listed:
                continue
            config = dict(settings)
            config["_name"] = output_name
            config["_profile"] = profile_name
            listed[output_name] = config
    return list(listed.values())


def get_adapter_types(outputs: list[Mapping[str, Any]]) -> set[Any]:
    """The adapter types in use among `outputs`."""
    return {output["type"] for output in outputs if "type" in output}


def get_database_outputs(outputs: list[Mapping[str, Any]]) -> list[Mapping[str, Any]]:
    """The outputs that are databases: neither buckets nor the local file system."""
    bucket_types = ("s3", "gcs", "azure", "local")
    return [output for output in outputs if output.get("type") not in bucket_types]


def get_bucket_outputs(outputs: list[Mapping[str, Any]]) -> list[Mapping[str, Any]]:
    """The outputs that are buckets of an object store."""
    bucket_types = ("s3", "gcs", "azure")
    return [output for output in outputs if output.get("type") in bucket_types]
