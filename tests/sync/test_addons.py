"""Working out and installing DuckDB extensions, against DuckDB's real catalogue (offline here)."""

from __future__ import annotations

import sys
import types

import pytest

from wend.sync.addons import get_required_extensions, install_extensions


@pytest.mark.parametrize("types_, names", [
    (set(), ["delta", "json"]),
    ({"postgres", "redshift"}, ["delta", "json", "postgres_scanner"]),
    ({"s3", "gcs", "azure"}, ["azure", "delta", "httpfs", "json"]),
    ({"postgres", "mysql", "sqlite", "s3", "azure"},
     ["azure", "delta", "httpfs", "json", "mysql_scanner", "postgres_scanner", "sqlite_scanner"]),
    ({"mariadb"}, ["delta", "json", "mysql_scanner"]),
    ({"snowflake", "duckdb"}, ["delta", "json"]),
    ({"Postgres"}, ["delta", "json"]),
], ids=["none", "shared-once", "buckets", "mixed", "mariadb", "no-extension", "case-counts"])
def test_required_extensions(types_, names):
    assert get_required_extensions(types_) == names


def test_real_catalogue():
    # json is built in and httpfs is on disk; "https" has no catalogue row of its own, so it is
    # installed (DuckDB takes it for httpfs, already on disk); delta is not on disk and the
    # machine is offline.
    report = install_extensions(["json", "httpfs", "https", "delta", "json"])
    assert report == [
        ("json", "already_installed"), ("httpfs", "already_installed"), ("https", "installed"),
        ("delta", "failed"), ("json", "already_installed"),
    ]
    # The reason in one line, without DuckDB's URL and advice.
    assert report[3][1].reason == "could not download: could not establish connection"


def test_dry_run_touches_nothing(monkeypatch):
    monkeypatch.setitem(sys.modules, "duckdb", None)
    assert install_extensions(["json", "delta", "json"], dry_run=True) == [
        ("json", "dry_run"), ("delta", "dry_run"), ("json", "dry_run"),
    ]


def test_without_duckdb(monkeypatch):
    monkeypatch.setitem(sys.modules, "duckdb", None)
    assert install_extensions(["json", "delta"]) == [("json", "failed"), ("delta", "failed")]
    assert install_extensions(["json"])[0][1].reason.startswith("DuckDB cannot be loaded: ")
    assert install_extensions([]) == []


class _FakeConnection:
    """Answers the catalogue query from a table and records the install statements."""

    def __init__(self, catalogue, failing):
        self.catalogue, self.failing = catalogue, failing
        self.statements, self.closed = [], 0

    def execute(self, statement, params=None):
        self.statements.append(statement)
        if params is not None:
            name = params[0]
            return types.SimpleNamespace(
                fetchone=lambda: (self.catalogue[name],) if name in self.catalogue else None)
        if statement.removeprefix("INSTALL ") in self.failing:
            raise RuntimeError("download failed")
        return self

    def close(self):
        self.closed += 1


def test_install_decisions(monkeypatch):
    con = _FakeConnection({"json": True, "delta": False}, failing={"broken"})
    monkeypatch.setitem(sys.modules, "duckdb", types.SimpleNamespace(connect=lambda path, **options: con))
    report = install_extensions(["json", "delta", "broken", "fresh", "fresh"])
    assert report == [
        ("json", "already_installed"), ("delta", "installed"), ("broken", "failed"),
        ("fresh", "installed"), ("fresh", "installed"),
    ]
    assert report[2][1].reason == "download failed"
    assert [s for s in con.statements if s.startswith("INSTALL")] == [
        "INSTALL delta", "INSTALL broken", "INSTALL fresh", "INSTALL fresh",
    ]
    assert con.closed == 1


def test_other_errors_when_connecting_propagate(monkeypatch):
    def connect(path, **options):
        raise OSError("cannot open")

    monkeypatch.setitem(sys.modules, "duckdb", types.SimpleNamespace(connect=connect))
    with pytest.raises(OSError):
        install_extensions(["json"])
