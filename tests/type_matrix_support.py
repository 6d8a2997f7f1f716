"""The type matrix's engines: a source database per engine, a project whose models move its
columns over the direct and crucible routes into each target, and reading back with each
engine's own client."""

from __future__ import annotations

import contextlib
import io
import logging
import sqlite3
import textwrap
import uuid
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import duckdb
import psycopg
import pymysql

ENGINES = ("postgres", "mariadb", "sqlite", "duckdb")
ROUTES = ("direct", "crucible")
# The output names of the project, by engine: where the sources live and where models land.
SOURCE_OUTPUT = {engine: f"{engine}_src" for engine in ENGINES}
TARGET_OUTPUT = {engine: f"{engine}_out" for engine in ENGINES}
SHORT = {"postgres": "pg", "mariadb": "my", "sqlite": "sl", "duckdb": "dk"}


@dataclass(frozen=True)
class Outcome:
    """What one model's build gave: its status and its error's whole text."""

    ok: bool
    message: str = ""


@dataclass
class Place:
    """The databases of the matrix: one source and one target per engine, plus the second input
    that sends a model through the crucible."""

    root: Path
    pg_host: str
    pg_port: int
    maria_host: str
    maria_port: int
    pg_source: str
    pg_target: str
    maria_source: str
    maria_target: str
    outcomes: dict[str, Outcome] = field(default_factory=dict)
    # The source tables of each engine that models read.
    tables: dict[str, set[str]] = field(default_factory=lambda: {engine: {"probe"} for engine in ENGINES})

    @property
    def sqlite_source(self) -> Path:
        return self.root / "source.db"

    @property
    def sqlite_target(self) -> Path:
        return self.root / "target.db"

    @property
    def duckdb_source(self) -> Path:
        return self.root / "source.duckdb"

    @property
    def duckdb_target(self) -> Path:
        return self.root / "target.duckdb"

    @classmethod
    @contextlib.contextmanager
    def created(cls, root: Path, postgres, mariadb):
        """A source and a target database on each server, dropped on leaving. The PostgreSQL
        source's sessions run in Asia/Kolkata, whose offsets in 1900 had seconds."""
        names = {side: f"wend_matrix_{side}_{uuid.uuid4().hex[:8]}" for side in ("source", "target")}
        with psycopg.connect(host=postgres.host, port=postgres.port, user=postgres.user, dbname="postgres",
                             autocommit=True) as con:
            for name in names.values():
                con.execute(f'CREATE DATABASE "{name}"')
            con.execute(f"ALTER DATABASE \"{names['source']}\" SET timezone = 'Asia/Kolkata'")
        maria = pymysql.connect(host=mariadb.host, port=mariadb.port, user=mariadb.user, password="", autocommit=True)
        try:
            with maria.cursor() as cur:
                for name in names.values():
                    cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
            place = cls(root, postgres.host, postgres.port, mariadb.host, mariadb.port,
                        names["source"], names["target"], names["source"], names["target"])
            with duckdb.connect(str(root / "aux.duckdb")) as con:
                con.execute("CREATE TABLE one AS SELECT 1 AS k")
            yield place
        finally:
            with psycopg.connect(host=postgres.host, port=postgres.port, user=postgres.user, dbname="postgres",
                                 autocommit=True) as con:
                for name in names.values():
                    con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            with maria.cursor() as cur:
                for name in names.values():
                    cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
            maria.close()

    # --- connections ---------------------------------------------------------------------

    def pg(self, database: str) -> psycopg.Connection:
        con = psycopg.connect(host=self.pg_host, port=self.pg_port, user="postgres", dbname=database, autocommit=True)
        con.execute("SET TimeZone = 'UTC'")
        return con

    def maria(self, database: str) -> pymysql.Connection:
        con = pymysql.connect(host=self.maria_host, port=self.maria_port, user="root", password="", database=database,
                              autocommit=True, charset="utf8mb4")
        with con.cursor() as cur:
            cur.execute("SET time_zone = '+00:00'")
        return con

    @contextlib.contextmanager
    def connect(self, engine: str, side: str):
        """A connection to the source or target database of an engine, closed on leaving."""
        if engine == "postgres":
            con = self.pg(self.pg_source if side == "source" else self.pg_target)
        elif engine == "mariadb":
            con = self.maria(self.maria_source if side == "source" else self.maria_target)
        elif engine == "sqlite":
            con = sqlite3.connect(self.sqlite_source if side == "source" else self.sqlite_target)
            con.text_factory = _text  # text that is not UTF-8 keeps its bytes
        else:
            # The source file in the newest storage, which alone holds every type.
            con = duckdb.connect(str(self.duckdb_source), config={"storage_compatibility_version": "latest"}) \
                if side == "source" else duckdb.connect(str(self.duckdb_target))
            con.execute("SET TimeZone = 'UTC'")
            if side == "source":  # RLE would keep one sign for -0.0 beside 0.0
                con.execute("SET disabled_compression_methods = 'rle'")
        try:
            yield con
        finally:
            if engine == "sqlite":
                con.commit()
            con.close()

    def execute(self, engine: str, side: str, statements: Iterable[str]) -> None:
        with self.connect(engine, side) as con:
            for statement in statements:
                if engine == "mariadb":
                    with con.cursor() as cur:
                        cur.execute(statement)
                else:
                    con.execute(statement)

    def fetch(self, engine: str, side: str, sql: str) -> list[tuple]:
        with self.connect(engine, side) as con:
            if engine == "mariadb":
                with con.cursor() as cur:
                    cur.execute(sql)
                    return list(cur.fetchall())
            return [tuple(row) for row in con.execute(sql).fetchall()]

    def quote(self, engine: str, name: str) -> str:
        return f"`{name}`" if engine == "mariadb" else f'"{name}"'

    def types(self, engine: str, side: str, table: str) -> dict[str, str] | None:
        """The table's columns and their types as the engine's catalogue spells them; none when
        there is no such table."""
        if engine == "postgres":
            rows = self.fetch(engine, side,
                              "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a"
                              f" WHERE a.attrelid = to_regclass('public.{table}') AND a.attnum > 0 AND NOT a.attisdropped")
        elif engine == "mariadb":
            database = self.maria_source if side == "source" else self.maria_target
            rows = self.fetch(engine, side,
                              "SELECT column_name, column_type FROM information_schema.columns"
                              f" WHERE table_schema = '{database}' AND table_name = '{table}'")
        elif engine == "sqlite":
            rows = [(r[1], r[2]) for r in self.fetch(engine, side, f"PRAGMA table_info('{table}')")]
        else:
            rows = self.fetch(engine, side, "SELECT column_name, data_type FROM information_schema.columns"
                                            f" WHERE table_name = '{table}' ORDER BY ordinal_position")
        return dict(rows) or None

    # --- the project ---------------------------------------------------------------------

    def write_project(self, models: dict[str, str]) -> Path:
        project = self.root / f"project_{uuid.uuid4().hex[:6]}"
        (project / "models").mkdir(parents=True)
        (project / "kiln_project.yml").write_text("name: matrix\nprofile: matrix\n")
        sources = ["sources:"]
        for engine in ENGINES:
            schema = {"postgres": "public", "mariadb": self.maria_source, "sqlite": "main", "duckdb": "main"}[engine]
            listed = ", ".join(f"{{name: {table}}}" for table in sorted(self.tables[engine]))
            sources.append(f"  - name: {SHORT[engine]}\n    connection: {SOURCE_OUTPUT[engine]}\n"
                           f"    schema: {schema}\n    tables: [{listed}]")
        sources.append("  - name: aux\n    connection: aux\n    schema: main\n    tables: [{name: one}]")
        (project / "models" / "sources.yml").write_text("\n".join(sources) + "\n")
        outputs = {
            "home": {"type": "duckdb", "path": str(self.root / "home.duckdb"), "schema": "main"},
            "aux": {"type": "duckdb", "path": str(self.root / "aux.duckdb"), "schema": "main"},
            SOURCE_OUTPUT["postgres"]: self._pg_output(self.pg_source),
            TARGET_OUTPUT["postgres"]: self._pg_output(self.pg_target),
            SOURCE_OUTPUT["mariadb"]: self._maria_output(self.maria_source),
            TARGET_OUTPUT["mariadb"]: self._maria_output(self.maria_target),
            SOURCE_OUTPUT["sqlite"]: {"type": "sqlite", "path": str(self.sqlite_source), "schema": "main"},
            TARGET_OUTPUT["sqlite"]: {"type": "sqlite", "path": str(self.sqlite_target), "schema": "main"},
            SOURCE_OUTPUT["duckdb"]: {"type": "duckdb", "path": str(self.duckdb_source), "schema": "main"},
            TARGET_OUTPUT["duckdb"]: {"type": "duckdb", "path": str(self.duckdb_target), "schema": "main"},
        }
        lines = ["matrix:", "  target: home", "  outputs:"]
        for name, config in outputs.items():
            body = ", ".join(f"{key}: {_yaml(value)}" for key, value in config.items())
            lines.append(f"    {name}: {{{body}}}")
        (project / "profiles.yml").write_text("\n".join(lines) + "\n")
        for name, sql in models.items():
            (project / "models" / f"{name}.sql").write_text(sql)
        return project

    def _pg_output(self, database: str) -> dict:
        return {"type": "postgres", "host": self.pg_host, "port": self.pg_port, "user": "postgres", "password": "",
                "dbname": database, "database": database, "schema": "public"}

    def _maria_output(self, database: str) -> dict:
        return {"type": "mariadb", "host": self.maria_host, "port": self.maria_port, "user": "root", "password": "",
                "database": database, "schema": database}

    def build(self, models: dict[str, str]) -> dict[str, Outcome]:
        """Builds the models in one run of the command; each model's outcome by name."""
        from wend import cli

        if not models:
            return {}
        project = self.write_project(models)
        errors = _Errors()
        logger = logging.getLogger("wend.tasks.paths")
        logger.addHandler(errors)
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                cli.run(["build", "--project-dir", str(project), "--profiles-dir", str(project)])
        finally:
            logger.removeHandler(errors)
        outcomes = {}
        for line in out.getvalue().splitlines():
            words = line.split()
            if len(words) >= 6 and words[1] == "of" and words[4] == "model" and words[5] in models:
                ok = words[3] == "OK"
                outcomes[words[5]] = Outcome(ok, "" if ok else errors.texts.get(words[5], line))
        for name in models:
            outcomes.setdefault(name, Outcome(False, "the model did not run"))
        self.outcomes.update(outcomes)
        return outcomes


class _Errors(logging.Handler):
    """The whole error text of each failed model, as its runner logs it."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.texts: dict[str, str] = {}

    def emit(self, record: logging.LogRecord) -> None:
        if record.msg == "WEND [%s]: %s" and isinstance(record.args, tuple) and len(record.args) == 2:
            self.texts[str(record.args[0])] = str(record.args[1])


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _yaml(value) -> str:
    if isinstance(value, int):
        return str(value)
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def model_sql(source_engine: str, table: str, route: str, target: str, columns: Sequence[str]) -> str:
    """A model that reads the given columns of the engine's probe table into the target: alone
    (one remote input, Sling's direct transfer) or beside a second remote input (the crucible,
    whose extraction the filter on id narrows to these columns)."""
    config = f"{{{{ config(target='{TARGET_OUTPUT[target]}') }}}}\n"
    source = f"{{{{ source('{SHORT[source_engine]}', '{table}') }}}}"
    if route == "direct":
        return config + f"select {', '.join(['id', *columns])} from {source}"
    named = ", ".join(f"s.{column}" for column in ["id", *columns])
    return config + textwrap.dedent(f"""\
        select {named} from {source} s
        cross join {{{{ source('aux', 'one') }}}} o
        where s.id > 0""")
