"""DuckDB extensions: which ones the outputs' adapter types call for, and having DuckDB install them.

DuckDB is imported only when extensions are installed; without it every name is reported
"failed" and nothing is raised. A "failed" status carries its reason.
"""

from __future__ import annotations

from collections.abc import Iterable

from wend.connections import connect_duckdb

ADAPTER_TO_EXTENSIONS: dict[str, list[str]] = {
    "postgres": ["postgres_scanner"],
    "redshift": ["postgres_scanner"],
    "mysql": ["mysql_scanner"],
    "mariadb": ["mysql_scanner"],
    "sqlite": ["sqlite_scanner"],
    "s3": ["httpfs"],
    "gcs": ["httpfs"],
    "azure": ["azure"],
}

ALWAYS_INSTALL: list[str] = ["delta", "json"]

_INSTALLED_QUERY = "SELECT installed FROM duckdb_extensions() WHERE extension_name = ?"
# DuckDB's words for an extension it could not fetch, and where it puts the cause.
_DOWNLOAD_FAILED = "Failed to download extension"
_CAUSE_MARK = "(ERROR "


class Failed(str):
    """The status "failed", with the reason as `reason`."""

    reason: str

    def __new__(cls, reason: str) -> Failed:
        status = super().__new__(cls, "failed")
        status.reason = reason
        return status


def failure_reason(exc: BaseException) -> str:
    """One short line on why DuckDB could not install an extension."""
    text = str(exc).strip()
    if _DOWNLOAD_FAILED in text:
        cause = text.rpartition(_CAUSE_MARK)[2].rstrip(")").strip() if _CAUSE_MARK in text else ""
        return f"could not download: {cause[:1].lower() + cause[1:]}" if cause else "could not download"
    return text.splitlines()[0] if text else type(exc).__name__


def get_required_extensions(adapter_types: Iterable[str]) -> list[str]:
    """The extension names that the adapter types need, each once, sorted."""
    names = set(ALWAYS_INSTALL)
    for adapter_type in adapter_types:
        names.update(ADAPTER_TO_EXTENSIONS.get(adapter_type, ()))
    return sorted(names)


def install_extensions(extensions: list[str], dry_run: bool = False) -> list[tuple[str, str]]:
    """(name, status) for each name, in order: "dry_run", "already_installed", "installed" or "failed"."""
    if dry_run:
        return [(name, "dry_run") for name in extensions]
    try:
        con = connect_duckdb(":memory:")
    except ImportError as exc:
        return [(name, Failed(f"DuckDB cannot be loaded: {exc}")) for name in extensions]
    report = []
    for name in extensions:
        try:
            row = con.execute(_INSTALLED_QUERY, [name]).fetchone()
            if row and row[0]:
                report.append((name, "already_installed"))
            else:
                con.execute("INSTALL " + name)
                report.append((name, "installed"))
        except Exception as exc:
            report.append((name, Failed(failure_reason(exc))))
    con.close()
    return report
