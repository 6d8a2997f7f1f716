"""Literals that a source engine reads as the same value of a column's family as DuckDB does, and
the values they are written as in a condition sent to the source (see `proven`)."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from datetime import date, datetime, timedelta, timezone

from sqlglot import exp

logger = logging.getLogger(__name__)

_INT64 = 2**63
# Decimal digits that every engine here turns into the nearest double alike (a whole number and a
# power of ten, each exact as a double, divided once).
FLOAT_DIGITS = 15
_SMALLEST_NORMAL = 2.2250738585072014e-308
# DuckDB reads a literal without a zone in its own TimeZone setting, which the crucible leaves to
# the machine; no zone lies a day or more from UTC.
ZONE_REACH = timedelta(days=1)
_FIRST_MOMENT = datetime(1, 1, 1, tzinfo=timezone.utc)
_LAST_MOMENT = datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)
_MAX_CODE_POINT = 0x10FFFF
_SURROGATES = range(0xD800, 0xE000)


def digits(node: exp.Expression) -> str | None:
    """The text of a plain decimal number literal, with its sign ('-12.50'); None for any other."""
    sign = ""
    if isinstance(node, exp.Neg):
        sign, node = "-", node.this
    if not isinstance(node, exp.Literal) or node.is_string:
        return None
    text = node.this
    whole, _, fraction = text.partition(".")
    if not whole or not (whole.isascii() and whole.isdigit()) or (fraction and not (fraction.isascii()
                                                                                   and fraction.isdigit())):
        return None
    if "." in text and not fraction:
        return None
    return sign + text


def integer(node: exp.Expression, scale: int = 0, precision: int = 0) -> bool:
    text = digits(node)
    return text is not None and "." not in text and -_INT64 <= int(text) < _INT64


def decimal(node: exp.Expression, scale: int = 0, precision: int = 0) -> bool:
    """A number that a DECIMAL(precision, scale) holds exactly: compared exactly everywhere."""
    text = digits(node)
    if text is None:
        return False
    whole, _, fraction = text.lstrip("-").partition(".")
    return len(whole.lstrip("0")) <= precision - scale and len(fraction) <= scale


def double(node: exp.Expression, scale: int = 0, precision: int = 0) -> bool:
    """A number of at most 15 digits, optionally with an exponent, whose double is normal and
    finite: each engine rounds it to the same double."""
    sign_free = node.this if isinstance(node, exp.Neg) else node
    if not isinstance(sign_free, exp.Literal) or sign_free.is_string:
        return False
    mantissa, marker, exponent = sign_free.this.lower().partition("e")
    if marker and not (exponent.lstrip("+-").isascii() and exponent.lstrip("+-").isdigit()
                       and len(exponent.lstrip("+-")) <= 3):
        return False
    if digits(exp.Literal(this=mantissa, is_string=False)) is None:
        return False
    if len(mantissa.replace(".", "")) > FLOAT_DIGITS:
        return False
    value = abs(float(sign_free.this))
    return value == 0 or _SMALLEST_NORMAL <= value <= 1e300


def text_of(node: exp.Expression | None) -> str | None:
    if isinstance(node, exp.Literal) and node.is_string:
        return node.this
    return None


def plain_text(node: exp.Expression, scale: int = 0, precision: int = 0) -> bool:
    # A backslash is an escape in some engines' literals and patterns, depending on their settings.
    text = text_of(node)
    return text is not None and "\\" not in text and "\x00" not in text


def _date_text(text: str) -> bool:
    if len(text) != 10 or text[4] != "-" or text[7] != "-" or not text.replace("-", "").isascii():
        return False
    try:
        return date.fromisoformat(text).year >= 1
    except ValueError:
        return False


def day(node: exp.Expression, scale: int = 0, precision: int = 0) -> bool:
    text = text_of(node)
    return text is not None and _date_text(text)


def _clock(text: str, scale: int) -> bool:
    """'HH:MM:SS' with at most `scale` digits of a second's fraction."""
    clock, point, fraction = text.partition(".")
    if len(clock) != 8 or clock[2] != ":" or clock[5] != ":":
        return False
    if point and not (0 < len(fraction) <= scale and fraction.isascii() and fraction.isdigit()):
        return False
    return clock.replace(":", "").isascii() and clock.replace(":", "").isdigit()


