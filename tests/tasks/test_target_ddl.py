"""Rebuilding and emptying relations on the four engines the run connects to."""

from __future__ import annotations

import pytest

from wend.connections import connect
from wend.tasks import in_place, target_ddl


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
        target_ddl.run(conn, f"DROP {kind} IF EXISTS {schema}.{name}")
    conn.commit()
    conn.close()
    return request.param, config, schema


@pytest.fixture
def conn(engine):
    """A connection to the engine's place; the table t_rb is gone afterwards."""
    adapter_type, config, schema = engine
    conn = connect(adapter_type, config)
    yield conn
    target_ddl.rollback(conn)
    target_ddl.run(conn, f"DROP TABLE IF EXISTS {schema}.t_rb")
    conn.commit()
    conn.close()


def test_rebuild_swaps_in_the_new_table_and_keeps_the_old_on_failure(engine, conn):
    adapter_type, config, schema = engine
    target_ddl.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 1 AS x", "TABLE")
    target_ddl.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 2 AS x", "TABLE")
    assert target_ddl.run(conn, f"SELECT x FROM {schema}.t_rb") == [(2,)]
    with pytest.raises(Exception):
        target_ddl.rebuild(conn, adapter_type, schema, "t_rb", "SELECT no_such_column", "TABLE")
    assert target_ddl.run(conn, f"SELECT x FROM {schema}.t_rb") == [(2,)]
    assert target_ddl.relation_kind(conn, adapter_type, schema, "t_rb__wend_new") is None

    target_ddl.rebuild(conn, adapter_type, schema, "t_rb", "SELECT 3 AS x", "VIEW")
    assert target_ddl.relation_kind(conn, adapter_type, schema, "t_rb") == "VIEW"
    target_ddl.empty_table(conn, adapter_type, schema, "t_rb", [("x", "INTEGER"), ("label", "VARCHAR")])
    assert target_ddl.relation_kind(conn, adapter_type, schema, "t_rb") == "TABLE"
    assert target_ddl.run(conn, f"SELECT COUNT(*) FROM {schema}.t_rb") == [(0,)]


def test_a_dependent_view_is_never_dropped_silently(postgres_db):
    conn = connect("postgres", postgres_db.output())
    try:
        target_ddl.run(conn, "DROP TABLE IF EXISTS public.t_dep CASCADE")
        target_ddl.run(conn, "CREATE TABLE public.t_dep AS SELECT 1 AS x")
        target_ddl.run(conn, "CREATE VIEW public.v_dep AS SELECT x FROM public.t_dep")
        conn.commit()
        # The same columns: the rows are replaced inside the table, under the view.
        target_ddl.rebuild(conn, "postgres", "public", "t_dep", "SELECT 2 AS x", "TABLE")
        assert target_ddl.run(conn, "SELECT x FROM public.v_dep") == [(2,)]
        with pytest.raises(RuntimeError, match="because view public.v_dep depends on it"):
            target_ddl.rebuild(conn, "postgres", "public", "t_dep", "SELECT 3 AS x, 4 AS y", "TABLE")
        assert target_ddl.run(conn, "SELECT * FROM public.t_dep") == [(2,)]
        assert target_ddl.relation_kind(conn, "postgres", "public", "t_dep__wend_new") is None

        # Over a view of the project's, which would go and come back: still named, still kept.
        target_ddl.run(conn, "DROP VIEW public.v_dep")
        target_ddl.run(conn, "CREATE VIEW public.p_dep AS SELECT x FROM public.t_dep")
        target_ddl.run(conn, "CREATE MATERIALIZED VIEW public.m_dep AS SELECT x FROM public.p_dep")
        conn.commit()
        views = {("public", "p_dep"): in_place.ViewModel("public", "p_dep", lambda: "SELECT x FROM public.t_dep")}
        with pytest.raises(RuntimeError, match="^cannot drop view p_dep because materialized view public.m_dep"
                                               " depends on it$"):
            target_ddl.rebuild(conn, "postgres", "public", "t_dep", "SELECT 3 AS x, 4 AS y", "TABLE", views)
        assert target_ddl.run(conn, "SELECT x FROM public.m_dep") == [(2,)]
        assert target_ddl.relation_kind(conn, "postgres", "public", "p_dep") == "VIEW"
        target_ddl.run(conn, "DROP MATERIALIZED VIEW public.m_dep")
        target_ddl.rebuild(conn, "postgres", "public", "t_dep", "SELECT 3 AS x, 4 AS y", "TABLE", views)
        assert target_ddl.run(conn, "SELECT x FROM public.p_dep") == [(3,)]
    finally:
        target_ddl.rollback(conn)
        target_ddl.run(conn, "DROP TABLE IF EXISTS public.t_dep CASCADE")
        conn.commit()
        conn.close()


