"""Sling's error text: the one line that states a failure, with its cause, short and free of row
data; and the driver errors that Sling's warning lines report while it runs."""

from __future__ import annotations

import json
import re
import signal
from collections.abc import Mapping, Sequence

from wend.patterns import lazy

FALLBACK_MESSAGE = "extraction failed"
SLING_SITE_DOMAIN = "slingdata.io"
COLOUR_PATTERN = lazy(r"\x1b\[[0-9;]*m")
# Sling's log lines: a clock time, then the level ("8:01AM INF connecting to source database").
# A warning among them may dump a driver's error record, values included: the cause is under
# the headings of the error text instead.
_LOG_LINE = lazy(r"^\d{1,2}:\d{2}(?:AM|PM)\s+[A-Z]{3}\s")
_PROGRESS_LINE = lazy(r"^\d{1,2}:\d{2}(?:AM|PM)\s+(?:INF|DBG|TRC)\s")
# Warning and error lines of Sling's log, and the driver errors they can carry.
_REPORT_LINE = lazy(r"^\d{1,2}:\d{2}(?:AM|PM)\s+(?:WRN|ERR)\s+(.*)$")
_MYSQL_ERROR = lazy(r"^Error \d+ \(\w+\): ")
_FAILED_SEVERITIES = ("ERROR", "FATAL", "PANIC")
_REPORT_CHARS = 300
STALLED_HEADING = "Sling stopped answering after an error"
# The line a Go program prints when it crashes ("panic: close of closed channel"), followed by
# its goroutines' stacks.
_GO_PANIC = lazy(r"^panic: .*$", re.MULTILINE)
CRASHED = "Sling crashed"
SLING_FAILED_LINE = "Sling command failed"
# The longest message a failed run raises, as the fallback's cut.
MESSAGE_LIMIT = 500
_ELLIPSIS = "..."
_SHORTEST_HEADING = 40
# Sling's advice on a failed PostgreSQL connection, whatever the cause; it holds only where the
# server's answer is about SSL (its own words for that are below).
_SSL_HINT = lazy(r"\s*\(try adding `sslmode=[^`]*` or `sslmode=[^`]*`\)")
_SSL_CAUSES = ("ssl", "pg_hba.conf")
# A statement that an error line quotes ("Error executing: insert into t ... values (...), ..."),
# at the line's start or after a colon; a driver's cause after it, which stays.
_QUOTED_STATEMENT = lazy(
    r"(?:^|(?<=:)\s+)(?P<head>(?:insert\s+(?:ignore\s+)?into|replace\s+into|update|delete\s+from"
    r"|create\s+(?:temporary\s+)?table|merge\s+into|copy)\s+[^\s(]+)",
    re.IGNORECASE,
)
_DRIVER_CAUSE = lazy(
    r"(?:Error \d+ \([0-9A-Z]+\): |pq: |ERROR: |invalid connection|driver: bad connection|(?:read|write|dial) tcp )"
)
# A driver's words for a connection that broke under it, lower-cased: they name no server.
_LOST_CONNECTION = (
    "unexpected eof", "connection reset by peer", "broken pipe", "invalid connection", "bad connection",
    "dataflow error", "server closed the connection", "terminating connection", "connection refused",
)
# Words that tell which engine's driver lost its connection, lower-cased, by URL scheme; and the
# steps of Sling's that only a target runs.
_DRIVER_WORDS = {
    "mysql": ("invalid connection", "connection was killed", "error 2013", "error 2006"),
    "postgres": ("pq: ", "server closed the connection", "terminating connection"),
}
_TARGET_STEPS = ("insertbatch", "insert into", "could not prepare tx", "error executing: copy", "bulk")
# A quoted statement's line longer than this, without a cause after it, is cut after its head.
_STATEMENT_CHARS = 200
# Sling's own words when a signal stops it: its answer to SIGINT, and to SIGTERM (or a second SIGINT).
SLING_SIGNAL_LINES = {"interrupting...": signal.SIGINT, "killing process...": signal.SIGTERM}
# The Go runtime's report of a signal that ends the program ("SIGQUIT: quit").
_GO_SIGNAL = lazy(r"^(SIG[A-Z0-9]+): ", re.MULTILINE)
# The exit status a POSIX shell gives a child that a signal ended: 128 and the signal's number.
_SHELL_SIGNAL_BASE = 128
ENDED_BY_SIGNAL = "Sling was ended by signal {name}"


