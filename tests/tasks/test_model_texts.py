"""Valid model texts that end awkwardly (a line comment with no newline after it, a commented-out
last line, a semicolon with or without a comment after it, a CTE) build on every path, on real
PostgreSQL and MariaDB: pushed down to the default target and to another output, copied directly
by Sling, joined in the crucible, and appended by incremental models from their second build."""

from __future__ import annotations

import textwrap
import uuid

import psycopg
import pymysql
import pytest

from wend import cli

SOURCES = """
sources:
  - name: pg
    tables: [{name: orders}]
  - name: maria
    connection: maria
    tables: [{name: items}]
"""

ORDERS = [(1, "ä", 10), (2, "b", 20), (3, None, 30)]
ITEMS = [(1, "x"), (2, "y;--z")]

# name: (model text with {body} where the variant's SQL goes, rows expected in the model)
PATHS = {
    "pushed_default": ("{body}", "pg", "orders", [(1, "ä"), (2, "b"), (3, None)]),
    "pushed_other": ("{{{{ config(target='maria') }}}}{body}", "maria", "items", [(1, "x"), (2, "y;--z")]),
    "direct": ("{body}", "maria", "items", [(1, "x"), (2, "y;--z")]),
    "inc_pushed": ("{{{{ config(materialized='incremental', incremental_key='id') }}}}{body}", "pg", "orders",
                   [(1, "ä"), (2, "b"), (3, None)]),
}
JOINED = ("select o.id, i.label from {{ source('pg', 'orders') }} o"
          " join {{ source('maria', 'items') }} i on i.id = o.id")
CRUCIBLE = {
    "crucible": ("{body}", [(1, "x"), (2, "y;--z")]),
    "inc_crucible": ("{{{{ config(materialized='incremental', incremental_key='id',"
                     " incremental_source='pg.orders') }}}}{body}", [(1, "x"), (2, "y;--z")]),
}

# variant: SQL around the model's select ({select})
TEXTS = {
    "trailing-comment": "{select} -- end",
    "commented-last-line": "{select}\n-- where id > 100",
    "hash-comment-on-mysql": "{select} {hash}",
    "block-comment": "{select} /* end */",
    "cte": "with picked as ({select}) select * from picked -- done",
    "semicolon": "{select};",
    "semicolon-and-comment": "{select}; -- end",
    "semicolon-newline-comment": "{select} ;\n-- end\n",
    "semicolon-in-a-comment": "{select} {hash}; drop table victim",
    "byte-order-mark": "{select}",  # the mark opens the file, before any config()
}
BOM = "\ufeff"

# variant: a text that is no one query, refused before anything runs ({select} as above)
REFUSED = {
    "two-statements": ("{select}; drop table victim", "holds 2 SQL statements; a model is one query"),
    "two-statements-after-a-comment": ("{select} -- end\n; drop table victim",
                                       "holds 2 SQL statements; a model is one query"),
    "empty": ("", "holds no SQL statement"),
    "comment-only": ("-- select 1\n/* later */", "holds no SQL statement"),
    "semicolon-only": (" ; ", "holds no SQL statement"),
}


def _select(group: str, table: str) -> str:
    column = "name" if table == "orders" else "label"
    return f"select id, {column} as label from {{{{ source('{group}', '{table}') }}}}"


@pytest.fixture
def project(tmp_path, postgres_db, mariadb_db):
    """A project over a schema of its own on PostgreSQL (the default target) and a MariaDB
    database of its own."""
    schema, database = (f"texts_{uuid.uuid4().hex[:8]}" for _ in range(2))
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database, autocommit=True) as con:
        con.execute(f"CREATE SCHEMA {schema}")
        con.execute(f"CREATE TABLE {schema}.orders (id int, name text, amount int)")
        con.cursor().executemany(f"INSERT INTO {schema}.orders VALUES (%s, %s, %s)", ORDERS)
    maria = pymysql.connect(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
                            autocommit=True, charset="utf8mb4")
    with maria.cursor() as cur:
        cur.execute(f"CREATE DATABASE {database} CHARACTER SET utf8mb4")
        cur.execute(f"CREATE TABLE {database}.items (id int, label varchar(20))")
        cur.executemany(f"INSERT INTO {database}.items VALUES (%s, %s)", ITEMS)
    (tmp_path / "models").mkdir()
    (tmp_path / "kiln_project.yml").write_text("name: p\nprofile: p\n")
    (tmp_path / "models" / "sources.yml").write_text(SOURCES)
    pg = postgres_db.output(schema=schema)
    my = mariadb_db.output(database=database, schema=database)
    (tmp_path / "profiles.yml").write_text(textwrap.dedent(f"""\
        p:
          target: dev
          outputs:
            dev: {{type: postgres, host: {pg['host']}, port: {pg['port']}, user: {pg['user']}, password: '',
                  dbname: {pg['dbname']}, schema: {schema}}}
            maria: {{type: mariadb, host: {my['host']}, port: {my['port']}, user: {my['user']}, password: '',
                    database: {database}, schema: {database}}}
        """))
    yield tmp_path, schema, database
    with maria.cursor() as cur:
        cur.execute(f"DROP DATABASE {database}")
    maria.close()
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database, autocommit=True) as con:
        con.execute(f"DROP SCHEMA {schema} CASCADE")


