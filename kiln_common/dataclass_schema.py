"""Stands in for the kiln framework's record machinery, kept to what the system uses.

Records are dataclasses on `kilnClassMixin`; mashumaro gives them `to_dict`
(with `omit_none` and a serialisation `context` handed to `__post_serialize__`),
`from_dict`, which rebuilds nested records, and the base of `validate`.
"""

from __future__ import annotations

import dataclasses
import types
import typing
from collections.abc import Mapping
from enum import StrEnum
from functools import cache
from typing import Any, Dict, FrozenSet

from mashumaro import DataClassDictMixin
from mashumaro.config import ADD_SERIALIZATION_CONTEXT, TO_DICT_ADD_OMIT_NONE_FLAG
from mashumaro.config import BaseConfig as _SerialisationConfig
from mashumaro.exceptions import (
    ExtraKeysError,
    InvalidFieldValue,
    MissingDiscriminatorError,
    MissingField,
    SuitableVariantNotFoundError,
)

__all__ = ["StrEnum", "ValidationError", "kilnClassMixin"]

# What mashumaro raises for a mapping that does not fit the record.
_UNFIT_DATA_ERRORS = (
    ExtraKeysError,
    InvalidFieldValue,
    MissingDiscriminatorError,
    MissingField,
    SuitableVariantNotFoundError,
)


class ValidationError(Exception):
    """A record's settings, or a serialised record, that the record does not accept."""


class kilnClassMixin(DataClassDictMixin):
    """Base of the framework's records: serialising, reading and validating."""

    class Config(_SerialisationConfig):
        code_generation_options = [TO_DICT_ADD_OMIT_NONE_FLAG, ADD_SERIALIZATION_CONTEXT]

    @classmethod
    def __pre_deserialize__(cls, d: Dict[Any, Any]) -> Dict[Any, Any]:
        # A null under a field whose type admits no none counts as absent, so the
        # field takes its default (or is reported missing) instead of the text "None".
        not_nullable = _fields_without_none(cls)
        if any(d.get(name, ...) is None for name in not_nullable):
            return {key: value for key, value in d.items() if not (value is None and key in not_nullable)}
        return d

    @classmethod
    def validate(cls, data: Any) -> None:
        """Raise `ValidationError` when `data` is not a serialised record of this class."""
        if not isinstance(data, Mapping):
            raise ValidationError(f"{cls.__name__} expects a mapping, got {type(data).__name__}")
        try:
            cls.from_dict(data)
        except _UNFIT_DATA_ERRORS as err:
            raise ValidationError(str(err)) from err


@cache
def _fields_without_none(cls: type) -> FrozenSet[str]:
    hints = typing.get_type_hints(cls)
    return frozenset(
        f.name for f in dataclasses.fields(cls) if not _admits_none(hints.get(f.name, Any))
    )


def _admits_none(hint: Any) -> bool:
    if hint is Any or hint is None or hint is type(None):
        return True
    if typing.get_origin(hint) in (typing.Union, types.UnionType):
        return any(_admits_none(arg) for arg in typing.get_args(hint))
    return False