def ending_signal(status: int, lines: Sequence[str]) -> str | None:
    """The name of the signal that ended a Sling run, from its shell's exit status (negative: the
    shell itself was ended), the Go runtime's report or Sling's own words; none when no signal did."""
    number = -status if status < 0 else status - _SHELL_SIGNAL_BASE if status > _SHELL_SIGNAL_BASE else None
    if number is not None:
        try:
            return signal.Signals(number).name
        except ValueError:
            return f"{number}"
    reported = _GO_SIGNAL.search(COLOUR_PATTERN.sub("", "\n".join(lines)))
    if reported and reported.group(1) in signal.Signals.__members__:
        return reported.group(1)
    for line in lines:
        taken = SLING_SIGNAL_LINES.get(COLOUR_PATTERN.sub("", line).strip())
        if taken is not None:
            return taken.name
    return None


def driver_error(line: str) -> str | None:
    """The message of a driver error that a warning or error line of Sling's reports, if any.

    Sling logs a failed statement's record on such a line ("WRN {"Severity":"ERROR",...}"); the
    record's message is kept, not its other fields, which can quote row data.
    """
    match = _REPORT_LINE.match(COLOUR_PATTERN.sub("", line).strip())
    if not match:
        return None
    text = match.group(1).strip()
    try:
        record = json.loads(text)
    except ValueError:
        return text[:_REPORT_CHARS] if _MYSQL_ERROR.match(text) else None
    if isinstance(record, dict) and record.get("Severity") in _FAILED_SEVERITIES:
        return str(record.get("Message") or record["Severity"])[:_REPORT_CHARS]
    return None


def clean_sling_error(error_msg: str) -> str:
    """The one line of Sling's error text that states the error, with the cause under it.

    Sling heads each failure with a "~ " line ("~ SQL Error", "~ could not connect to
    database") and prints the driver's cause on the lines below: a chosen heading gets them,
    and when no line names an error, the first heading with a cause is the message. Sling's
    sslmode advice goes where the cause is not about SSL (a refused login, say).
    """
    message = _chosen_line(error_msg)
    without_hint = _SSL_HINT.sub("", message)
    if without_hint != message and not any(cause in without_hint.lower() for cause in _SSL_CAUSES):
        return without_hint
    return message


def go_panic(error_msg: str) -> str | None:
    """The panic line of a Sling run that crashed, if it did."""
    found = _GO_PANIC.search(COLOUR_PATTERN.sub("", error_msg).replace("\r", ""))
    return found.group(0).strip() if found else None


def _chosen_line(error_msg: str) -> str:
    panic = go_panic(error_msg)
    if panic:  # the stacks under it name files and functions, never the cause
        return f"{CRASHED}: {panic}"
    lines = [piece.strip() for piece in COLOUR_PATTERN.sub("", error_msg).split("\n")]
    for index, line in enumerate(lines):
        if not line or "Sling CLI" in line or SLING_SITE_DOMAIN in line or "config file for" in line:
            continue
        if _LOG_LINE.match(line):
            continue
        lowered = line.lower()
        if "fatal:" in lowered or "error" in lowered:
            chosen = line.replace("fatal:", "").replace("~ ", "").strip()
            if chosen:
                if line.startswith("~ ") and chosen != FALLBACK_MESSAGE:
                    return _with_cause(chosen, lines[index + 1:])
                return chosen
    for index, line in enumerate(lines):
        if line.startswith("~ ") and SLING_SITE_DOMAIN not in line:
            cause = _cause(lines[index + 1:])
            if cause:
                return _joined(line[2:].strip(), cause)
    return FALLBACK_MESSAGE


def _cause(lines: list[str]) -> str:
    """The lines under a "~ " heading of Sling's error, up to the next heading or blank line;
    headings nested right under it ("~ error parsing records" over "~ could not COPY ...") lead
    to the driver's words below them."""
    cause = []
    for line in lines:
        if not cause and line.startswith("~ "):
            continue
        if not line or line.startswith(("~ ", "---")) or line == SLING_FAILED_LINE:
            break
        cause.append(line)
    return " ".join(cause)


