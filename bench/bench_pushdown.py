"""1%-selective cross-engine models built with and without predicate pushdown, side by side.

The first model joins a 1,000,000-row fact table on PostgreSQL with a 1,000-row dimension table
on MariaDB, keeps 1% of the facts with a top-level WHERE, and is built by `wend build` into a
DuckDB default target (the crucible path). "Without pushdown" is the same build with the
optimizer giving no extraction queries, so every input is extracted whole. Each build starts from
an empty stash. Figures:
- bytes extracted: the text bytes of every value the extractions wrote into DuckDB (the sum of
  `strlen(CAST(column AS VARCHAR))` over all rows and columns of each extracted table),
  with the rows beside them;
- wall time of the whole `wend build` of the model;
- the built tables must hold the same rows.
Goal: with pushdown, at most 2% of the bytes and 15% of the time.

Then one model per filter that used to extract its whole table, each keeping 1% of 1,000,000
facts joined with 1,000 rows of the other engine: MariaDB `=` and `IN` on text under the
server's default collation, a boolean (PostgreSQL boolean, MariaDB tinyint(1)), a LIKE prefix on
each, and on PostgreSQL a timestamptz range and an OR of two ranges. Each is built with pushdown
and compared with the same models built without it (the whole tables, extracted once for all).
Goal: each under 2% of the bytes, the same rows.

`--quick` runs everything at 2,000 facts once, prints the figures and checks the results, and
asserts no goal (the test suite runs it so that a changed signature cannot break the script).
Needs PostgreSQL on 127.0.0.1:5432 (postgres, trust) and MariaDB on 127.0.0.1:3306 (root, no
password); the databases it creates are dropped at the end.
Run: .venv/bin/python bench/bench_pushdown.py [--quick]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import logging
import os
import shutil
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import duckdb  # noqa: E402
import psycopg  # noqa: E402
import pymysql  # noqa: E402
import yaml  # noqa: E402

from wend import cli, toolchain  # noqa: E402
from wend.extraction import duckfile  # noqa: E402
from wend.extraction.ferry import Ferry  # noqa: E402

PG = {"host": "127.0.0.1", "port": 5432, "user": "postgres"}
MARIADB = {"host": "127.0.0.1", "port": 3306, "user": "root", "password": ""}
BYTES_GOAL, TIME_GOAL = 0.02, 0.15
MODEL = "partner_orders"
MODEL_SQL = """\
select o.order_id, o.amount, o.ordered_at, c.name, c.country
from {{ source('shop', 'orders') }} o
join {{ source('crm', 'customers') }} c on c.customer_id = o.customer_id
where o.channel = 'partner'
"""
# Where the crucible path takes the optimizer from.
_OPTIMIZER_USER = "wend.tasks.paths.crucible.optimize_extractions"


@dataclass(frozen=True)
class Size:
    facts: int
    customers: int
    rounds: int


FULL = Size(1_000_000, 1_000, 2)
QUICK = Size(2_000, 50, 1)


@dataclass(frozen=True)
class Filter:
    model: str
    facts: str  # the engine of the fact table: "pg" or "maria"
    where: str  # on the facts, aliased o


def _filters(size: Size) -> list[Filter]:
    low, high = size.facts // 200, size.facts - size.facts // 200
    return [
        Filter("maria_status_eq", "maria", "o.status = 'paid'"),
        Filter("maria_status_in", "maria", "o.status in ('shipped', 'refunded')"),
        Filter("maria_flag_true", "maria", "o.flag = true"),
        Filter("maria_code_like", "maria", "o.code like 'abc%'"),
        Filter("pg_created_range", "pg", f"o.created_at >= '{_day_of(size, size.facts - size.facts // 100)}'"),
        Filter("pg_paid_true", "pg", "o.paid = true"),
        Filter("pg_id_or", "pg", f"(o.order_id <= {low} or o.order_id > {high})"),
        Filter("pg_code_like", "pg", "o.code like 'abc%'"),
    ]


def _minutes(size: Size) -> int:
    """Minutes between two facts: the facts span the same two years at every size."""
    return max(1, FULL.facts // size.facts)


def _day_of(size: Size, order_id: int) -> str:
    """The day after the moment of a fact, written without a zone."""
    moment = duckdb.sql(f"SELECT (TIMESTAMP '2024-01-01' + INTERVAL {order_id * _minutes(size)} MINUTE"
                        " + INTERVAL 1 DAY)::DATE::VARCHAR").fetchone()[0]
    return moment


def _create_databases(name: str, size: Size) -> None:
    with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
        con.execute(f'CREATE DATABASE "{name}"')
    with psycopg.connect(dbname=name, autocommit=True, **PG) as con:
        con.execute(
            "CREATE TABLE public.orders (order_id integer PRIMARY KEY, customer_id integer, channel text,"
            " amount numeric(12, 2), ordered_at timestamp, created_at timestamptz, paid boolean, code text)"
        )
        # one order in a hundred comes through the partner channel, is paid, has an 'abc' code
        con.execute(
            "INSERT INTO public.orders SELECT g, 1 + g %% %s,"
            " CASE WHEN g %% 100 = 0 THEN 'partner' ELSE 'web' END, (g %% 50000) / 100.0,"
            " timestamp '2024-01-01' + g * interval '1 minute',"
            " timestamptz '2024-01-01 00:00:00+00' + g * %s * interval '1 minute',"
            " g %% 100 = 1, CASE WHEN g %% 100 = 2 THEN 'abc' ELSE 'xyz' END || g"
            " FROM generate_series(1, %s) g",
            (size.customers, _minutes(size), size.facts),
        )
        con.execute("CREATE TABLE public.customers (customer_id int PRIMARY KEY, name text, country text)")
        con.execute("INSERT INTO public.customers SELECT g, 'Customer ' || g, (ARRAY['DE','FR','US','JP'])[1 + g %% 4]"
                    " FROM generate_series(1, %s) g", (size.customers,))
        con.execute("VACUUM ANALYZE public.orders")
    con = pymysql.connect(autocommit=True, **MARIADB)
    try:
        with con.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
            cur.execute(f"USE `{name}`")  # where the sequence engine's seq_1_to_N tables are read
            cur.execute(f"CREATE TABLE `{name}`.customers (customer_id int PRIMARY KEY, name varchar(100),"
                        " country varchar(2))")
            cur.executemany(
                f"INSERT INTO `{name}`.customers VALUES (%s, %s, %s)",
                [(i, f"Customer {i}", ("DE", "FR", "US", "JP")[i % 4]) for i in range(1, size.customers + 1)],
            )
            # Under the default collation: 'paid' 1%, 'shipped' and 'refunded' 0.5% each, 'PAID'
            # 0.1% (which = 'paid' finds there and DuckDB drops).
            cur.execute(f"CREATE TABLE `{name}`.orders (order_id int PRIMARY KEY, customer_id int,"
                        " status varchar(20), flag tinyint(1), code varchar(20), amount decimal(12, 2))")
            cur.execute(
                f"INSERT INTO `{name}`.orders SELECT seq, 1 + seq % {size.customers},"
                " CASE WHEN seq % 100 = 0 THEN 'paid' WHEN seq % 200 = 1 THEN 'shipped'"
                " WHEN seq % 200 = 3 THEN 'refunded' WHEN seq % 1000 = 5 THEN 'PAID' ELSE 'open' END,"
                " seq % 100 = 2, CONCAT(IF(seq % 100 = 4, 'abc', 'xyz'), seq), (seq % 50000) / 100"
                f" FROM seq_1_to_{size.facts}"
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


def _write_project(root: str, database: str, filters: list[Filter]) -> None:
    os.makedirs(os.path.join(root, "models"))
    outputs = {
        "warehouse": {"type": "duckdb", "path": os.path.join(root, "warehouse.duckdb"), "schema": "main"},
        "shop_pg": {"type": "postgres", "password": "", "dbname": database, "database": database,
                    "schema": "public", **PG},
        "crm_maria": {"type": "mariadb", "database": database, "schema": database, **MARIADB},
    }
    files = {
        "kiln_project.yml": {"name": "bench", "profile": "bench", "model-paths": ["models"]},
        "profiles.yml": {"bench": {"target": "warehouse", "outputs": outputs}},
        "models/sources.yml": {"sources": [
            {"name": "shop", "connection": "shop_pg", "schema": "public",
             "tables": [{"name": "orders"}, {"name": "customers"}]},
            {"name": "crm", "connection": "crm_maria", "tables": [{"name": "customers"}, {"name": "orders"}]},
        ]},
    }
    for path, content in files.items():
        with open(os.path.join(root, path), "w") as handle:
            yaml.safe_dump(content, handle)
    models = {MODEL: MODEL_SQL}
    for item in filters:
        facts, other = ("shop", "crm") if item.facts == "pg" else ("crm", "shop")
        models[item.model] = (
            f"select o.order_id, c.name\nfrom {{{{ source('{facts}', 'orders') }}}} o\n"
            f"join {{{{ source('{other}', 'customers') }}}} c on c.customer_id = o.customer_id\nwhere {item.where}\n"
        )
    for name, sql in models.items():
        with open(os.path.join(root, "models", f"{name}.sql"), "w") as handle:
            handle.write(sql)


class _Meter:
    """Counts the rows and value bytes of every table the Ferry writes into a DuckDB file."""

    def __init__(self) -> None:
        self.rows = 0
        self.bytes = 0
        self.seconds = 0.0
        self.load_seconds = 0.0
        self.queries: list[str] = []
        self.calls: list[float] = []  # seconds of each Sling run, extractions then the load
        self.by_table: dict[str, int] = {}  # bytes of each extracted table, by its cache name
        self._extract = Ferry.extract_to_duckdb
        self._load = Ferry.load_from_duckdb

    def extract_to_duckdb(self, ferry, source_config, duckdb_path, source_query, duckdb_table, *args, **kwargs):
        start = time.perf_counter()
        result = self._extract(ferry, source_config, duckdb_path, source_query, duckdb_table, *args, **kwargs)
        self.seconds += time.perf_counter() - start
        self.calls.append(time.perf_counter() - start)
        self.queries.append(source_query)
        with duckfile.session(duckdb_path, read_only=True) as con:
            columns = [row[0] for row in con.execute(f'DESCRIBE "{duckdb_table}"').fetchall()]
            sizes = " + ".join(f'COALESCE(strlen(CAST("{c}" AS VARCHAR)), 0)' for c in columns)
            rows, size = con.execute(f'SELECT COUNT(*), COALESCE(SUM({sizes}), 0) FROM "{duckdb_table}"').fetchone()
        self.rows += rows
        self.bytes += size
        self.by_table[duckdb_table] = size
        return result

    def load_from_duckdb(self, ferry, *args, **kwargs):
        start = time.perf_counter()
        result = self._load(ferry, *args, **kwargs)
        self.load_seconds = time.perf_counter() - start
        return result


def _without_pushdown() -> list:
    return [mock.patch(_OPTIMIZER_USER, lambda *a, **k: {})]


def _build(root: str, models: list[str], pushdown: bool) -> tuple[float, _Meter, dict[str, list[tuple]], str]:
    shutil.rmtree(os.path.join(root, ".wend"), ignore_errors=True)
    meter = _Meter()
    patches = [mock.patch.object(Ferry, "extract_to_duckdb",
                                 lambda self, *a, **k: meter.extract_to_duckdb(self, *a, **k)),
               mock.patch.object(Ferry, "load_from_duckdb",
                                 lambda self, *a, **k: meter.load_from_duckdb(self, *a, **k))]
    if not pushdown:
        patches.extend(_without_pushdown())
    out = io.StringIO()
    with contextlib.ExitStack() as stack:
        for patch in patches:
            stack.enter_context(patch)
        stack.enter_context(contextlib.redirect_stdout(out))
        start = time.perf_counter()
        code = cli.run(["build", "--select", *models, "--project-dir", root, "--profiles-dir", root])
        seconds = time.perf_counter() - start
    lines = [text for text in out.getvalue().splitlines() if any(f"model {m} " in text for m in models)]
    if code != 0 or len(lines) != len(models) or not all(" crucible:" in line for line in lines):
        raise SystemExit(f"the build did not run on the crucible path:\n{out.getvalue()}")
    rows = {}
    with duckdb.connect(os.path.join(root, "warehouse.duckdb"), read_only=True) as con:
        for model in models:
            rows[model] = sorted(con.execute(f"SELECT * FROM main.{model}").fetchall())
    return seconds, meter, rows, lines[0].strip()


def _first_model(root: str, size: Size) -> bool:
    """The joined model's figures; whether its results agree."""
    best = {True: None, False: None}
    results: dict[bool, list[tuple]] = {}
    for _ in range(size.rounds):
        for pushdown in (True, False):
            seconds, meter, rows, line = _build(root, [MODEL], pushdown)
            results.setdefault(pushdown, rows[MODEL])
            assert rows[MODEL] == results[pushdown], "two builds of the same model differ"
            if best[pushdown] is None or seconds < best[pushdown][0]:
                best[pushdown] = (seconds, meter, line)
    on_seconds, on, on_line = best[True]
    off_seconds, off, off_line = best[False]
    equal = results[True] == results[False]
    byte_ratio = on.bytes / off.bytes
    time_ratio = on_seconds / off_seconds
    print(f"model: {size.facts:,} PostgreSQL facts joined with {size.customers:,} MariaDB customers, 1% kept;"
          f" built into DuckDB; best of {size.rounds} builds each")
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
    print(f"bytes ratio: {byte_ratio:.2%} (goal at most {BYTES_GOAL:.0%}: {_met(byte_ratio, BYTES_GOAL)})")
    print(f"time ratio:  {time_ratio:.2%} (goal at most {TIME_GOAL:.0%}: {_met(time_ratio, TIME_GOAL)})")
    print(f"  extraction time alone: {on.seconds / off.seconds:.2%}")
    return equal


