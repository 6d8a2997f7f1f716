"""Safe YAML loading that refuses a mapping key written twice, which PyYAML would keep the last of."""

from __future__ import annotations

import logging
from typing import Any

import yaml

logger = logging.getLogger(__name__)

_MERGE_TAG = "tag:yaml.org,2002:merge"


class DuplicateKeyError(yaml.constructor.ConstructorError):
    """A mapping holds the same key twice."""

    def __init__(self, key: Any, mark: Any) -> None:
        super().__init__(None, None, f"duplicate key {key!r}", mark)
        self.key = key


class UniqueKeyLoader(yaml.SafeLoader):
    """The safe loader, with every mapping's own keys checked for repeats (a merge `<<` may
    still bring keys that the mapping itself overrides)."""

    def construct_mapping(self, node: yaml.MappingNode, deep: bool = False) -> dict[Any, Any]:
        seen: set[Any] = set()
        for key_node, _ in node.value:
            if key_node.tag == _MERGE_TAG:
                continue
            key = self.construct_object(key_node, deep=True)
            try:
                repeated = key in seen
            except TypeError:  # an unhashable key: the loader's own error follows
                continue
            if repeated:
                raise DuplicateKeyError(key, key_node.start_mark)
            seen.add(key)
        return super().construct_mapping(node, deep)


def duplicate_key_text(error: DuplicateKeyError) -> str:
    """"duplicate key 'name' (line N)"."""
    mark = error.problem_mark
    return f"duplicate key {error.key!r}" + (f" (line {mark.line + 1})" if mark else "")


def yaml_error_text(path: str, error: yaml.YAMLError) -> str:
    """One line for a file the YAML reader cannot parse: "<path>:<line>:<column>: <what it expected>"."""
    mark = getattr(error, "problem_mark", None)
    where = f"{path}:{mark.line + 1}:{mark.column + 1}" if mark is not None else path
    problem = " ".join(str(getattr(error, "problem", None) or "is not valid YAML").split())
    context = " ".join(str(getattr(error, "context", None) or "").split())
    return f"{where}: {problem}" + (f" ({context})" if context else "")
