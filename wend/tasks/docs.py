"""Stands in for the product's documentation module, kept to what wend's retract command uses:
finding an output's config in profiles.yml and opening a database connection to it."""

from __future__ import annotations

import logging
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from wend.connections import SUPPORTED_TYPES, connect
from wend.extraction.masking import mask_secrets, secrets_of

logger = logging.getLogger(__name__)


def _get_output_config(target_name: str, profiles: Mapping[str, Any]) -> Mapping[str, Any] | None:
    """The output config named `target_name`, from the first profile that has it; none if no profile does."""
    for profile in profiles.values():
        if not isinstance(profile, Mapping):
            continue
        outputs = profile.get("outputs")
        config = outputs.get(target_name) if isinstance(outputs, Mapping) else None
        if isinstance(config, Mapping):
            return config
    return None


@dataclass(frozen=True)
class NoConnection:
    """A false value that says why no connection could be opened."""

    reason: str

    def __bool__(self) -> bool:
        return False


def _get_connection(adapter_type: str, target_config: Mapping[str, Any]) -> Any:
    """A DB-API connection to the output's database, or a false value when none can be opened:
    none for a type without a client, else a `NoConnection` with the failure's line."""
    if adapter_type not in SUPPORTED_TYPES:
        return None
    try:
        return connect(adapter_type, target_config)
    except Exception as exc:
        reason = mask_secrets(str(exc), secrets_of(target_config))
        logger.debug("Could not connect to the %s output: %s", adapter_type, reason)
        return NoConnection(reason)

