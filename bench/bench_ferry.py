"""Rows per second of the Ferry's PostgreSQL-to-DuckDB extraction beside a plain COPY of the same
table, and the wall time of small movements into and out of DuckDB.

A 1,000,000-row table (int, text, numeric, timestamp) in a fresh PostgreSQL database is read
a) by `Ferry.extract_to_duckdb` into a new DuckDB file, b) by the Sling executable alone writing
straight into a DuckDB file (the route the Ferry took before it did DuckDB's side itself), and
c) by one psycopg connection running `COPY (SELECT ...) TO STDOUT`, reading every byte and
counting the rows. Each figure is the best of a few rounds. Goal: the Ferry reaches at least 0.5
of the COPY rate. One more run of the Sling executable alone, writing the same query to a local
CSV file, shows how much of the time is Sling reading the source.
Then 10 rows move PostgreSQL -> DuckDB and DuckDB -> PostgreSQL, through the Ferry and through
the Sling executable alone on its own DuckDB route; goal for the Ferry: at most 0.3 s each.
Needs PostgreSQL on 127.0.0.1:5432 (user postgres, trust); the database is dropped at the end.
Run: .venv/bin/python bench/bench_ferry.py [--quick]   (--quick: 1,000 rows, one round, no goal)
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import subprocess
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import duckdb  # noqa: E402
import psycopg  # noqa: E402

from wend import toolchain  # noqa: E402
from wend.extraction.ferry import Ferry  # noqa: E402

HOST, PORT, USER = "127.0.0.1", 5432, "postgres"
ROWS = 1_000_000
ROUNDS = 2
SMALL_ROUNDS = 5
SMALL_GOAL = 0.3
COPIES_PER_ROUND = 3  # a COPY takes seconds, an extraction half a minute
GOAL = 0.5
QUERY = "SELECT id, name, amount, created_at FROM public.bench_rows"


def _admin():
    return psycopg.connect(host=HOST, port=PORT, user=USER, dbname="postgres", autocommit=True)


def _fill(database: str) -> None:
    with psycopg.connect(host=HOST, port=PORT, user=USER, dbname=database, autocommit=True) as con:
        con.execute(
            "CREATE TABLE public.bench_rows (id integer PRIMARY KEY, name text, amount numeric(12, 2),"
            " created_at timestamp)"
        )
        con.execute(
            "INSERT INTO public.bench_rows SELECT g, 'customer ' || g, (g % 100000) / 100.0,"
            f" timestamp '2024-01-01' + g * interval '1 second' FROM generate_series(1, {ROWS}) g"
        )
        con.execute("VACUUM ANALYZE public.bench_rows")


def _copy(database: str) -> tuple[float, int, int]:
    """Seconds, rows and bytes of one COPY of the table to the client."""
    start = time.perf_counter()
    rows = size = 0
    with psycopg.connect(host=HOST, port=PORT, user=USER, dbname=database) as con:
        with con.cursor().copy(f"COPY ({QUERY}) TO STDOUT") as copy:
            for block in copy:
                size += len(block)
                rows += bytes(block).count(b"\n")
    return time.perf_counter() - start, rows, size


def _ferry(config: dict, folder: str, round_: int) -> tuple[float, int]:
    """Seconds and rows of one extraction into a new DuckDB file."""
    path = os.path.join(folder, f"round_{round_}.duckdb")
    start = time.perf_counter()
    Ferry().extract_to_duckdb(config, path, QUERY, "bench_rows")
    seconds = time.perf_counter() - start
    with duckdb.connect(path, read_only=True) as con:
        rows = con.execute("SELECT COUNT(*) FROM bench_rows").fetchone()[0]
    os.remove(path)
    return seconds, rows


def _sling_to_csv(database: str, folder: str) -> float:
    """Seconds of the Sling executable alone writing the query's rows to a local CSV file."""
    env = dict(os.environ, BENCH_PG=f"postgres://{USER}:@{HOST}:{PORT}/{database}?sslmode=disable")
    path = os.path.join(folder, "rows.csv")
    start = time.perf_counter()
    subprocess.run(
        [os.environ["SLING_BINARY"], "run", "--src-conn", "BENCH_PG", "--src-stream", QUERY,
         "--tgt-object", f"file://{path}"],
        env=env, check=True, capture_output=True,
    )
    seconds = time.perf_counter() - start
    os.remove(path)
    return seconds


def _sling_env(database: str, duckdb_path: str) -> dict:
    return dict(
        os.environ, SLING_LOADED_AT_COLUMN="false",
        BENCH_PG=f"postgres://{USER}:@{HOST}:{PORT}/{database}?sslmode=disable",
        BENCH_DUCK=f"duckdb://{duckdb_path}",
    )


def _sling_alone(database: str, path: str, source: str, stream: str, target: str, table: str) -> float:
    """Seconds of the Sling executable alone on its own DuckDB route, between BENCH_PG and BENCH_DUCK."""
    start = time.perf_counter()
    subprocess.run(
        [os.environ["SLING_BINARY"], "run", "--src-conn", source, "--src-stream", stream,
         "--tgt-conn", target, "--tgt-object", table, "--mode", "full-refresh"],
        env=_sling_env(database, path), check=True, capture_output=True,
    )
    return time.perf_counter() - start


