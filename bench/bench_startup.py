"""The whole process of `wend` commands beside the Sling executable alone doing the same movement.

A one-model project (a PostgreSQL source of 10 rows, built by a direct Sling movement) is built
a) into a DuckDB file and b) into a second PostgreSQL database, each as a whole `wend build`
process, beside `sling run` alone moving the same query into the same kind of target. Then
`wend --help`, and a `wend build` refused because another run holds the project. Each figure is
the best of a few rounds after one warm-up run (which writes Python's bytecode caches).
Goals: the build into DuckDB within 1.2x of Sling alone; `wend --help` under 0.2 s; the refused
run under 0.5 s. Into PostgreSQL, where Sling alone takes about a quarter of a second, the
figure is shown beside it without a goal: the interpreter, the project parser and the drivers
take longer than that to start.
Needs PostgreSQL on 127.0.0.1:5432 (user postgres, trust); its databases are dropped at the end.
Run: .venv/bin/python bench/bench_startup.py [--quick]   (--quick: one round, no goal)
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
import uuid
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import psycopg  # noqa: E402

from wend import toolchain  # noqa: E402
from wend.project_lock import holding  # noqa: E402

HOST, PORT, USER = "127.0.0.1", 5432, "postgres"
ROUNDS = 5
BUILD_GOAL = 1.2
HELP_GOAL = 0.2
REFUSED_GOAL = 0.5
QUERY = "select id, name from public.t"
WEND = os.path.join(os.path.dirname(sys.executable), "wend")

PROJECT = "name: bench\nprofile: bench\nmodel-paths: [\"models\"]\n"
SOURCES = "sources:\n  - name: src\n    connection: pg\n    schema: public\n    tables:\n      - name: t\n"
MODEL = "select id, name from {{ source('src', 't') }}\n"


def _pg(database: str) -> str:
    return (f"      type: postgres\n      host: {HOST}\n      port: {PORT}\n      user: {USER}\n"
            f"      password: \"\"\n      dbname: {database}\n      schema: public\n")


def _project(folder: str, source_db: str, target: str) -> str:
    os.makedirs(os.path.join(folder, "models"))
    outputs = {"duckdb": "      type: duckdb\n      path: wh.duckdb\n      schema: main\n", "postgres": None}
    wh = outputs[target] or _pg(f"{source_db}_t")
    profiles = f"bench:\n  target: wh\n  outputs:\n    wh:\n{wh}    pg:\n{_pg(source_db)}"
    for name, text in (("kiln_project.yml", PROJECT), ("profiles.yml", profiles),
                       ("models/sources.yml", SOURCES), ("models/m.sql", MODEL)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
            file.write(text)
    return folder


def _env() -> dict[str, str]:
    # A user's interpreter keeps its bytecode caches; without them every start compiles wend anew.
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def _timed(command: list[str], cwd: str, env: dict[str, str], code: int = 0) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    assert done.returncode == code, f"{command[:2]} ended {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return seconds


def _best(rounds: int, measure: Callable[[], float]) -> float:
    measure()  # warm-up: bytecode caches, the server's plan and file caches
    return min(measure() for _ in range(rounds))


def _build(folder: str, rounds: int) -> float:
    command = [WEND, "build", "--project-dir", folder, "--profiles-dir", folder]
    return _best(rounds, lambda: _timed(command, folder, _env()))


def _sling(source_db: str, target: str, folder: str, rounds: int) -> float:
    env = dict(os.environ, SLING_LOADED_AT_COLUMN="false",
               BENCH_SRC=f"postgres://{USER}:@{HOST}:{PORT}/{source_db}?sslmode=disable",
               BENCH_TGT=(f"duckdb://{os.path.join(folder, 'sling.duckdb')}" if target == "duckdb"
                          else f"postgres://{USER}:@{HOST}:{PORT}/{source_db}_t?sslmode=disable"))
    table = "main.m_sling" if target == "duckdb" else "public.m_sling"
    command = [os.environ["SLING_BINARY"], "run", "--src-conn", "BENCH_SRC", "--src-stream", QUERY,
               "--tgt-conn", "BENCH_TGT", "--tgt-object", table, "--mode", "full-refresh"]
    return _best(rounds, lambda: _timed(command, folder, env))


def _refused(folder: str, rounds: int) -> float:
    command = [WEND, "build", "--project-dir", folder, "--profiles-dir", folder]
    with holding(folder, "wend build"):
        return _best(rounds, lambda: _timed(command, folder, _env(), code=2))


def _check_built(folder: str) -> None:
    import duckdb

    with duckdb.connect(os.path.join(folder, "wh.duckdb"), read_only=True) as con:
        rows = con.execute("SELECT count(*), sum(id) FROM main.m").fetchone()
    assert rows == (10, 55), f"the model holds {rows}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round: figures and checks, no goal")
    quick = parser.parse_args().quick
    rounds = 1 if quick else ROUNDS
    toolchain.prepare()
    toolchain.install_httpfs()  # Sling's own DuckDB route reads its rows through httpfs
    source_db = f"wend_bench_{uuid.uuid4().hex[:10]}"
    with psycopg.connect(host=HOST, port=PORT, user=USER, dbname="postgres", autocommit=True) as admin:
        for name in (source_db, f"{source_db}_t"):
            admin.execute(f'CREATE DATABASE "{name}"')
    figures: dict[str, float] = {}
    try:
        with psycopg.connect(host=HOST, port=PORT, user=USER, dbname=source_db, autocommit=True) as con:
            con.execute("CREATE TABLE public.t AS SELECT g AS id, 'name ' || g AS name FROM generate_series(1, 10) g")
        with tempfile.TemporaryDirectory(prefix="wend_bench_") as tmp:
            for target in ("duckdb", "postgres"):
                folder = _project(os.path.join(tmp, target), source_db, target)
                figures[f"wend build into {target}"] = _build(folder, rounds)
                figures[f"sling run into {target}"] = _sling(source_db, target, folder, rounds)
            _check_built(os.path.join(tmp, "duckdb"))
            figures["wend --help"] = _best(rounds, lambda: _timed([WEND, "--help"], tmp, _env()))
            figures["wend build refused by the lock"] = _refused(os.path.join(tmp, "duckdb"), rounds)
    finally:
        with psycopg.connect(host=HOST, port=PORT, user=USER, dbname="postgres", autocommit=True) as admin:
            for name in (source_db, f"{source_db}_t"):
                admin.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')

    print(f"one model, 10 rows from PostgreSQL; whole processes, best of {rounds} after a warm-up")
    for target in ("duckdb", "postgres"):
        wend, sling = figures[f"wend build into {target}"], figures[f"sling run into {target}"]
        print(f"  into {target + ':':<10} wend build {wend:.2f} s, sling run alone {sling:.2f} s, ratio {wend / sling:.2f}")
    print(f"  wend --help: {figures['wend --help']:.2f} s")
    print(f"  wend build refused by the lock: {figures['wend build refused by the lock']:.2f} s")
    if not quick:
        ratio = figures["wend build into duckdb"] / figures["sling run into duckdb"]
        for name, met in (
            (f"build into DuckDB within {BUILD_GOAL}x of Sling alone", ratio <= BUILD_GOAL),
            (f"wend --help under {HELP_GOAL} s", figures["wend --help"] < HELP_GOAL),
            (f"refused run under {REFUSED_GOAL} s", figures["wend build refused by the lock"] < REFUSED_GOAL),
        ):
            print(f"  goal {name}: {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