def _with_cause(heading: str, lines: list[str]) -> str:
    return _joined(heading, _cause(lines))


def _joined(heading: str, cause: str) -> str:
    """Heading and cause within the message's length; a long heading (Sling quotes whole
    statements in some) gives way to the cause."""
    if not cause:
        return _shortened(heading, MESSAGE_LIMIT)
    cause = _shortened(cause, MESSAGE_LIMIT - len(_ELLIPSIS) - 2 - _SHORTEST_HEADING)
    return f"{_shortened(heading, MESSAGE_LIMIT - len(cause) - 2)}: {cause}"


def _shortened(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: limit - len(_ELLIPSIS)] + _ELLIPSIS


def lost_connection(message: str) -> bool:
    """Whether a failure's message says only that a connection broke."""
    lowered = message.lower()
    return any(words in lowered for words in _LOST_CONNECTION)


def naming_servers(
    message: str,
    servers: list[tuple[str, str]],
    down: list[tuple[str, str]],
    schemes: Mapping[str, str] | None = None,
) -> str:
    """A lost connection's message with the servers named: (side, "host:port") pairs of the run's
    links, and of those the ones that refuse connections now; `schemes` gives each side's URL
    scheme, by which the driver's words can tell whose connection broke. Where nothing tells,
    the servers are named as either."""
    if not servers or any(address in message for _, address in servers):
        return message
    if len(down) == 1:
        side, address = down[0]
        return f"{message} (the {side} server at {address} is not answering)"
    lost = lost_side(message, schemes or {})
    named = [server for server in servers if server[0] == lost] if lost else servers
    if len(named) == 1:
        side, address = named[0]
        return f"{message} (the connection to the {side} server at {address} was lost)"
    listed = " or the ".join(f"{side} server at {address}" for side, address in servers)
    return f"{message} (a connection to the {listed} was lost)"


def lost_side(message: str, schemes: Mapping[str, str]) -> str | None:
    """The side ("source", "target") whose connection a lost connection's message is about, when
    Sling's step or the driver's words tell it."""
    lowered = message.lower()
    if any(step in lowered for step in _TARGET_STEPS):
        return "target"
    sides = {
        side for side, scheme in schemes.items()
        if any(words in lowered for words in _DRIVER_WORDS.get(scheme, ()))
    }
    return sides.pop() if len(sides) == 1 else None


def cut_statements(text: str) -> str:
    """The text with the statements it quotes cut down to their heads ("insert into t"): a
    statement can run over lines and kilobytes of row data. The driver's cause after one stays.

    A statement runs from its head to the driver's cause, a heading, or a blank line.
    """
    lines = text.split("\n")
    kept = []
    index = 0
    while index < len(lines):
        line = lines[index]
        match = _QUOTED_STATEMENT.search(line)
        index += 1
        if not match:
            kept.append(line)
            continue
        body = [line[match.end("head"):]]
        while index < len(lines) and not _ends_statement(lines[index]):
            body.append(lines[index])
            index += 1
        head = line[: match.start("head")] + match.group("head").rstrip(":")
        joined = "\n".join(body)
        causes = list(_DRIVER_CAUSE.finditer(joined))
        if causes:
            kept.append(f"{head}: {joined[causes[-1].start():]}")
        elif index < len(lines) and _DRIVER_CAUSE.match(lines[index]):
            kept.append(head)  # the cause is the next line
        elif len(body) > 1 or len(line) > _STATEMENT_CHARS:
            kept.append(f"{head} {_ELLIPSIS}")
        else:
            kept.append(line)
    return "\n".join(kept)


def _ends_statement(line: str) -> bool:
    return (not line.strip() or line.startswith(("~ ", "---")) or line == SLING_FAILED_LINE
            or bool(_LOG_LINE.match(line)) or bool(_DRIVER_CAUSE.match(line)))


def without_progress(text: str) -> str:
    """Sling's error text without its banner and progress lines, which hold no cause."""
    kept = [line for line in text.split("\n") if not _PROGRESS_LINE.match(line) and line.strip()]
    return "\n".join(kept) if kept else text
