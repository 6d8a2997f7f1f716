"""A 1%-selective cross-engine model built with and without predicate pushdown, side by side.

The model joins a 1,000,000-row fact table on PostgreSQL with a 1,000-row dimension table on
MariaDB, keeps 1% of the facts with a top-level WHERE, and is built by `wend build` into a DuckDB
default target (the crucible path). "Without pushdown" is the same build with the optimizer
giving no extraction queries, so every input is extracted whole. Each build starts from an empty
stash. Figures:
- bytes extracted: the text bytes of every value the extractions wrote into DuckDB (the sum of
  `strlen(CAST(column AS VARCHAR))` over all rows and columns of each extracted table),
  with the rows beside them;
- wall time of the whole `wend build` of the model;
- the built tables must hold the same rows.
Goal: with pushdown, at most 2% of the bytes and 15% of the time.
Needs PostgreSQL on 127.0.0.1:5432 (postgres, trust) and MariaDB on 127.0.0.1:3306 (root, no
password); the databases it creates are dropped at the end.
Run: .venv/bin/python bench/bench_pushdown.py
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
import shutil
import sys
import tempfile
import time
import uuid
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import duckdb  # noqa: E402
import psycopg  # noqa: E402
import pymysql  # noqa: E402
import yaml  # noqa: E402

from wend import cli, toolchain  # noqa: E402
from wend.extraction.ferry import Ferry  # noqa: E402

PG = {"host": "127.0.0.1", "port": 5432, "user": "postgres"}
MARIADB = {"host": "127.0.0.1", "port": 3306, "user": "root", "password": ""}
FACTS = 1_000_000
CUSTOMERS = 1_000
ROUNDS = 2
BYTES_GOAL, TIME_GOAL = 0.02, 0.15
MODEL = "partner_orders"
MODEL_SQL = """\
select o.order_id, o.amount, o.ordered_at, c.name, c.country
from {{ source('shop', 'orders') }} o
join {{ source('crm', 'customers') }} c on c.customer_id = o.customer_id
where o.channel = 'partner'
"""


def _create_databases(name: str) -> None:
    with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
        con.execute(f'CREATE DATABASE "{name}"')
    with psycopg.connect(dbname=name, autocommit=True, **PG) as con:
        con.execute(
            "CREATE TABLE public.orders (order_id integer PRIMARY KEY, customer_id integer, channel text,"
            " amount numeric(12, 2), ordered_at timestamp)"
        )
        # one order in a hundred comes through the partner channel
        con.execute(
            "INSERT INTO public.orders SELECT g, 1 + g % 1000,"
            " CASE WHEN g % 100 = 0 THEN 'partner' ELSE 'web' END, (g % 50000) / 100.0,"
            f" timestamp '2024-01-01' + g * interval '1 minute' FROM generate_series(1, {FACTS}) g"
        )
        con.execute("VACUUM ANALYZE public.orders")
    con = pymysql.connect(autocommit=True, **MARIADB)
    try:
        with con.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
            cur.execute(f"CREATE TABLE `{name}`.customers (customer_id int PRIMARY KEY, name varchar(100),"
                        " country varchar(2))")
            cur.executemany(
                f"INSERT INTO `{name}`.customers VALUES (%s, %s, %s)",
                [(i, f"Customer {i}", ("DE", "FR", "US", "JP")[i % 4]) for i in range(1, CUSTOMERS + 1)],
            )
    finally:
        con.close()


def _drop_databases(name: str) -> None:
    with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
        con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    con = pymysql.connect(autocommit=True, **MARIADB)
    try:
        with con.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
    finally:
        con.close()


def _write_project(root: str, database: str) -> None:
    os.makedirs(os.path.join(root, "models"))
    outputs = {
        "warehouse": {"type": "duckdb", "path": os.path.join(root, "warehouse.duckdb"), "schema": "main"},
        "shop_pg": {"type": "postgres", "password": "", "dbname": database, "database": database,
                    "schema": "public", **{k: v for k, v in PG.items()}},
        "crm_maria": {"type": "mariadb", "database": database, "schema": database, **MARIADB},
    }
    files = {
        "kiln_project.yml": {"name": "bench", "profile": "bench", "model-paths": ["models"]},
        "profiles.yml": {"bench": {"target": "warehouse", "outputs": outputs}},
        "models/sources.yml": {"sources": [
            {"name": "shop", "connection": "shop_pg", "schema": "public", "tables": [{"name": "orders"}]},
            {"name": "crm", "connection": "crm_maria", "tables": [{"name": "customers"}]},
        ]},
    }
    for path, content in files.items():
        with open(os.path.join(root, path), "w") as handle:
            yaml.safe_dump(content, handle)
    with open(os.path.join(root, "models", f"{MODEL}.sql"), "w") as handle:
        handle.write(MODEL_SQL)


class _Meter:
    """Counts the rows and value bytes of every table the Ferry writes into a DuckDB file."""

    def __init__(self) -> None:
        self.rows = 0
        self.bytes = 0
        self.seconds = 0.0
        self.load_seconds = 0.0
        self.queries: list[str] = []
        self.calls: list[float] = []  # seconds of each Sling run, extractions then the load
        self._extract = Ferry.extract_to_duckdb
        self._load = Ferry.load_from_duckdb

    def extract_to_duckdb(self, ferry, source_config, duckdb_path, source_query, duckdb_table):
        start = time.perf_counter()
        result = self._extract(ferry, source_config, duckdb_path, source_query, duckdb_table)
        self.seconds += time.perf_counter() - start
        self.calls.append(time.perf_counter() - start)
        self.queries.append(source_query)
        with duckdb.connect(duckdb_path, read_only=True) as con:
            columns = [row[0] for row in con.execute(f'DESCRIBE "{duckdb_table}"').fetchall()]
            sizes = " + ".join(f'COALESCE(strlen(CAST("{c}" AS VARCHAR)), 0)' for c in columns)
            rows, size = con.execute(f'SELECT COUNT(*), COALESCE(SUM({sizes}), 0) FROM "{duckdb_table}"').fetchone()
        self.rows += rows
        self.bytes += size
        return result

    def load_from_duckdb(self, ferry, *args, **kwargs):
        start = time.perf_counter()
        result = self._load(ferry, *args, **kwargs)
        self.load_seconds = time.perf_counter() - start
        return result


def _build(root: str, pushdown: bool) -> tuple[float, _Meter, list[tuple], str]:
    shutil.rmtree(os.path.join(root, ".wend"), ignore_errors=True)
    meter = _Meter()
    patches = [mock.patch.object(Ferry, "extract_to_duckdb",
                                 lambda self, *a: meter.extract_to_duckdb(self, *a)),
               mock.patch.object(Ferry, "load_from_duckdb",
                                 lambda self, *a, **k: meter.load_from_duckdb(self, *a, **k))]
    if not pushdown:
        patches.append(mock.patch("wend.tasks.paths.crucible.optimize_extractions", lambda *a, **k: {}))
    out = io.StringIO()
    with contextlib.ExitStack() as stack:
        for patch in patches:
            stack.enter_context(patch)
        stack.enter_context(contextlib.redirect_stdout(out))
        start = time.perf_counter()
        code = cli.run(["build", "--select", MODEL, "--project-dir", root, "--profiles-dir", root])
        seconds = time.perf_counter() - start
    line = next((text for text in out.getvalue().splitlines() if f"model {MODEL} " in text), "")
    if code != 0 or " crucible:" not in line:
        raise SystemExit(f"the build did not run on the crucible path:\n{out.getvalue()}")
    with duckdb.connect(os.path.join(root, "warehouse.duckdb"), read_only=True) as con:
        rows = sorted(con.execute(f"SELECT * FROM main.{MODEL}").fetchall())
    return seconds, meter, rows, line.strip()


def main() -> None:
    logging.disable(logging.WARNING)
    toolchain.prepare()
    name = f"wend_bench_{uuid.uuid4().hex[:10]}"
    _create_databases(name)
    try:
        with tempfile.TemporaryDirectory(prefix="wend_bench_") as root:
            _write_project(root, name)
            best = {True: None, False: None}
            results = {}
            for _ in range(ROUNDS):
                for pushdown in (True, False):
                    seconds, meter, rows, line = _build(root, pushdown)
                    results.setdefault(pushdown, rows)
                    assert rows == results[pushdown], "two builds of the same model differ"
                    if best[pushdown] is None or seconds < best[pushdown][0]:
                        best[pushdown] = (seconds, meter, line)
    finally:
        _drop_databases(name)

    on_seconds, on, on_line = best[True]
    off_seconds, off, off_line = best[False]
    equal = results[True] == results[False]
    byte_ratio = on.bytes / off.bytes
    time_ratio = on_seconds / off_seconds
    print(f"model: {FACTS:,} PostgreSQL facts joined with {CUSTOMERS:,} MariaDB customers, 1% kept;"
          f" built into DuckDB; best of {ROUNDS} builds each")
    print(f"with pushdown:    {on_seconds:6.2f} s build ({on.seconds:.2f} s extracting),"
          f" {on.rows:>9,} rows, {on.bytes:>12,} bytes extracted")
    print(f"without pushdown: {off_seconds:6.2f} s build ({off.seconds:.2f} s extracting),"
          f" {off.rows:>9,} rows, {off.bytes:>12,} bytes extracted")
    for label, meter, seconds in (("with", on, on_seconds), ("without", off, off_seconds)):
        runs = ", ".join(f"{value:.2f} s" for value in meter.calls)
        rest = seconds - meter.seconds - meter.load_seconds
        print(f"  {label} pushdown, Sling runs: extractions {runs}; result load {meter.load_seconds:.2f} s;"
              f" everything else {rest:.2f} s")
    print(f"  {on_line}")
    print(f"  {off_line}")
    print(f"extraction queries with pushdown: {on.queries}")
    print(f"results equal: {equal} ({len(results[True]):,} rows)")
    print(f"bytes ratio: {byte_ratio:.2%} (goal at most {BYTES_GOAL:.0%}: {'met' if byte_ratio <= BYTES_GOAL else 'MISSED'})")
    print(f"time ratio:  {time_ratio:.2%} (goal at most {TIME_GOAL:.0%}: {'met' if time_ratio <= TIME_GOAL else 'MISSED'})")
    print(f"  extraction time alone: {on.seconds / off.seconds:.2%}")
    if not equal:
        raise SystemExit("the two builds give different results")


if __name__ == "__main__":
    main()
