"""DuckDB extensions: which ones the outputs' adapter types call for, and having DuckDB install them.

DuckDB is imported only when extensions are installed; without it every name is reported
"failed" and nothing is raised.
"""

from __future__ import annotations

from collections.abc import Iterable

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
        import duckdb

        con = duckdb.connect(":memory:")
    except ImportError:
        return [(name, "failed") for name in extensions]
    report = []
    for name in extensions:
        try:
            row = con.execute(_INSTALLED_QUERY, [name]).fetchone()
            if row and row[0]:
                report.append((name, "already_installed"))
            else:
                con.execute("INSTALL " + name)
                report.append((name, "installed"))
        except Exception:
            report.append((name, "failed"))
    con.close()
    return report
