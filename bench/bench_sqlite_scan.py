"""Wall time of the SQLite type scan beside a `sqlite3` dump of the same table.

A SQLite table of 1,000,000 rows is read once by the scan that decides each column's type and
the catalogue's families (every value of every column, in one pass), and dumped by the `sqlite3`
program (`.dump`, to /dev/null). Two tables: one of plain columns (INTEGER, REAL, TEXT, BOOLEAN,
and one without a declared type holding integers and text), and one that adds the declared
types whose values are checked one by one (NUMERIC(10,2), DATE, DATETIME, JSON). Then a
narrowed query on the same table, described inside a run: it reads no value again. Each figure
is the best of a few rounds. Goal: the scan of the plain table costs no more than its dump.
Run: .venv/bin/python bench/bench_sqlite_scan.py [--quick]   (--quick: 2,000 rows, one round, no goal)
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from wend.extraction.carriage import sqlite as sqlite_rules  # noqa: E402
from wend.extraction.carriage import sqlite_values  # noqa: E402

ROWS = 1_000_000
ROUNDS = 3
GOAL_RATIO = 1.0
# (table, columns with their declared types and the values of row n)
TABLES = {
    "plain": [
        ("id", "INTEGER", "n"), ("i", "INTEGER", "n % 1000"), ("f", "REAL", "n / 7.0"),
        ("k", "TEXT", "'name ' || n"), ("b", "BOOLEAN", "n % 2"),
        ("x", "", "CASE WHEN n % 3 = 0 THEN n ELSE 'x' || n END"),
    ],
    "checked": [
        ("id", "INTEGER", "n"), ("i", "INTEGER", "n % 1000"), ("f", "REAL", "n / 7.0"),
        ("d", "NUMERIC(10,2)", "round(n / 3.0, 2)"), ("dt", "DATE", "date('2000-01-01', '+' || (n % 3650) || ' days')"),
        ("ts", "DATETIME", "datetime('2000-01-01', '+' || n || ' seconds')"), ("k", "TEXT", "'name ' || n"),
        ("b", "BOOLEAN", "n % 2"), ("j", "JSON", "'{\"a\": ' || n || '}'"),
        ("x", "", "CASE WHEN n % 3 = 0 THEN n ELSE 'x' || n END"),
    ],
}


def _fill(path: str, table: str, columns: list[tuple[str, str, str]], rows: int) -> None:
    with contextlib.closing(sqlite3.connect(path)) as con:
        con.execute(f"CREATE TABLE {table} ({', '.join(f'{name} {kind}' for name, kind, _ in columns)})")
        con.execute(
            f"INSERT INTO {table} WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < {rows})"
            f" SELECT {', '.join(value for _, _, value in columns)} FROM g"
        )
        con.commit()


def _best(action) -> tuple[float, object]:
    times, result = [], None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
    return min(times), result


def main() -> None:
    global ROWS, ROUNDS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tiny size: figures and checks, no goal")
    quick = parser.parse_args().quick
    if quick:
        ROWS, ROUNDS = 2_000, 1
    logging.basicConfig(level=logging.ERROR)
    program = shutil.which("sqlite3")
    if program is None:
        sys.exit("the sqlite3 program is missing: bash scripts/test.sh installs it")
    failed = False
    with tempfile.TemporaryDirectory(prefix="wend_bench_") as folder:
        path = os.path.join(folder, "scan.sqlite")
        for table, columns in TABLES.items():
            _fill(path, table, columns, ROWS)

            def dump(table: str = table) -> None:
                subprocess.run([program, path, f".dump {table}"], stdout=subprocess.DEVNULL, check=True)

            def scan(table: str = table) -> sqlite_values.TableValues:
                with contextlib.closing(sqlite3.connect(path)) as con:
                    return sqlite_values.table_values(con, "main", table)

            dumped, _ = _best(dump)
            scanned, found = _best(scan)
            assert all(not stored.unchecked and stored.classes for name, stored in found.stored.items() if name != "x")
            assert found.stored["x"].classes == {"integer", "text"}
            with sqlite_values.one_read_per_run(), contextlib.closing(sqlite3.connect(path)) as con:
                sqlite_values.table_values(con, "main", table)
                start = time.perf_counter()
                described = sqlite_rules.describe(con, f"SELECT * FROM {table} WHERE id <= 10")
                narrowed = time.perf_counter() - start
            assert [column.name for column in described] == [name for name, _, _ in columns]
            ratio = scanned / dumped
            goal = table == "plain" and not quick
            verdict = (" ok" if ratio <= GOAL_RATIO else " OVER GOAL") if goal else ""
            failed |= goal and ratio > GOAL_RATIO
            print(f"{table:<8} {len(columns):>2} columns, {ROWS:,} rows: type scan {scanned:6.2f} s,"
                  f" sqlite3 dump {dumped:6.2f} s, {ratio:4.2f}x{verdict};"
                  f" a narrowed query in the run {narrowed * 1000:6.1f} ms")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
