"""Wall time of the direct path with faithful target types beside Sling's own typing.

A PostgreSQL table (int, boolean, numeric(38,10), text, timestamp, timestamptz, jsonb) is moved
by `Ferry.extract_to_target` into PostgreSQL, MariaDB and a SQLite file, at 10 and 100,000 rows,
a) as the Ferry does it (the source described through its driver, our DDL, casts in the source
query, row inserts into SQLite) and b) with the typing switched off (Sling's own types, its bulk
load into SQLite). Each figure is the best of a few rounds. Goal: the typed load costs at most
0.1 s more at 10 rows and at most 1.5x at 100,000 rows (SQLite, which gives up Sling's bulk
load because that load writes NULL as '', at most 4x).
Needs PostgreSQL on 127.0.0.1:5432 (user postgres) and MariaDB on 127.0.0.1:3306 (user root);
both databases are dropped at the end.
Run: .venv/bin/python bench/bench_typed_targets.py [--quick]   (--quick: 10 and 100 rows, one round, no goal)
"""

from __future__ import annotations

import argparse
import logging
import os
import shutil
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import psycopg  # noqa: E402
import pymysql  # noqa: E402

from wend import toolchain  # noqa: E402
from wend.extraction import db_stream  # noqa: E402
from wend.extraction.ferry import Ferry  # noqa: E402

PG = {"host": "127.0.0.1", "port": 5432, "user": "postgres"}
MARIA = {"host": "127.0.0.1", "port": 3306, "user": "root", "password": ""}
SIZES = (10, 100_000)
ROUNDS = 3
GOAL_SMALL_EXTRA, GOAL_RATIO, GOAL_SQLITE_RATIO = 0.1, 1.5, 4.0


def _fill(database: str, rows: int) -> None:
    with psycopg.connect(dbname=database, autocommit=True, **PG) as con:
        con.execute(
            f"CREATE TABLE public.rows_{rows} (id int, flag boolean, amount numeric(38,10), name text,"
            " at timestamp(6), zoned timestamptz, doc jsonb)"
        )
        con.execute(
            f"INSERT INTO public.rows_{rows} SELECT g, g % 2 = 0, g / 7.0, 'name ' || g,"
            " timestamp '2024-01-01' + g * interval '1.000001 second',"
            " timestamptz '2024-01-01 00:00+02' + g * interval '1 second', jsonb_build_object('g', g)"
            f" FROM generate_series(1, {rows}) g"
        )


def _untyped(*args, **kwargs):
    return None, {}


def _best(move) -> float:
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        move()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    global SIZES, ROUNDS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tiny size: figures and checks, no goal")
    quick = parser.parse_args().quick
    if quick:
        SIZES, ROUNDS = (10, 100), 1
    logging.basicConfig(level=logging.WARNING)
    toolchain.prepare()
    name = f"wend_bench_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
        con.execute(f'CREATE DATABASE "{name}"')
    admin = pymysql.connect(autocommit=True, **MARIA)
    admin.cursor().execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
    folder = tempfile.mkdtemp(prefix="wend_bench_")
    source = {"type": "postgres", "dbname": name, "schema": "public", "password": "", **PG}
    targets = {
        "postgres": (source, "public.out"),
        "mariadb": ({"type": "mariadb", "database": name, **MARIA}, f"{name}.out"),
        "sqlite": ({"type": "sqlite", "path": os.path.join(folder, "out.db")}, "out"),
    }
    typed_stream = db_stream.movement_stream
    failed = False
    try:
        for rows in SIZES:
            _fill(name, rows)
            query = f"SELECT * FROM public.rows_{rows}"
            for target, (config, table) in targets.items():
                ferry = Ferry()
                db_stream.movement_stream = typed_stream
                typed = _best(lambda: ferry.extract_to_target(source, config, query, table))
                db_stream.movement_stream = _untyped
                plain = _best(lambda: ferry.extract_to_target(source, config, query, table))
                db_stream.movement_stream = typed_stream
                if rows == SIZES[0]:
                    ok = typed - plain <= GOAL_SMALL_EXTRA
                    verdict = "" if quick else " ok" if ok else " OVER GOAL"
                    print(f"{rows:>7} rows -> {target:<8} typed {typed:6.3f} s, Sling's typing {plain:6.3f} s,"
                          f" extra {typed - plain:+.3f} s{verdict}")
                else:
                    goal = GOAL_SQLITE_RATIO if target == "sqlite" else GOAL_RATIO
                    ok = typed / plain <= goal
                    verdict = "" if quick else " ok" if ok else " OVER GOAL"
                    print(f"{rows:>7} rows -> {target:<8} typed {typed:6.3f} s, Sling's typing {plain:6.3f} s,"
                          f" ratio {typed / plain:4.2f}{verdict}")
                failed = failed or (not ok and not quick)
    finally:
        db_stream.movement_stream = typed_stream
        with psycopg.connect(dbname="postgres", autocommit=True, **PG) as con:
            con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.cursor().execute(f"DROP DATABASE IF EXISTS `{name}`")
        admin.close()
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
