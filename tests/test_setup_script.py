"""scripts/setup.sh installs only when .venv is new or pyproject.toml changed, and makes again a
.venv without a working python or pip. A stand-in interpreter records what the script asks of
it, so no package index is needed; the real install runs in every fresh CI checkout."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# Finds pip (`-c ...find_spec("pip")...`) unless the venv is marked pipless; `-m pip install` ends with
# $FAKE_INSTALL_STATUS; as `python3.11 -m venv DIR` it makes DIR with a copy of itself.
FAKE_PYTHON = """#!/usr/bin/env bash
echo "$*" >>"$FAKE_LOG"
case "$1 $2 $3" in
  "-c "*) [ -e "$(dirname "$0")/../no-pip" ] && exit 1; exit 0 ;;
  "-m pip install") exit "${FAKE_INSTALL_STATUS:-0}" ;;
  "-m venv "*) mkdir -p "$3/bin" && cp "$0" "$3/bin/python" ;;
esac
"""


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", root / "scripts" / "setup.sh")
    (root / "pyproject.toml").write_text('[project]\nname = "probe"\nversion = "1"\n')
    tools = tmp_path / "bin"
    tools.mkdir()
    fake = tools / "python3.11"
    fake.write_text(FAKE_PYTHON)
    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    return root


def _setup(root: Path, install_status: int = 0) -> tuple[subprocess.CompletedProcess, list[str]]:
    log = root.parent / "calls.log"
    log.write_text("")
    env = dict(os.environ, PATH=f"{root.parent / 'bin'}:{os.environ['PATH']}", FAKE_LOG=str(log),
               FAKE_INSTALL_STATUS=str(install_status))
    done = subprocess.run(["bash", "scripts/setup.sh"], cwd=root, env=env, capture_output=True, text=True,
                          timeout=60)
    return done, log.read_text().splitlines()


def _installs(calls: list[str]) -> int:
    return sum(call.startswith("-m pip install") for call in calls)


def test_a_set_up_checkout_installs_again_only_when_the_pins_change(checkout):
    done, calls = _setup(checkout)
    assert done.returncode == 0, done.stderr
    assert calls[0] == "-m venv .venv" and _installs(calls) == 1
    done, calls = _setup(checkout, install_status=1)  # the index is unreachable: not asked
    assert (done.returncode, _installs(calls)) == (0, 0), done.stderr
    (checkout / "pyproject.toml").write_text('[project]\nname = "probe"\nversion = "2"\n')
    done, calls = _setup(checkout)
    assert (done.returncode, _installs(calls)) == (0, 1), done.stderr


def test_a_failed_install_leaves_no_stamp_and_says_what_it_needs(checkout):
    done, _ = _setup(checkout, install_status=1)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1].startswith("setup.sh: installing the packages pinned in")
    done, calls = _setup(checkout)
    assert (done.returncode, _installs(calls)) == (0, 1), done.stderr


@pytest.mark.parametrize("break_venv", [
    pytest.param(lambda venv: (venv / "no-pip").touch(), id="without-pip"),
    pytest.param(lambda venv: (venv / "bin" / "python").unlink(), id="without-python"),
    pytest.param(lambda venv: (venv / "bin" / "python").write_text("#!/no/such/interpreter\n"), id="broken-python"),
])
def test_a_venv_that_cannot_install_is_made_again(checkout, break_venv):
    done, _ = _setup(checkout)
    assert done.returncode == 0, done.stderr
    break_venv(checkout / ".venv")
    done, calls = _setup(checkout)
    assert done.returncode == 0, done.stderr
    assert "-m venv .venv" in calls and _installs(calls) == 1
    assert not (checkout / ".venv" / "no-pip").exists()