def _fetch(postgres_db, mariadb_db, schema: str, database: str, output: str, name: str) -> list[tuple]:
    if output == "maria":
        con = pymysql.connect(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
                              database=database, charset="utf8mb4")
        try:
            with con.cursor() as cur:
                cur.execute(f"SELECT id, label FROM {name} ORDER BY id")
                return [tuple(row) for row in cur.fetchall()]
        finally:
            con.close()
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database) as con:
        return [tuple(row) for row in con.execute(f"SELECT id, label FROM {schema}.{name} ORDER BY id").fetchall()]


def _opened(variant: str, text: str) -> str:
    return BOM + text if variant == "byte-order-mark" else text


@pytest.mark.parametrize("variant", list(TEXTS), ids=list(TEXTS))
def test_awkward_model_texts_build_on_every_path(project, postgres_db, mariadb_db, capsys, variant):
    root, schema, database = project
    expected = {}
    for name, (head, group, table, want) in PATHS.items():
        # MySQL's own comment mark, where MariaDB runs the SQL.
        hash_mark = "# end" if group == "maria" else "-- end"
        body = TEXTS[variant].format(select=_select(group, table), hash=hash_mark)
        (root / "models" / f"{name}.sql").write_text(_opened(variant, head.format(body=body)))
        expected[name] = ("maria" if name == "pushed_other" else "dev", want)
    for name, (head, want) in CRUCIBLE.items():
        body = TEXTS[variant].format(select=JOINED, hash="-- end")
        (root / "models" / f"{name}.sql").write_text(_opened(variant, head.format(body=body)))
        expected[name] = ("dev", want)
    args = ["build", "--project-dir", str(root), "--profiles-dir", str(root)]
    for _ in range(2):  # the second build appends to the incremental models
        capsys.readouterr()
        assert cli.run(args) == 0, capsys.readouterr().out
        for name, (output, want) in expected.items():
            assert _fetch(postgres_db, mariadb_db, schema, database, output, name) == want, name
    out = capsys.readouterr().out
    for path in ("sling_direct: table", "default_pushdown: incremental", "crucible: incremental",
                 "non_default_pushdown: table"):
        assert path in out, path


@pytest.mark.parametrize("variant", list(REFUSED), ids=list(REFUSED))
def test_a_text_that_is_not_one_query_is_refused_on_every_path(project, postgres_db, mariadb_db, capsys, variant):
    """Read by the tokenizer of the engine that would run it: nothing runs, the victim stays."""
    root, schema, database = project
    text, message = REFUSED[variant]
    with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                         dbname=postgres_db.database, autocommit=True) as con:
        con.execute(f"CREATE TABLE {schema}.victim AS SELECT 1 AS x")
    maria = pymysql.connect(host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
                            database=database, autocommit=True)
    with maria.cursor() as cur:
        cur.execute("CREATE TABLE victim AS SELECT 1 AS x")
    models = {name: (head, group, table) for name, (head, group, table, _) in PATHS.items()}
    models.update({name: (head, None, None) for name, (head, _) in CRUCIBLE.items()})
    args = ["build", "--project-dir", str(root), "--profiles-dir", str(root)]
    try:
        for name, (head, group, table) in models.items():
            for old in (root / "models").glob("*.sql"):
                old.unlink()
            select = _select(group, table) if group else JOINED
            body = text.format(select=select, hash="# end" if group == "maria" else "-- end")
            (root / "models" / f"{name}.sql").write_text(head.format(body=body))
            capsys.readouterr()
            assert cli.main(args) == 2, name
            err = capsys.readouterr().err
            assert err == f"wend: error: models/{name}.sql: model '{name}' {message}\n", err
            with maria.cursor() as cur:
                cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s", (database,))
                assert sorted(row[0] for row in cur.fetchall()) == ["items", "victim"]
            with psycopg.connect(host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
                                 dbname=postgres_db.database) as con:
                assert sorted(row[0] for row in con.execute(
                    "SELECT table_name FROM information_schema.tables WHERE table_schema = %s", [schema])) == [
                    "orders", "victim"]
    finally:
        maria.close()
