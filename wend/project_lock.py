"""The `wend` command's hold on a project: one run at a time writes its targets, cache and record.

A run holds an exclusive `flock` on `.wend/run.lock` for its length and writes its pid and
command into the file, for the message another run shows. The operating system lets go of the
lock when the process ends, however it ends, so a killed run leaves no lock behind.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import logging
import os
from collections.abc import Iterator

logger = logging.getLogger(__name__)

LOCK_DIR = ".wend"
LOCK_FILE = "run.lock"


class ProjectBusy(Exception):
    """Another run holds the project, or the lock file cannot be made; the text says which."""


def _holder(fd: int) -> str:
    """The holder's pid and command as the lock file records them; empty when unreadable."""
    try:
        os.lseek(fd, 0, os.SEEK_SET)
        record = json.loads(os.read(fd, 4096).decode("utf-8"))
        return f" (pid {int(record['pid'])}, '{record['command']}')"
    except (OSError, ValueError, TypeError, KeyError):
        return ""


@contextlib.contextmanager
def holding(project_dir: str, command: str) -> Iterator[None]:
    """Hold the project for the block; `ProjectBusy` when another run holds it."""
    folder = os.path.join(project_dir, LOCK_DIR)
    path = os.path.join(folder, LOCK_FILE)
    try:
        os.makedirs(folder, exist_ok=True)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as exc:
        raise ProjectBusy(f"Cannot lock the project in {folder}: {exc.strerror or exc}") from None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ProjectBusy(
                f"another wend run{_holder(fd)} holds this project; wait for it to end"
            ) from None
        os.ftruncate(fd, 0)
        os.pwrite(fd, json.dumps({"pid": os.getpid(), "command": command}).encode("utf-8"), 0)
        try:
            yield
        finally:
            os.ftruncate(fd, 0)
    finally:
        os.close(fd)