def _filter_models(root: str, filters: list[Filter]) -> bool:
    """Each filter's bytes with pushdown against its whole inputs; whether all results agree."""
    models = [item.model for item in filters]
    whole_seconds, whole, expected, _ = _build(root, models, pushdown=False)
    # Without pushdown the four tables are extracted whole once, shared by every model.
    tables = ("shop__orders", "crm__customers", "crm__orders", "shop__customers")
    if any(table not in whole.by_table for table in tables):
        raise SystemExit(f"the whole tables were not all extracted: {list(whole.by_table)}")
    whole_by_facts = {"pg": whole.by_table["shop__orders"] + whole.by_table["crm__customers"],
                      "maria": whole.by_table["crm__orders"] + whole.by_table["shop__customers"]}
    print(f"filters that extracted whole tables before, 1% kept, bytes with pushdown vs the whole inputs"
          f" ({whole.rows:,} rows, {sum(whole.by_table.values()):,} bytes extracted once for all {len(models)}"
          f" models built without pushdown in {whole_seconds:.2f} s):")
    all_equal = True
    for item in filters:
        seconds, meter, rows, _ = _build(root, [item.model], pushdown=True)
        equal = rows[item.model] == expected[item.model]
        all_equal = all_equal and equal
        ratio = meter.bytes / whole_by_facts[item.facts]
        facts_query = next((query for query in meter.queries if "orders" in query), "")
        print(f"  {item.model:<18} {item.where:<55} {meter.rows:>9,} rows {ratio:7.2%}"
              f" (goal under {BYTES_GOAL:.0%}: {_met(ratio, BYTES_GOAL)}), {seconds:.2f} s,"
              f" results equal: {equal} ({len(rows[item.model]):,} rows)")
        print(f"    {facts_query}")
    return all_equal


_judged = True  # the goals are for the full size only


def _met(ratio: float, goal: float) -> str:
    if not _judged:
        return "not judged at this size"
    return "met" if ratio <= goal else "MISSED"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 facts, one build each, no goal")
    global _judged
    size = QUICK if parser.parse_args(argv).quick else FULL
    _judged = size is FULL
    logging.disable(logging.WARNING)
    toolchain.prepare()
    name = f"wend_bench_{uuid.uuid4().hex[:10]}"
    filters = _filters(size)
    try:
        _create_databases(name, size)
        with tempfile.TemporaryDirectory(prefix="wend_bench_") as root:
            _write_project(root, name, filters)
            equal = _first_model(root, size)
            equal = _filter_models(root, filters) and equal
    finally:
        _drop_databases(name)
    if not equal:
        raise SystemExit("builds with and without pushdown give different results")


if __name__ == "__main__":
    main()
