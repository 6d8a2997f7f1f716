"""Finding the Sling executable, reading its version and bootstrapping it.

The real executable and library are used where they answer; odd outputs, time-outs and
bootstraps use small fake programs on a temporary PATH.
"""

from __future__ import annotations

import os
import sys
import time
import types

import pytest

from wend.sync import warden


def _script(path, body: str) -> str:
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def path_dir(tmp_path, monkeypatch):
    """An empty directory that is the whole search path."""
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    return folder


def _fake_library(monkeypatch, sling_bin) -> None:
    module = types.ModuleType("sling")
    module.SLING_BIN = sling_bin
    monkeypatch.setitem(sys.modules, "sling", module)


def _fake_interpreter(monkeypatch, tmp_path, body: str) -> str:
    """Stand in for the running interpreter, so that a bootstrap runs `body`; it leaves a marker."""
    marker = tmp_path / "bootstrap-ran"
    monkeypatch.setattr(sys, "executable", _script(tmp_path / "python", f": > {marker}\n{body}"))
    return str(marker)


# The real executable and library.

def test_real_executable_version():
    assert warden.check_sling() == (True, "1.4.11")
    assert warden.ensure_sling() == (True, "1.4.11", "installed")
    assert warden._find_sling_bin() == os.environ["SLING_BINARY"]


def test_real_bootstrap_child_reports_the_executable():
    assert warden._bootstrap_sling() is True


# Version outputs.

@pytest.mark.parametrize("stdout, stderr, status, version", [
    ("v1.5.12", "", 0, "1.5.12"),
    ("1.5.12", "", 0, "1.5.12"),
    ("Version: 1.5.12", "", 0, "1.5.12"),
    ("sling version 1.2", "", 0, "ersion"),
    ("vv2", "", 0, "2"),
    ("v", "", 0, ""),
    ("no number here", "", 0, "no number here"),
    ("", "v1.2.0", 0, "1.2.0"),
    ("  ", "  ", 0, ""),
    ("v1.0", "warning v9", 3, "1.0"),
    ("\u0663.1", "", 0, "\u0663.1"),
], ids=["v-prefix", "digits", "upper-V-skipped", "first-v-wins", "vv", "lone-v", "no-token",
        "stderr-fallback", "both-empty", "non-zero-exit", "unicode-digit"])
def test_version_outputs(tmp_path, stdout, stderr, status, version):
    exe = _script(tmp_path / "sling", f"printf '%s' '{stdout}'\nprintf '%s' '{stderr}' >&2\nexit {status}")
    assert warden._get_sling_version(exe) == (True, version)


@pytest.mark.parametrize("make", [
    lambda p: str(p / "missing"),
    lambda p: (p / "plain").write_text("v1") and str(p / "plain"),
], ids=["missing", "not-executable"])
def test_version_of_what_cannot_start(tmp_path, make):
    assert warden._get_sling_version(make(tmp_path)) == (False, None)


def test_version_time_out_stops_the_child_and_its_children(tmp_path, monkeypatch):
    monkeypatch.setattr(warden, "VERSION_TIMEOUT", 0.5)
    # The shell's own child holds the output pipe: the whole group must be stopped.
    exe = _script(tmp_path / "sling", "/bin/sleep 60\necho v1")
    started = time.monotonic()
    assert warden._get_sling_version(exe) == (False, None)
    assert time.monotonic() - started < 10


# Finding the executable.

def test_library_path_wins(tmp_path, path_dir, monkeypatch):
    _script(path_dir / "sling", "echo v1")
    exe = _script(tmp_path / "library-sling", "echo v2")
    _fake_library(monkeypatch, exe)
    assert warden._find_sling_bin() == exe
    assert warden.check_sling() == (True, "2")


@pytest.mark.parametrize("sling_bin", ["/no/such/sling", "", None, 5], ids=["missing", "empty", "none", "not-text"])
def test_unusable_library_path_falls_back_to_search_path(path_dir, monkeypatch, sling_bin):
    _fake_library(monkeypatch, sling_bin)
    assert warden._find_sling_bin() is None
    assert warden.check_sling() == (False, None)
    exe = _script(path_dir / "sling", "echo v1")
    assert warden._find_sling_bin() == exe


