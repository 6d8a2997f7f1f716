"""Rebuilding and emptying relations on the four engines the run connects to."""

from __future__ import annotations

import pytest

from kiln.adapters import connect
from wend.tasks import target_sql


@pytest.fixture(params=["duckdb", "sqlite", "postgres", "mariadb"])
def engine(request, tmp_path):
    """(adapter type, output config, schema) of a fresh place to build in."""
    if request.param == "duckdb":
        return "duckdb", {"type": "duckdb", "path": str(tmp_path / "t.duckdb")}, "main"
    if request.param == "sqlite":
        return "sqlite", {"type": "sqlite", "path": str(tmp_path / "t.db")}, "main"
    db = request.getfixturevalue("postgres_db" if request.param == "postgres" else "mariadb_db")
    schema = "public" if request.param == "postgres" else db.database
    config = db.output()
    conn = connect(request.param, config)
    for kind, name in (("VIEW", "v_rb"), ("TABLE", "t_rb"), ("TABLE", "t_rb__wend_new")):
        target_sql.run(conn, f"DROP {kind} IF EXISTS {schema}.{name}")
    conn.commit()
    conn.close()
    return request.param, config, schema


def test_rebuild_swaps_in_the_new_table_and_keeps_the_old_on_failure(engine):
    adapter_type, config, schema = engine
    conn = connect(adapter_type, config)
    try:
        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 1 AS x", "TABLE")
        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 2 AS x", "TABLE")
        assert target_sql.run(conn, f"SELECT x FROM {schema}.t_rb") == [(2,)]
        with pytest.raises(Exception):
            target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT no_such_column", "TABLE")
        assert target_sql.run(conn, f"SELECT x FROM {schema}.t_rb") == [(2,)]
        assert target_sql.relation_kind(conn, adapter_type, schema, "t_rb__wend_new") is None

        target_sql.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 3 AS x", "VIEW")
        assert target_sql.relation_kind(conn, adapter_type, schema, "t_rb") == "VIEW"
        target_sql.empty_table(conn, adapter_type, schema, "t_rb", [("x", "INTEGER"), ("label", "VARCHAR")])
        assert target_sql.relation_kind(conn, adapter_type, schema, "t_rb") == "TABLE"
        assert target_sql.run(conn, f"SELECT COUNT(*) FROM {schema}.t_rb") == [(0,)]
    finally:
        target_sql.rollback(conn)
        target_sql.run(conn, f"DROP TABLE IF EXISTS {schema}.t_rb")
        conn.commit()
        conn.close()


def test_a_dependent_view_is_never_dropped_silently(postgres_db):
    conn = connect("postgres", postgres_db.output())
    try:
        target_sql.run(conn, "DROP TABLE IF EXISTS public.t_dep CASCADE")
        target_sql.run(conn, "CREATE TABLE public.t_dep AS SELECT 1 AS x")
        target_sql.run(conn, "CREATE VIEW public.v_dep AS SELECT x FROM public.t_dep")
        conn.commit()
        with pytest.raises(Exception, match="depend"):
            target_sql.rebuild(conn, "postgres", "public", "t_dep", "SELECT 2 AS x", "TABLE")
        assert target_sql.run(conn, "SELECT x FROM public.v_dep") == [(1,)]
        assert target_sql.relation_kind(conn, "postgres", "public", "t_dep__wend_new") is None
    finally:
        target_sql.rollback(conn)
        target_sql.run(conn, "DROP TABLE IF EXISTS public.t_dep CASCADE")
        conn.commit()
        conn.close()
