"""The Sling executable's process: run on a replication in a process group of its own that ends
with the run, however the run ends, even killed, with its output collected; and the replication
that Sling reads, which holds connection URLs with credentials, in memory only."""

from __future__ import annotations

import contextlib
import functools
import json
import logging
import os
import selectors
import signal
import subprocess
import time
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from wend.connections import CONNECT_TIMEOUT
from wend.extraction import run_files, sessions
from wend.extraction.sling_errors import ENDED_BY_SIGNAL, STALLED_HEADING, driver_error, ending_signal
from wend.extraction.sling_links import LinkWatch, link_servers

logger = logging.getLogger(__name__)

# Seconds a Sling process group gets to end after SIGTERM before it is killed.
_END_GRACE = 2.0
_READ_WAIT = 0.2
# Settings that speed Sling up and leave the data as it is: no bandwidth count for its progress
# line, fewer garbage collections, no search of every process for a D-Bus daemon at start (the
# setting its Snowflake driver asks for where no session bus is set); and the start-up bound of
# its PostgreSQL connections, as of wend's own. A user's own settings win.
SLING_TUNING = {
    "SLING_PROCESS_BW": "false", "GOGC": "400", "DBUS_SESSION_BUS_ADDRESS": "/dev/null",
    "PGCONNECT_TIMEOUT": str(CONNECT_TIMEOUT),
}
DEAD_LINK_HEADING = "Connection error"
# Seconds of silence after a reported driver error before Sling's servers are asked whether they
# wait on it, and between two such questions.
_STALL_AFTER_ERROR = 10.0
_ABSENT = object()
# The leader of each Sling process group, a POSIX shell that runs Sling ("$@") beside a watcher.
# Its standard input is the read end of a pipe whose write end only this process holds: the
# watcher's read ends at end-of-file once this process has ended, however it ended, and kills
# the whole group, Sling and the programs it started (sqlite3, duckdb). Its exit code is Sling's.
# `{fd}` is a descriptor number of 3 to 9 that Sling is not handed. The ended watcher is reaped
# here, so that after a normal run the group is gone with its leader.
GUARD_SCRIPT = """exec {fd}<&0 </dev/null
{{ read -r _ <&{fd}; kill -s KILL 0; }} &
watcher=$!
"$@" {fd}<&- &
wait $!
status=$?
kill $watcher 2>/dev/null
wait $watcher 2>/dev/null
exit $status
"""
GUARD_SHELL = "/bin/sh"


class SlingSignalled(Exception):
    """A Sling run that a signal ended, from outside this run; its text is Sling's output."""

    def __init__(self, text: str, signal_name: str):
        super().__init__(text)
        self.signal_name = signal_name

    @property
    def line(self) -> str:
        return ENDED_BY_SIGNAL.format(name=self.signal_name)


def group_running(pgid: int) -> bool:
    """Whether a process of the group still runs; ended ones waiting to be reaped do not count."""
    try:
        os.killpg(pgid, 0)
    except (ProcessLookupError, PermissionError):
        return False
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(os.path.join(entry.path, "stat"), "rb") as handle:
                fields = handle.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in (b"Z", b"X"):
            return True
    return False


def end_group(process: subprocess.Popen) -> None:
    """End the process group of a Sling run: Sling and every program it started."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        return
    deadline = time.monotonic() + _END_GRACE
    while time.monotonic() < deadline:
        process.poll()
        if not group_running(process.pid):
            return
        time.sleep(0.02)
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def collect_output(process: subprocess.Popen, watch: LinkWatch | None = None) -> bytes:
    """Everything the Sling process writes, until it has ended and its pipe is closed.

    A program that Sling started and left running keeps the pipe open: once Sling has ended,
    its group is ended too, so that the read cannot wait for ever. Silence alone never ends a
    run (a long query is silent); with a `watch`, a connection of Sling's whose server took
    nothing for its bound does, and so does Sling stalled after a failed statement (a COPY
    cancelled by the server): silent since it reported a driver's error while every server it is
    linked to shows its sessions idle, waiting on Sling. The group is ended and the cause told
    after the output.
    """
    chunks = []
    fd = process.stdout.fileno()
    ended_at = None
    pending = b""
    failure = None
    quiet_since = time.monotonic()
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while True:
            if selector.select(timeout=_READ_WAIT):
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
                quiet_since = time.monotonic()
                *complete, pending = (pending + chunk).split(b"\n")
                for line in complete:
                    reported = driver_error(line.decode("utf-8", errors="replace"))
                    if reported and watch is not None:
                        watch.note_ports()  # the failing statement's link, before Sling ends
                    failure = reported or failure
            elif process.poll() is not None:
                if ended_at is None:
                    ended_at = time.monotonic()
                    end_group(process)
                elif time.monotonic() - ended_at > _END_GRACE:
                    break
                continue
            if watch is not None and (dead := watch.dead_link()) is not None:
                end_group(process)
                chunks.append(f"\n~ {DEAD_LINK_HEADING}\n{dead}\n".encode())
                break
            if watch is not None and failure is not None and time.monotonic() - quiet_since > _STALL_AFTER_ERROR:
                if watch.servers_wait():
                    logger.debug("Sling stalled after a failed statement; ending it")
                    end_group(process)
                    chunks.append(f"\n~ {STALLED_HEADING}\n{failure}\n".encode())
                    break
                quiet_since = time.monotonic()
    return b"".join(chunks)


def guard_script(pass_fds: Sequence[int]) -> str:
    """The guard's script, watching the pipe on a descriptor that is none of those handed on."""
    return GUARD_SCRIPT.format(fd=min(set(range(3, 10)) - set(pass_fds)))