def moment(node: exp.Expression, scale: int = 0, precision: int = 0) -> bool:
    """'YYYY-MM-DD', or 'YYYY-MM-DD HH:MM:SS' with at most as many digits of a second's fraction
    as the column keeps."""
    text = text_of(node)
    if text is None or not _date_text(text[:10]):
        return False
    if len(text) == 10:
        return True
    if text[10] != " " or not _clock(text[11:], scale):
        return False
    try:
        datetime.fromisoformat(text)
    except ValueError:
        return False
    return True


@dataclass(frozen=True)
class Instant:
    """A literal compared with a column of instants: the instant it names, or, without a zone, the
    instants it may name in any zone."""

    earliest: datetime
    latest: datetime

    @property
    def exact(self) -> bool:
        return self.earliest == self.latest


def instant(node: exp.Expression | None) -> Instant | None:
    """A moment literal with an optional UTC offset ('+05', '-03:30'); None for any other."""
    text = text_of(node)
    if text is None or not _date_text(text[:10]):
        return None
    zone = ""
    if len(text) > 19 and text[-3] in "+-" and text[-2:].isdigit():
        text, zone = text[:-3], text[-3:] + ":00"
    elif len(text) > 19 and text[-6] in "+-" and text[-5:-3].isdigit() and text[-3] == ":" and text[-2:].isdigit():
        text, zone = text[:-6], text[-6:]
    if not moment(exp.Literal.string(text), scale=6):
        return None
    try:
        value = datetime.fromisoformat(text + zone)
    except ValueError:
        return None
    if value.tzinfo is not None:
        try:
            value = value.astimezone(timezone.utc)
        except OverflowError:  # its instant falls outside year 1 to 9999
            return None
        return Instant(value, value) if _FIRST_MOMENT <= value <= _LAST_MOMENT else None
    value = value.replace(tzinfo=timezone.utc)
    if value < _FIRST_MOMENT + ZONE_REACH or value > _LAST_MOMENT - ZONE_REACH:
        return None
    return Instant(value - ZONE_REACH, value + ZONE_REACH)


def instant_text(value: datetime) -> exp.Literal:
    """An instant as a literal with its UTC offset, which every engine reads as that instant."""
    return exp.Literal.string(value.strftime("%Y-%m-%d %H:%M:%S.%f") + "+00:00")


def day_span(node: exp.Expression | None) -> tuple[str, str] | None:
    """For a moment literal without a zone, its day and the next day as 'YYYY-MM-DD'; None for any
    other, and for the last day."""
    if node is None or not moment(node, scale=6):
        return None
    first = date.fromisoformat((text_of(node) or "")[:10])
    if first == date.max:
        return None
    return first.isoformat(), (first + timedelta(days=1)).isoformat()


def pattern_prefix(pattern: str) -> tuple[str, bool]:
    """The literal text a LIKE pattern begins with, and whether the pattern is that text followed
    by '%' alone (or is that text)."""
    for index, char in enumerate(pattern):
        if char in "%_":
            return pattern[:index], set(pattern[index:]) == {"%"}
    return pattern, True


def successor(prefix: str) -> str | None:
    """The least text above every text that begins with `prefix` in code point order; None when
    no text is."""
    chars = list(prefix)
    while chars:
        code = ord(chars.pop()) + 1
        if code in _SURROGATES:
            code = _SURROGATES.stop
        if code <= _MAX_CODE_POINT:
            return "".join(chars) + chr(code)
    return None
