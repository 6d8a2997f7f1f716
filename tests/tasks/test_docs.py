"""Output look-up and target connections for the retract command."""

from __future__ import annotations

import logging

import pytest

from wend.tasks.docs import _get_connection, _get_output_config

PROFILES = {
    "config": {"send_anonymous_usage_stats": False},
    "broken": {"outputs": None},
    "shop": {"target": "dev", "outputs": {"dev": {"type": "duckdb", "path": "a.duckdb"}, "odd": "not a mapping"}},
    "other": {"outputs": {"dev": {"type": "postgres"}, "wh": {"type": "mysql"}, "odd": {"type": "sqlite"}}},
}


@pytest.mark.parametrize(
    "name, expected",
    [("dev", {"type": "duckdb", "path": "a.duckdb"}), ("wh", {"type": "mysql"}),
     ("odd", {"type": "sqlite"}), ("missing", None)],
    ids=["first-profile-wins", "later-profile", "non-mapping-passed-over", "missing"],
)
def test_get_output_config(name, expected):
    assert _get_output_config(name, PROFILES) == expected


@pytest.fixture(params=["duckdb", "sqlite", "postgres", "mariadb"])
def output(request, tmp_path):
    if request.param in ("duckdb", "sqlite"):
        return {"type": request.param, "path": str(tmp_path / "x.db")}
    return request.getfixturevalue(f"{request.param}_db").output()


def test_connections_run_and_commit_statements(output):
    conn = _get_connection(output["type"], output)
    assert conn  # a true value: retract reads a false one as "cannot connect"
    cur = conn.cursor()
    cur.execute("DROP TABLE IF EXISTS never_there")
    conn.commit()
    cur.close()
    conn.close()


def test_no_connection_gives_a_false_value_with_its_reason_and_no_secret(caplog, mariadb_db):
    assert _get_connection("bigquery", {"type": "bigquery"}) is None
    assert _get_connection("", {}) is None
    config = mariadb_db.output(user="wend_nobody", password="PLANTED-s3cret")
    with caplog.at_level(logging.DEBUG):
        refused = _get_connection("mariadb", config)
    assert not refused and "Access denied for user 'wend_nobody'" in refused.reason
    text = caplog.text
    assert "Could not connect to the mariadb output" in text and "Access denied" in text
    assert "PLANTED-s3cret" not in text + refused.reason
