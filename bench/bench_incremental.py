"""Two builds of an unchanged incremental crucible model: source rows extracted and time of each.

The model keeps the purchases among 200,000 events on PostgreSQL, joined with 50 products in a
SQLite file, built by `wend build` into a DuckDB default target; it is materialized incremental
on the events' timestamp (the example shop project's `purchases` model). Nothing changes between
the two builds. Rows extracted are the run's own count (the model's progress line), with the rows
of each extraction beside it. Goal: the second build extracts only the source rows at the
watermark (read again for ties under unique_key; here 1), and nothing else.
Needs PostgreSQL on 127.0.0.1:5432 (postgres, trust); the database is dropped at the end.
Run: .venv/bin/python bench/bench_incremental.py [--quick]   (--quick: 2,000 events, no goal)
"""

from __future__ import annotations

import argparse
import contextlib
import io
import logging
import os
import re
import sqlite3
import sys
import tempfile
import time
import uuid
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import duckdb  # noqa: E402
import psycopg  # noqa: E402
import yaml  # noqa: E402

from wend import cli, toolchain  # noqa: E402
from wend.extraction.ferry import Ferry  # noqa: E402

PG = {"host": "127.0.0.1", "port": 5432, "user": "postgres"}
EVENTS = 200_000
PRODUCTS = 50
MODEL = "purchases"
MODEL_SQL = """\
{{ config(materialized='incremental', incremental_key='occurred_at',
          incremental_source='crm.events', unique_key='event_id') }}
select
    e.event_id,
    e.customer_id,
    p.name as product,
    e.quantity * p.price_cents as amount_cents,
    e.occurred_at
from {{ source('crm', 'events') }} e
join {{ source('legacy', 'products') }} p on p.product_id = e.product_id
where e.kind = 'purchase'
"""
TIES = 1  # the newest purchase, event 200,000, alone at its minute
_EXTRACTED = re.compile(r"(\d+) source rows extracted")


def _create_database(name: str, events: int) -> None:
    with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
        con.execute(f'CREATE DATABASE "{name}"')
    with psycopg.connect(dbname=name, autocommit=True, **PG) as con:
        con.execute(
            "CREATE TABLE public.events (event_id integer PRIMARY KEY, customer_id integer, kind text,"
            " product_id integer, quantity integer, occurred_at timestamp)"
        )
        con.execute(
            "INSERT INTO public.events SELECT g, 1 + g % 500, CASE WHEN g % 4 = 0 THEN 'purchase' ELSE 'view' END,"
            f" 1 + g % {PRODUCTS}, 1 + g % 5, timestamp '2024-01-01' + g * interval '1 minute'"
            f" FROM generate_series(1, {events}) g"
        )


def _drop_database(name: str) -> None:
    with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
        con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def _write_project(root: str, database: str) -> None:
    os.makedirs(os.path.join(root, "models"))
    legacy = os.path.join(root, "legacy.db")
    with contextlib.closing(sqlite3.connect(legacy)) as con:
        con.execute("CREATE TABLE products (product_id integer PRIMARY KEY, name text, price_cents integer)")
        con.executemany("INSERT INTO products VALUES (?, ?, ?)",
                        [(i, f"Product {i}", 100 * i) for i in range(1, PRODUCTS + 1)])
        con.commit()
    outputs = {
        "warehouse": {"type": "duckdb", "path": os.path.join(root, "warehouse.duckdb"), "schema": "main"},
        "crm": {"type": "postgres", "password": "", "dbname": database, "database": database,
                "schema": "public", **PG},
        "legacy": {"type": "sqlite", "path": legacy, "schema": "main"},
    }
    files = {
        "kiln_project.yml": {"name": "bench", "profile": "bench", "model-paths": ["models"]},
        "profiles.yml": {"bench": {"target": "warehouse", "outputs": outputs}},
        "models/sources.yml": {"sources": [
            {"name": "crm", "connection": "crm", "schema": "public", "tables": [{"name": "events"}]},
            {"name": "legacy", "connection": "legacy", "tables": [{"name": "products"}]},
        ]},
    }
    for path, content in files.items():
        with open(os.path.join(root, path), "w") as handle:
            yaml.safe_dump(content, handle)
    with open(os.path.join(root, "models", f"{MODEL}.sql"), "w") as handle:
        handle.write(MODEL_SQL)


def _build(root: str) -> tuple[float, int, list[tuple[str, int]], int, str]:
    """Seconds, rows extracted, (query, rows) of each extraction, target rows, progress line."""
    extractions: list[tuple[str, int]] = []
    extract = Ferry.extract_to_duckdb

    def metered(ferry, source_config, duckdb_path, query, table, *args, **kwargs):
        result = extract(ferry, source_config, duckdb_path, query, table, *args, **kwargs)
        with duckdb.connect(duckdb_path, read_only=True) as con:
            written = con.execute("SELECT COUNT(*) FROM duckdb_tables() WHERE schema_name = 'main'"
                                  " AND table_name = ?", [table]).fetchone()[0]
            # Sling writes no table when the query gives no rows
            count = con.execute(f'SELECT COUNT(*) FROM "{table}"').fetchone()[0] if written else 0
        extractions.append((query, count))
        return result

    out = io.StringIO()
    with mock.patch.object(Ferry, "extract_to_duckdb", metered), contextlib.redirect_stdout(out):
        start = time.perf_counter()
        code = cli.run(["build", "--select", MODEL, "--project-dir", root, "--profiles-dir", root])
        seconds = time.perf_counter() - start
    line = next((text.strip() for text in out.getvalue().splitlines() if f"model {MODEL} " in text), "")
    found = _EXTRACTED.search(line)
    if code != 0 or " crucible:" not in line or not found:
        raise SystemExit(f"the build did not run on the crucible path:\n{out.getvalue()}")
    with duckdb.connect(os.path.join(root, "warehouse.duckdb"), read_only=True) as con:
        rows = con.execute(f"SELECT COUNT(*) FROM main.{MODEL}").fetchone()[0]
    return seconds, int(found.group(1)), extractions, rows, line


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tiny size: figures and checks, no goal")
    quick = parser.parse_args().quick
    events = 2_000 if quick else EVENTS
    logging.disable(logging.WARNING)
    toolchain.prepare()
    name = f"wend_bench_{uuid.uuid4().hex[:10]}"
    _create_database(name, events)
    try:
        with tempfile.TemporaryDirectory(prefix="wend_bench_") as root:
            _write_project(root, name)
            builds = [_build(root), _build(root)]
    finally:
        _drop_database(name)

    print(f"incremental model: purchases among {events:,} PostgreSQL events joined with {PRODUCTS} SQLite"
          f" products, built into DuckDB; nothing changes between the builds")
    for number, (seconds, extracted, extractions, rows, line) in enumerate(builds, 1):
        print(f"build {number}: {seconds:5.2f} s, {extracted:>7,} source rows extracted, {rows:,} rows in the target")
        for query, count in extractions:
            print(f"    {count:>7,} rows  {query}")
        print(f"    {line}")
    first, second = builds
    print(f"second build / first: {second[0] / first[0]:.0%} of the time,"
          f" {second[1] / first[1]:.2%} of the rows extracted")
    if first[3] != second[3] or first[3] != events // 4:
        raise SystemExit("the target does not hold every purchase after each build")
    if quick:
        print(f"source rows on the second build: {second[1]:,} (no goal at this size)")
        return
    print(f"goal {TIES} source row(s) on the second build, those at the watermark:"
          f" {'met' if second[1] == TIES else 'MISSED'} ({second[1]:,})")


if __name__ == "__main__":
    main()
