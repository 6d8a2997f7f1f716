"""Private temporary folders of a run, marked with the run's process so that the folders of a
run that was killed (rows, crucibles, Sling's own files) are removed when the next run starts.

A folder is named `wend_<kind>_<pid>-<start>_<random>` in the temporary directory, `start`
being the process's start time, so that a process id used again does not keep a folder alive.
"""

from __future__ import annotations

import contextlib
import functools
import logging
import os
import shutil
import tempfile
from collections.abc import Iterator

from wend.patterns import lazy

logger = logging.getLogger(__name__)

_MARKED = lazy(r"wend_[a-z]+_([0-9]+)-([0-9]+)_[A-Za-z0-9_]+\Z")


def _start_time(pid: int) -> str | None:
    """The start time of a running process, in clock ticks after boot; none when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            return handle.read().rsplit(b")", 1)[1].split()[19].decode()
    except (OSError, IndexError):
        return None


@functools.lru_cache(maxsize=None)
def _owner_mark() -> str:
    pid = os.getpid()
    return f"{pid}-{_start_time(pid) or 0}"


def make_dir(kind: str) -> str:
    """A new owner-only folder marked with this process; the caller removes it."""
    sweep_once()
    return tempfile.mkdtemp(prefix=f"wend_{kind}_{_owner_mark()}_")


@contextlib.contextmanager
def private_dir(kind: str) -> Iterator[str]:
    """A new owner-only folder marked with this process, removed with its files afterwards."""
    folder = make_dir(kind)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def sweep(directory: str | None = None) -> list[str]:
    """Remove the marked folders of this user whose process has ended; the paths removed."""
    directory = directory or tempfile.gettempdir()
    removed = []
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return removed
    for entry in entries:
        match = _MARKED.match(entry.name)
        if not match:
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat(follow_symlinks=False).st_uid != os.getuid():
                continue
        except OSError:
            continue
        pid, start = match.groups()
        if _start_time(int(pid)) == start:
            continue
        shutil.rmtree(entry.path, ignore_errors=True)
        removed.append(entry.path)
    if removed:
        logger.info("Removed %s temporary folders of runs that did not end", len(removed))
    return removed


@functools.lru_cache(maxsize=None)
def sweep_once() -> None:
    """`sweep` the temporary directory, once per process."""
    sweep()
