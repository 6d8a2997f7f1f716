"""Offline wiring of the real toolchain: where Sling, the DuckDB program and their helpers live.

Sling and DuckDB each fetch something from the network when nothing tells them otherwise: the
`sling` wrapper downloads its executable at import, the executable downloads a `duckdb` program
and DuckDB downloads the httpfs extension that Sling's own DuckDB loads use. The packages pinned
in pyproject.toml already carry all of it; `prepare` points the tools at them. It only fills
variables that are not set yet, so a user's own settings always win, and on a normal network
none of it is needed. The `wend` command, the tests and CI call `prepare` once at start. The
runs move DuckDB files in this process, so httpfs is installed only where Sling's DuckDB is
used (the tests' direct Sling movements).

DuckDB and Sling keep their files under the home folder (extensions, Sling's settings and
caches). Where HOME is unset or names no folder that can be written (cron, service managers),
`settle_home` gives them a folder of the project's `.wend` instead.
"""

from __future__ import annotations

import glob
import importlib.util
import logging
import os
import shutil
from pathlib import Path

from wend.connections import connect_duckdb

logger = logging.getLogger(__name__)

# The home of DuckDB and Sling, in the project's .wend, when HOME is of no use.
OWN_HOME = "home"

# Fixed settings: no usage report after each run, no `INSTALL json` by Sling's DuckDB.
FIXED_SETTINGS = {
    "SLING_DISABLE_TELEMETRY": "true",
    "DUCKDB_USE_INSTALLED_EXTENSIONS": "true",
}


def _package_dir(name: str) -> Path | None:
    spec = importlib.util.find_spec(name)
    if spec is None or not spec.origin:
        return None
    return Path(spec.origin).parent


def _sling_binary() -> str | None:
    folder = _package_dir("sling_linux_amd64")
    if folder is None:
        return None
    path = folder / "bin" / "sling-linux-amd64"
    return str(path) if path.is_file() else None


def _duckdb_program() -> str | None:
    folder = _package_dir("duckdb_cli")
    if folder is None:
        return None
    path = folder / "duckdb"
    return str(path) if path.is_file() else None


def _httpfs_file() -> str | None:
    folder = _package_dir("duckdb_extension_httpfs")
    if folder is None:
        return None
    found = sorted(glob.glob(str(folder / "extensions" / "*" / "httpfs.duckdb_extension")))
    return found[-1] if found else None


def offline_environment() -> dict[str, str]:
    """The environment settings that point Sling and DuckDB at the installed packages."""
    settings = dict(FIXED_SETTINGS)
    for key, value in (
        ("SLING_BINARY", _sling_binary()),
        ("DUCKDB_PATH", _duckdb_program()),
        ("SQLITE_PATH", shutil.which("sqlite3")),
    ):
        if value:
            settings[key] = value
    return settings


def install_httpfs() -> bool:
    """Install DuckDB's httpfs extension from its wheel when DuckDB has not got it yet.

    Sling loads DuckDB files through a local HTTP server read by httpfs; the extension goes into
    DuckDB's own extension directory, shared by the Python package and the `duckdb` program.
    """
    path = _httpfs_file()
    if path is None:
        return False
    try:
        con = connect_duckdb(":memory:")
    except ImportError:
        return False
    with con:
        row = con.execute(
            "SELECT installed FROM duckdb_extensions() WHERE extension_name = 'httpfs'"
        ).fetchone()
        if row and row[0]:
            return True
        con.execute(f"INSTALL '{_quote(path)}'")
    logger.info("Installed DuckDB's httpfs extension from %s", path)
    return True


def _quote(text: str) -> str:
    return text.replace("'", "''")


def prepare() -> dict[str, str]:
    """Fill the unset toolchain variables of this process.

    Returns the settings that were applied (the ones already set are left alone).
    """
    applied = {}
    for key, value in offline_environment().items():
        if key not in os.environ:
            os.environ[key] = value
            applied[key] = value
    return applied


def home_usable(path: str | None) -> bool:
    """Whether `path` is a folder that DuckDB and Sling can keep their files in."""
    return bool(path) and os.path.isabs(path) and os.path.isdir(path) and os.access(path, os.W_OK | os.X_OK)


def settle_home(wend_dir: str) -> str | None:
    """Point HOME at `wend_dir`/home, made when missing, unless HOME is usable; the folder given.

    Only this process and its children see the change.
    """
    current = os.environ.get("HOME")
    if home_usable(current):
        return None
    own = os.path.abspath(os.path.join(wend_dir, OWN_HOME))
    try:
        os.makedirs(own, mode=0o700, exist_ok=True)
    except OSError as exc:
        raise RuntimeError(
            f"HOME ({current or 'unset'}) is no usable folder and {own} cannot be made: {exc.strerror or exc}"
        ) from None
    os.environ["HOME"] = own
    logger.info("HOME (%s) is no usable folder: DuckDB and Sling keep their files in %s", current or "unset", own)
    return own