def _sling_to_duckdb(database: str, path: str, query: str) -> float:
    return _sling_alone(database, path, "BENCH_PG", query, "BENCH_DUCK", "main.bench_rows")


def _best(measure) -> float:
    return min(measure() for _ in range(SMALL_ROUNDS))


def _small_movements(config: dict, database: str, folder: str) -> dict[str, float]:
    """Best wall time of a 10-row movement each way, through the Ferry and through Sling alone."""
    small = "SELECT id, name, amount, created_at FROM public.bench_rows WHERE id <= 10"
    path = os.path.join(folder, "small.duckdb")
    ferry = Ferry()

    def into() -> float:
        start = time.perf_counter()
        ferry.extract_to_duckdb(config, path, small, "small")
        return time.perf_counter() - start

    def out_of() -> float:
        start = time.perf_counter()
        ferry.load_from_duckdb(path, config, "SELECT * FROM small", "public.small_back")
        return time.perf_counter() - start

    figures = {"ferry into": _best(into), "ferry out of": _best(out_of)}
    sling_path = os.path.join(folder, "sling_small.duckdb")
    figures["sling into"] = _best(lambda: _sling_to_duckdb(database, sling_path, small))
    figures["sling out of"] = _best(lambda: _sling_alone(
        database, sling_path, "BENCH_DUCK", "SELECT * FROM main.bench_rows", "BENCH_PG", "public.small_back",
    ))
    return figures


def main() -> None:
    global ROWS, ROUNDS, SMALL_ROUNDS, COPIES_PER_ROUND
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tiny size: figures and checks, no goal")
    quick = parser.parse_args().quick
    if quick:
        ROWS, ROUNDS, SMALL_ROUNDS, COPIES_PER_ROUND = 1_000, 1, 1, 1
    logging.disable(logging.WARNING)
    toolchain.prepare()
    database = f"wend_bench_{uuid.uuid4().hex[:10]}"
    config = {"type": "postgres", "host": HOST, "port": PORT, "user": USER, "password": "",
              "dbname": database, "database": database, "schema": "public"}
    with _admin() as con:
        con.execute(f'CREATE DATABASE "{database}"')
    try:
        _fill(database)
        copy_best = ferry_best = old_best = float("inf")
        copy_bytes = 0
        with tempfile.TemporaryDirectory(prefix="wend_bench_") as folder:
            _copy(database)  # warm the table into the server's cache
            for round_ in range(ROUNDS):
                for _ in range(COPIES_PER_ROUND):
                    seconds, rows, copy_bytes = _copy(database)
                    assert rows == ROWS, f"COPY returned {rows} rows"
                    copy_best = min(copy_best, seconds)
                seconds, rows = _ferry(config, folder, round_)
                assert rows == ROWS, f"the Ferry extracted {rows} rows"
                ferry_best = min(ferry_best, seconds)
                old_path = os.path.join(folder, f"old_{round_}.duckdb")
                old_best = min(old_best, _sling_to_duckdb(database, old_path, QUERY))
                os.remove(old_path)
            sling_seconds = _sling_to_csv(database, folder)
            small = _small_movements(config, database, folder)
    finally:
        with _admin() as con:
            con.execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')

    copy_rate = ROWS / copy_best
    ferry_rate = ROWS / ferry_best
    ratio = ferry_rate / copy_rate
    print(f"table: {ROWS:,} rows (int, text, numeric, timestamp), {copy_bytes / 1e6:.1f} MB as COPY text; best of {ROUNDS} rounds")
    print(f"COPY ... TO STDOUT (psycopg, one connection): {copy_best:.2f} s, {copy_rate:,.0f} rows/s")
    print(f"Ferry.extract_to_duckdb:                      {ferry_best:.2f} s, {ferry_rate:,.0f} rows/s")
    print(f"Sling alone into DuckDB (the former route):   {old_best:.2f} s, {ROWS / old_best:,.0f} rows/s")
    print(f"Sling executable alone, to a CSV file:        {sling_seconds:.2f} s, {ROWS / sling_seconds:,.0f} rows/s (one run)")
    goal = "no goal at this size" if quick else f"goal at least {GOAL}: {'met' if ratio >= GOAL else 'MISSED'}"
    print(f"ratio Ferry / COPY: {ratio:.2f} ({goal})")
    print(f"10 rows, best of {SMALL_ROUNDS}:")
    for name, seconds in small.items():
        print(f"  {name + ' DuckDB:':<22}{seconds:.2f} s")
    worst = max(small["ferry into"], small["ferry out of"])
    if not quick:
        print(f"  Ferry goal at most {SMALL_GOAL} s: {'met' if worst <= SMALL_GOAL else 'MISSED'}")


if __name__ == "__main__":
    main()
