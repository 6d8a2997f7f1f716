"""scripts/services.sh knows the system's own MariaDB by its configured pid file and data folder:
a private mariadbd of a test is never taken for it. Checked dry: the script's functions run with
start-stop-daemon and install replaced by stand-ins that only say what they were asked."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "services.sh"
STAND_INS = 'start-stop-daemon() { echo "start-stop-daemon $*"; }; install() { :; }'


def _configured(option: str) -> str:
    done = subprocess.run(["my_print_defaults", "--mysqld"], capture_output=True, text=True)
    values = [line.split("=", 1)[1] for line in done.stdout.splitlines() if line.startswith(f"--{option}=")]
    return values[-1] if values else ""


def _start(pid_file: str) -> str:
    """What start_system_mariadb does with the configuration's pid file replaced by `pid_file`."""
    script = f"""
        source {SCRIPT}
        {STAND_INS}
        eval "_configured_option() $(declare -f mysqld_option | tail -n +2)"
        mysqld_option() {{ if [ "$1" = pid-file ]; then echo "{pid_file}"; else _configured_option "$@"; fi; }}
        start_system_mariadb
    """
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def pid_file(tmp_path):
    return tmp_path / "mysqld.pid"


@pytest.mark.parametrize("holds", ["private-instance", "other-program", "garbage", "missing"])
def test_a_pid_file_not_of_the_system_server_starts_it(private_mariadb, pid_file, holds):
    if holds == "private-instance":  # the same program as the system's, in another data folder
        assert os.readlink(f"/proc/{private_mariadb.process.pid}/exe") == "/usr/sbin/mariadbd"
    if holds != "missing":
        pid_file.write_text({"private-instance": f"{private_mariadb.process.pid}\n", "other-program": f"{os.getpid()}\n",
                             "garbage": "12ab\n"}[holds])
    out = _start(str(pid_file))
    assert out.splitlines() == [
        "MariaDB is down; starting it",
        f"start-stop-daemon --start --background --pidfile {pid_file} --exec /usr/sbin/mariadbd",
    ]
    assert not pid_file.exists()  # stale, so gone before the start


def test_the_running_system_server_is_waited_for_not_started_again():
    configured = _configured("pid-file") or "/run/mysqld/mysqld.pid"
    if not os.access(configured, os.R_OK):
        pytest.skip("the system server's pid file cannot be read here")
    pid = Path(configured).read_text().strip()
    assert _start(configured).splitlines() == [f"MariaDB (pid {pid}) does not answer yet; waiting for it"]