def test_mariadb_columns_keep_their_detail_and_make_an_empty_table_anywhere(engine, conn, mariadb_db, mariadb_connect):
    """Unsigned, tinyint(1), decimals wider than DuckDB's and JSON, described and then created empty."""
    with mariadb_connect().cursor() as cur:
        cur.execute("CREATE TABLE IF NOT EXISTS detail (u bigint unsigned, f tinyint(1), n decimal(38,10), j json)")
        cur.execute("""INSERT INTO detail VALUES (18446744073709551615, 1, 1.5, '{"a": 1}')""")
    query = "SELECT u, f, n, SUM(n) OVER () AS total, j FROM detail"
    columns = target_ddl.source_columns(mariadb_db.output(), query=query)
    assert columns == [("u", "UBIGINT"), ("f", "BOOLEAN"), ("n", "DECIMAL(38,10)"), ("total", "DECIMAL(60,10)"),
                       ("j", "JSON")]
    adapter_type, config, schema = engine
    target_ddl.empty_table(conn, adapter_type, schema, "t_rb", columns)
    assert target_ddl.run(conn, f"SELECT COUNT(*) FROM {schema}.t_rb") == [(0,)]


# The engines' own key words, where their catalogue lists them.
_KEYWORDS = {
    "postgres": "SELECT word FROM pg_get_keywords()",
    "mariadb": "SELECT word FROM information_schema.keywords",
    "duckdb": "SELECT keyword_name FROM duckdb_keywords()",
}
# What a statement naming a relation that does not exist fails with, by engine: never a syntax error.
_MISSING = {"postgres": ("does not exist",), "mariadb": ("doesn't exist",), "sqlite": ("no such table",),
            # DuckDB looks for a file when schema.name looks like one (main.csv)
            "duckdb": ("does not exist", "No files found")}


def _created_names(seed: int, count: int) -> list[str]:
    """Names wend may build: letters of several alphabets in both cases, digits, '_' and '-'."""
    import random

    rng = random.Random(seed)
    alphabet = "abcXYZ_-09" + "äÖßçÉ" + "ДжЯ" + "ΩλΣ" + "日本"
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12))) for _ in range(count)]


def test_names_reach_the_relation_they_name(engine, conn):
    """Every key word of the engine, and names of every kind wend builds, written by the rule of
    `names`: a missing table is reported missing, never a syntax error; a table wend creates
    under the name is found under the name the engine stores for it."""
    from wend.extraction import names

    adapter_type, config, schema = engine
    words = [row[0].lower() for row in target_ddl.run(conn, _KEYWORDS[adapter_type])] if adapter_type in _KEYWORDS \
        else sorted(names.reserved_words())
    target_ddl.rollback(conn)
    if adapter_type == "duckdb":  # else a missing table is looked up among the caller's Python names
        target_ddl.run(conn, "SET python_enable_replacements = false")
    for word in [*words, "Order Details", "my-tab", "a--b", "MixedT"]:
        with pytest.raises(Exception) as caught:
            target_ddl.run(conn, f"SELECT * FROM {names.sql_relation(adapter_type, schema, word)}")
        target_ddl.rollback(conn)
        assert any(text in str(caught.value) for text in _MISSING[adapter_type]), (word, str(caught.value))
    for name in _created_names(7, 12):
        stored = names.stored_name(adapter_type, name)
        assert names.created_fault(name) is None
        target_ddl.empty_table(conn, adapter_type, schema, name, [("id", "INTEGER")])
        try:
            assert target_ddl.relation_kind(conn, adapter_type, schema, name) == "TABLE"
            assert [column[0] for column in target_ddl.table_columns(conn, adapter_type, schema, stored)] == ["id"]
        finally:
            target_ddl.rollback(conn)
            target_ddl.run(conn, f"DROP TABLE {target_ddl.sql_relation(adapter_type, schema, name)}")
            conn.commit()
