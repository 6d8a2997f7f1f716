"""The Sling executable: find it, read its version, and bootstrap it through the Sling library.

Every outcome is answered with plain values; a missing library or executable, a child that
does not answer in time and a failed bootstrap raise nothing.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys

SLING_NAME = "sling"
VERSION_ARG = "--version"
VERSION_TIMEOUT = 10
BOOTSTRAP_TIMEOUT = 120
BOOTSTRAP_PROGRAM = "from sling import SLING_BIN; print(SLING_BIN)"
BOOTSTRAP_OK = 0


def _run(args: list[str], timeout: float) -> subprocess.CompletedProcess[str]:
    """Run a child in its own process group, killing the whole group when the time-out expires.

    A child that leaves descendants holding its output pipes would otherwise keep the caller
    waiting long after the time-out.
    """
    child = subprocess.Popen(
        args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True,
    )
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except BaseException:
        _kill_group(child)
        raise
    return subprocess.CompletedProcess(args, child.returncode, stdout, stderr)


def _kill_group(child: subprocess.Popen[str]) -> None:
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass
    for stream in (child.stdout, child.stderr):
        if stream is not None:
            stream.close()
    child.wait()


def _find_sling_bin() -> str | None:
    """The Sling executable: the library's own path first, then the search path."""
    try:
        from sling import SLING_BIN

        if isinstance(SLING_BIN, str) and SLING_BIN and os.path.isfile(SLING_BIN):
            return SLING_BIN
    except Exception:
        pass
    return shutil.which(SLING_NAME)


def _get_sling_version(sling_bin: str) -> tuple[bool, str | None]:
    """(available, version) of the executable at `sling_bin`."""
    try:
        done = _run([sling_bin, VERSION_ARG], VERSION_TIMEOUT)
    except (subprocess.TimeoutExpired, OSError):
        return False, None
    output = done.stdout.strip() or done.stderr.strip()
    for token in output.split():
        if token.startswith("v"):
            return True, token.lstrip("v")
        if token[0].isdigit():
            return True, token
    return True, output


def _bootstrap_sling() -> bool:
    """Let the Sling library fetch its executable in a child interpreter; true when it reports a file."""
    try:
        done = _run([sys.executable, "-c", BOOTSTRAP_PROGRAM], BOOTSTRAP_TIMEOUT)
    except (subprocess.TimeoutExpired, OSError):
        return False
    path = done.stdout.strip()
    if done.returncode != BOOTSTRAP_OK or not path:
        return False
    return os.path.isfile(path)


def check_sling() -> tuple[bool, str | None]:
    """(available, version) of the Sling executable found, without bootstrapping."""
    sling_bin = _find_sling_bin()
    if sling_bin is None:
        return False, None
    return _get_sling_version(sling_bin)


def ensure_sling(dry_run: bool = False) -> tuple[bool, str | None, str]:
    """(available, version, status): "installed", "dry_run", "not_found" or "bootstrapped"."""
    available, version = check_sling()
    if available:
        return True, version, "installed"
    if dry_run:
        return False, None, "dry_run"
    if not _bootstrap_sling():
        return False, None, "not_found"
    available, version = check_sling()
    if not available:
        return False, None, "not_found"
    return True, version, "bootstrapped"