def test_library_missing_or_failing(path_dir, monkeypatch):
    exe = _script(path_dir / "sling", "echo 1.0")
    monkeypatch.setitem(sys.modules, "sling", None)
    assert warden._find_sling_bin() == exe
    failing = types.ModuleType("sling")

    def __getattr__(name):
        raise RuntimeError("Could not locate or download sling binary")

    failing.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, "sling", failing)
    assert warden.check_sling() == (True, "1.0")


# Ensuring, with a fake library that points nowhere and a fake interpreter for the bootstrap.

@pytest.fixture
def no_sling(path_dir, monkeypatch):
    _fake_library(monkeypatch, "/no/such/sling")
    return path_dir


@pytest.mark.parametrize("dry_run", [True, False], ids=["dry-run", "real-run"])
def test_working_executable_is_installed(tmp_path, no_sling, monkeypatch, dry_run):
    marker = _fake_interpreter(monkeypatch, tmp_path, "exit 1")
    _script(no_sling / "sling", "echo 'Version: 1.4.11'")
    assert warden.ensure_sling(dry_run) == (True, "1.4.11", "installed")
    assert not os.path.exists(marker)


@pytest.mark.parametrize("present", [False, True], ids=["absent", "not-answering"])
def test_dry_run_bootstraps_nothing(tmp_path, no_sling, monkeypatch, present):
    monkeypatch.setattr(warden, "VERSION_TIMEOUT", 0.5)
    marker = _fake_interpreter(monkeypatch, tmp_path, "exit 1")
    if present:
        _script(no_sling / "sling", "exec /bin/sleep 60")
    assert warden.ensure_sling(dry_run=True) == (False, None, "dry_run")
    assert not os.path.exists(marker)


def test_bootstrap_then_found_on_path(tmp_path, no_sling, monkeypatch):
    exe = no_sling / "sling"
    marker = _fake_interpreter(
        monkeypatch, tmp_path, f"printf '#!/bin/sh\\necho v1.4.11\\n' > {exe}\n/bin/chmod 755 {exe}\necho '  {exe}  '"
    )
    assert warden.ensure_sling() == (True, "1.4.11", "bootstrapped")
    assert os.path.exists(marker)


@pytest.mark.parametrize("body", [
    "echo 'Downloading sling binary...'\necho {exe}",
    "exit 0",
    "echo {exe}\nexit 1",
    "echo /no/such/file",
], ids=["progress-lines", "silent", "failing-status", "not-a-file"])
def test_failed_bootstrap(tmp_path, no_sling, monkeypatch, body):
    exe = _script(tmp_path / "real-sling", "echo v1")
    _fake_interpreter(monkeypatch, tmp_path, body.format(exe=exe))
    assert warden.ensure_sling() == (False, None, "not_found")


def test_bootstrap_time_out(tmp_path, no_sling, monkeypatch):
    monkeypatch.setattr(warden, "BOOTSTRAP_TIMEOUT", 0.5)
    _fake_interpreter(monkeypatch, tmp_path, "/bin/sleep 60")
    started = time.monotonic()
    assert warden.ensure_sling() == (False, None, "not_found")
    assert time.monotonic() - started < 10


def test_bootstrap_reports_a_file_but_none_is_found_afterwards(tmp_path, no_sling, monkeypatch):
    exe = _script(tmp_path / "elsewhere-sling", "echo v1")
    _fake_interpreter(monkeypatch, tmp_path, f"echo {exe}")
    assert warden.ensure_sling() == (False, None, "not_found")


def test_bootstrapped_executable_that_does_not_answer(tmp_path, no_sling, monkeypatch):
    monkeypatch.setattr(warden, "VERSION_TIMEOUT", 0.5)
    exe = no_sling / "sling"
    _fake_interpreter(
        monkeypatch, tmp_path, f"printf '#!/bin/sh\\nexec /bin/sleep 60\\n' > {exe}\n/bin/chmod 755 {exe}\necho {exe}"
    )
    assert warden.ensure_sling() == (False, None, "not_found")
