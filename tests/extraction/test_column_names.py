"""Column names from the data: carried as one quoted identifier, or refused before anything runs."""

from __future__ import annotations

import sqlite3

import duckdb
import pytest

from wend.extraction.ferry import Ferry

HOSTILE = 'u"); drop table sentinel; --'
# Sling fills its placeholders in the DDL it runs, quotes and all.
PLACEHOLDER = 'x{table}'
# Names that every route carries as they are.
CARRIED = ["a b", "Mixed Case", "ü é", "a-b", "select", "a'b", "a--b", "a\\b", "line\nbreak", "50%", "{a", "UPPER"]
# The other engines' quote character, which a target carries.
OTHER_QUOTE = {"mariadb": 'a"b', "postgres": "a`b", "sqlite": "a`b"}
# Routes: source engine, target engine.
ROUTES = [("mariadb", "postgres"), ("mariadb", "sqlite"), ("postgres", "mariadb"), ("postgres", "sqlite"),
          ("duckdb", "postgres"), ("duckdb", "mariadb"), ("duckdb", "sqlite")]


class Places:
    """A source table with one named column on each engine, and what the target holds after."""

    def __init__(self, postgres_db, mariadb_db, pg_connect, mariadb_connect, tmp_path):
        self.pg_db, self.maria_db = postgres_db, mariadb_db
        self.pg, self.maria = pg_connect(), mariadb_connect()
        self.lite, self.duck = str(tmp_path / "t.db"), str(tmp_path / "s.duckdb")

    def config(self, engine):
        return {"postgres": self.pg_db.output(), "mariadb": self.maria_db.output(),
                "sqlite": {"type": "sqlite", "path": self.lite},
                "duckdb": {"type": "duckdb", "path": self.duck}}[engine]

    def table(self, engine, name):
        return {"postgres": f"public.{name}", "mariadb": f"{self.maria_db.database}.{name}",
                "sqlite": f"main.{name}", "duckdb": name}[engine]

    def execute(self, engine, *statements):
        if engine == "postgres":
            for statement in statements:
                self.pg.execute(statement)
        elif engine == "mariadb":
            with self.maria.cursor() as cur:
                for statement in statements:
                    cur.execute(statement)
        else:
            con = sqlite3.connect(self.lite) if engine == "sqlite" else duckdb.connect(self.duck)
            for statement in statements:
                con.execute(statement)
            con.commit()
            con.close()

    def source(self, engine, column):
        quote = "`" if engine == "mariadb" else '"'
        quoted = quote + column.replace(quote, quote * 2) + quote
        self.execute(engine, "DROP TABLE IF EXISTS src", f"CREATE TABLE src (id int, {quoted} varchar(20))",
                     "INSERT INTO src VALUES (1, 'x')")

    def columns(self, engine, table):
        """The target table's column names, or None where it does not exist."""
        if engine == "postgres":
            found = self.pg.execute(
                "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass(%s) AND attnum > 0 ORDER BY attnum",
                [f"public.{table}"]).fetchall()
            exists = self.pg.execute("SELECT to_regclass(%s)", [f"public.{table}"]).fetchone()[0]
        elif engine == "mariadb":
            with self.maria.cursor() as cur:
                cur.execute("SELECT column_name FROM information_schema.columns WHERE table_schema = %s"
                            " AND table_name = %s ORDER BY ordinal_position", (self.maria_db.database, table))
                found = cur.fetchall()
            exists = bool(found)
        else:
            con = sqlite3.connect(self.lite)
            found = [(row[1],) for row in con.execute(f"PRAGMA table_info({table})")]
            con.close()
            exists = bool(found)
        return [row[0] for row in found] if exists else None


@pytest.fixture
def places(postgres_db, mariadb_db, pg_connect, mariadb_connect, tmp_path):
    return Places(postgres_db, mariadb_db, pg_connect, mariadb_connect, tmp_path)


@pytest.mark.parametrize("source, target", ROUTES, ids=[f"{s}-to-{t}" for s, t in ROUTES])
def test_a_hostile_column_name_is_refused_and_runs_nothing(places, source, target):
    places.execute(target, "CREATE TABLE IF NOT EXISTS sentinel (i int)", "DROP TABLE IF EXISTS dst")
    ferry = Ferry()
    for name in (HOSTILE, PLACEHOLDER):
        places.source(source, name)
        with pytest.raises(Exception) as raised:
            if source == "duckdb":  # a crucible result on its way to the target
                ferry.load_from_duckdb(places.duck, places.config(target), "SELECT * FROM src",
                                       places.table(target, "dst"))
            else:
                ferry.extract_to_target(places.config(source), places.config(target), "SELECT * FROM src",
                                        places.table(target, "dst"))
        message = str(raised.value)
        assert message.startswith(f"column {name!r} cannot be written to {target}") and "\n" not in message
        assert places.columns(target, "sentinel") == ["i"]
        assert places.columns(target, "dst") is None


@pytest.mark.parametrize("source, target", ROUTES, ids=[f"{s}-to-{t}" for s, t in ROUTES])
def test_awkward_column_names_arrive_as_they_are(places, source, target):
    ferry = Ferry()
    for name in [*CARRIED, OTHER_QUOTE[target]]:
        places.execute(target, "DROP TABLE IF EXISTS dst")
        places.source(source, name)
        if source == "duckdb":
            ferry.load_from_duckdb(places.duck, places.config(target), "SELECT * FROM src", places.table(target, "dst"))
        else:
            ferry.load_cross_target(places.config(source), places.config(target), places.table(source, "src"),
                                    places.table(target, "dst"))
        assert places.columns(target, "dst") == ["id", name], name


BLANK_AT_END = "a b "


# MariaDB itself makes no column whose name ends in a blank.
BLANK_ROUTES = [(source, target) for source, target in ROUTES if source != "mariadb"]


@pytest.mark.parametrize("source, target", BLANK_ROUTES, ids=[f"{s}-to-{t}" for s, t in BLANK_ROUTES])
def test_a_name_ending_in_a_blank_is_refused_by_mariadb_alone(places, source, target):
    places.execute(target, "DROP TABLE IF EXISTS dst")
    places.source(source, BLANK_AT_END)
    ferry = Ferry()

    def move():
        if source == "duckdb":
            ferry.load_from_duckdb(places.duck, places.config(target), "SELECT * FROM src", places.table(target, "dst"))
        else:
            ferry.extract_to_target(places.config(source), places.config(target), "SELECT * FROM src",
                                    places.table(target, "dst"))

    if target != "mariadb":
        move()
        assert places.columns(target, "dst") == ["id", BLANK_AT_END]
        return
    with pytest.raises(ValueError) as raised:
        move()
    message = str(raised.value)
    assert message.startswith(f"column {BLANK_AT_END!r} cannot be written to mariadb") and "\n" not in message
    assert "a blank at its end" in message and places.columns(target, "dst") is None


@pytest.mark.parametrize("source", ["postgres", "mariadb"])
def test_names_keep_their_case_into_duckdb(places, source):
    places.source(source, "UPPER")
    target = str(places.duck).replace("s.duckdb", "t.duckdb")
    Ferry().extract_to_duckdb(places.config(source), target, "SELECT * FROM src", "dst")
    with duckdb.connect(target) as con:
        assert [row[0] for row in con.execute("DESCRIBE dst").fetchall()] == ["id", "UPPER"]
