"""The user's profiles.yml: where it lives, its raw mapping, and the outputs of all its profiles."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

PROFILES_FILE = "profiles.yml"


def searched_dirs() -> list[str]:
    """The directories searched for profiles.yml when neither the option nor KILN_PROFILES_DIR names one."""
    return [os.getcwd(), str(Path.home() / ".wend"), str(Path.home() / ".kiln")]


def default_profiles_dir() -> str:
    """The directory to read profiles.yml from when no option names one.

    KILN_PROFILES_DIR, when set, is the answer whether or not it holds the file: a directory
    named explicitly is never passed over for another one's profiles.yml.
    """
    from_env = os.environ.get("KILN_PROFILES_DIR")
    if from_env:
        return from_env
    *found_in, last = searched_dirs()
    for folder in found_in:
        if os.path.exists(os.path.join(folder, PROFILES_FILE)):
            return folder
    return last


def locate_profiles_dir(option: str | None) -> str:
    """The profiles directory of a command: its option, else KILN_PROFILES_DIR, else the search.

    Raises FileNotFoundError naming the directory given, or every directory searched, when it
    holds no profiles.yml.
    """
    if option:
        named = "--profiles-dir"
    elif os.environ.get("KILN_PROFILES_DIR"):
        option = os.environ["KILN_PROFILES_DIR"]
        named = "KILN_PROFILES_DIR"
    else:
        option = default_profiles_dir()
        if not os.path.isfile(os.path.join(option, PROFILES_FILE)):
            raise FileNotFoundError(
                f"{PROFILES_FILE} not found: looked in {', '.join(searched_dirs())}"
                " (name its directory with --profiles-dir or KILN_PROFILES_DIR)"
            )
        return option
    if not os.path.isfile(os.path.join(option, PROFILES_FILE)):
        raise FileNotFoundError(f"{PROFILES_FILE} not found in the directory that {named} names: {option}")
    return option


def read_profiles_yml(profiles_dir: str) -> dict[str, Any]:
    """The whole of profiles.yml in `profiles_dir`, exactly as written (nothing rendered)."""
    import yaml

    from wend.sync.unique_yaml import UniqueKeyLoader

    path = os.path.join(profiles_dir, PROFILES_FILE)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"profiles.yml not found at {path}")
    with open(path) as handle:
        # Read from a file, the YAML reader's marks quote no source lines.
        loader = UniqueKeyLoader(handle)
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
