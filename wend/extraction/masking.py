"""Credentials out of every text a tool or a driver writes: the passwords, tokens, keys and URL
user-info of the configs in play become ***."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any
from urllib.parse import parse_qsl, quote, quote_plus, unquote, unquote_plus, urlsplit

from wend.patterns import lazy

MASK = "***"
_URL_USERINFO = lazy(r"([A-Za-z][A-Za-z0-9+.-]*://)[^\s/?#@]+@")
# Config keys and URL parameters whose values are credentials: passwords, tokens, keys.
_SECRET_WORDS = ("pass", "token", "secret", "key")


def _is_secret_name(name: Any) -> bool:
    return isinstance(name, str) and any(word in name.lower() for word in _SECRET_WORDS)


def _spellings(secret: str) -> set[str]:
    """A credential as written raw, form-encoded, percent-encoded, and as Go writes user-info."""
    return {
        secret,
        quote(secret, safe=""),
        quote_plus(secret, safe=""),
        quote(secret, safe="$&+,;="),
    }


def _url_secrets(url: str) -> set[str]:
    found: set[str] = set()
    try:
        parts = urlsplit(url)
        password = parts.password
    except ValueError:
        return found
    if password:
        found |= {password, unquote(password), unquote_plus(password)}
    for name, value in parse_qsl(parts.query, keep_blank_values=False):
        if _is_secret_name(name) and value:
            found.add(value)
    return found


def secrets_of(*endpoints: Mapping[str, Any] | str | None) -> set[str]:
    """Every password, token and key of the given output configs and connection URLs."""
    raw: set[str] = set()
    for endpoint in endpoints:
        if isinstance(endpoint, str):
            raw |= _url_secrets(endpoint)
        elif isinstance(endpoint, Mapping):
            for name, value in endpoint.items():
                if _is_secret_name(name) and value not in (None, "", False):
                    raw.add(str(value))
    found: set[str] = set()
    for secret in raw:
        found |= _spellings(secret)
    return {secret for secret in found if secret}


def mask_secrets(text: str, secrets: Iterable[str]) -> str:
    """The text with every given credential and every URL user-info replaced by ***."""
    for secret in sorted(set(secrets), key=len, reverse=True):
        if secret:
            text = text.replace(secret, MASK)
    return _URL_USERINFO.sub(rf"\g<1>{MASK}@", text)