def run_sling(replication_file: str, env: Mapping[str, str], pass_fds: Sequence[int] = ()) -> str:
    """Run the Sling executable on a replication file; its output lines, or an error holding them.

    Sling runs in a process group of its own, ended with the run: nothing it started outlives
    a run that succeeds, fails or is interrupted, and the group's leader (GUARD_SCRIPT) ends it
    when this process has ended, even by SIGKILL. Sling's own temporary files go into a private
    folder of the run.
    """
    from sling import SLING_BIN

    watched, held = os.pipe()
    try:
        with run_files.private_dir("sling") as folder:
            try:
                process = subprocess.Popen(
                    [GUARD_SHELL, "-c", guard_script(pass_fds), "wend-sling", SLING_BIN, "run", "-r", replication_file],
                    stdin=watched, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    env={**SLING_TUNING, **os.environ, **env, "TMPDIR": folder}, start_new_session=True,
                    pass_fds=tuple(pass_fds),
                )
            finally:
                os.close(watched)
            watch = LinkWatch(process.pid, link_servers(replication_file))
            try:
                raw = collect_output(process, watch)
                process.wait()
            except KeyboardInterrupt:  # SIGINT or SIGTERM: Sling's queries end with the run
                sessions.end_sling_sessions(watch)
                raise
            finally:
                end_group(process)
                process.stdout.close()
    finally:
        os.close(held)
    lines = [line.strip() for line in raw.decode("utf-8", errors="replace").split("\n")]
    if lines and not lines[-1]:
        lines.pop()
    if process.returncode != 0:
        # A statement its driver gave up on can run on at the server, holding its locks.
        sessions.end_left_sessions(watch)
        text = "\n".join(lines + ["Sling command failed"])
        # A run this process ended itself says why after the output.
        ended_here = f"~ {DEAD_LINK_HEADING}" in text or f"~ {STALLED_HEADING}" in text
        signalled = None if ended_here else ending_signal(process.returncode, lines)
        if signalled:
            raise SlingSignalled(text, signalled)
        raise Exception(text)
    return "\n".join(lines)


@functools.lru_cache(maxsize=None)
def owned_replication(base: type) -> type:
    """The library's replication, run by `run_sling` once its file is written."""

    class OwnedReplication(base):
        wend_owned = True  # runs on a replication held in memory

        def run(self, return_output: bool = False, env: Mapping[str, str] | None = None, stdin: Any = None):
            if not getattr(self, "file_path", None):
                return super().run(return_output=return_output, env=env, stdin=stdin)
            return run_sling(self.file_path, dict(env or self.env or {}), getattr(self, "wend_fds", ()))

    OwnedReplication.__name__ = OwnedReplication.__qualname__ = base.__name__
    return OwnedReplication


@contextlib.contextmanager
def private_replication_file(replication: Any) -> Iterator[None]:
    """The replication for Sling in an anonymous memory file, which Sling reads as /dev/fd/N and
    which is gone as soon as the run and Sling have ended, however they end (for the library's
    own run, which cannot pass it on, an owner-only file in a private folder of the run).

    Left to itself the library writes the file, URLs and passwords included, into the shared
    temporary directory and keeps it when the run fails. A replication that names a file of its
    own, or one that writes no file, is left as it is.
    """
    if getattr(replication, "file_path", _ABSENT) is not None:
        yield
        return
    from sling import JsonEncoder

    config = {
        "source": replication.source,
        "target": replication.target,
        "defaults": replication.defaults,
        "streams": replication.streams,
        "env": replication.env,
        "hooks": replication.hooks,
    }
    if not getattr(type(replication), "wend_owned", False):
        # The library's own run passes no descriptor on: a file, owner-only in a folder that
        # the next run removes if this one is killed.
        with run_files.private_dir("sling") as folder:
            path = os.path.join(folder, "replication.json")
            try:
                with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as handle:
                    json.dump(config, handle, cls=JsonEncoder, ensure_ascii=False)
                replication.file_path = path
                yield
            finally:
                replication.file_path = None
        return
    held = getattr(replication, "wend_fds", ())  # files of the run's own, handed on as well
    fd = os.memfd_create("wend_replication")
    try:
        # As UTF-8 text: Sling's YAML reader refuses the escaped halves of a character past U+FFFF.
        with open(fd, "w", encoding="utf-8", closefd=False) as handle:
            json.dump(config, handle, cls=JsonEncoder, ensure_ascii=False)
        replication.file_path = f"/dev/fd/{fd}"
        replication.wend_fds = (*held, fd)
        yield
    finally:
        replication.file_path = None
        replication.wend_fds = held
        os.close(fd)
