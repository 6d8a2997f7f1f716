"""Time `optimize_extractions` on 200 generated model statements (2 to 8 sources, joins, CTEs).

Prints the median and 90th percentile per statement, beside the time sqlglot alone needs to
parse the same statements. Target: median under 5 ms.
Run: .venv/bin/python bench/bench_optimizer.py [--quick]   (--quick: 20 statements, one round, no goal)
"""

from __future__ import annotations

import argparse
import gc
import random
import statistics
import time

import sqlglot

from wend.federation.optimizer import optimize_extractions

STATEMENTS = 200
ROUNDS = 7
JOINS = ["JOIN", "LEFT JOIN", "JOIN", "INNER JOIN", "RIGHT JOIN"]
CONDITIONS = [
    "{a}.amount > {n}", "{a}.status = 'active'", "{a}.region IN ('EU', 'US')", "{a}.created_at >= '2024-01-01'",
    "{a}.deleted_at IS NULL", "{a}.score BETWEEN 1 AND {n}", "{a}.name LIKE '%{n}%'", "LOWER({a}.code) = 'x{n}'",
    "{a}.qty * 2 > {n}", "NOT {a}.archived",
]


def _statement(rng: random.Random) -> tuple[str, dict[str, str]]:
    count = rng.randint(2, 8)
    sources = {f"src{i}__table_{rng.randint(0, 99)}_{i}": f"src{i}.t{i}" for i in range(count)}
    names = list(sources)
    aliases = [f"t{i}" for i in range(count)]
    ctes = []
    if rng.random() < 0.5:
        cte_source = rng.choice(names)
        ctes.append(
            f"agg AS (SELECT id, SUM(amount) AS total, COUNT(*) AS n FROM {cte_source} "
            f"WHERE status <> 'void' GROUP BY id)"
        )
    if rng.random() < 0.3:
        ctes.append(f"recent AS (SELECT * FROM {rng.choice(names)} WHERE created_at > '2024-06-01')")
    select = ", ".join(f"{a}.id AS id_{a}, {a}.amount AS amount_{a}" for a in aliases)
    parts = [f"FROM {names[0]} {aliases[0]}"]
    for i in range(1, count):
        parts.append(f"{rng.choice(JOINS)} {names[i]} {aliases[i]} ON {aliases[i]}.parent_id = {aliases[i - 1]}.id")
    if ctes and ctes[0].startswith("agg"):
        parts.append(f"LEFT JOIN agg g ON g.id = {aliases[0]}.id")
        select += ", g.total"
    conditions = [
        rng.choice(CONDITIONS).format(a=rng.choice(aliases), n=rng.randint(1, 999)) for _ in range(rng.randint(1, 6))
    ]
    sql = (
        (f"WITH {', '.join(ctes)} " if ctes else "")
        + f"SELECT {select} "
        + " ".join(parts)
        + " WHERE " + " AND ".join(conditions)
        + (" ORDER BY 1" if rng.random() < 0.3 else "")
        + (f" LIMIT {rng.randint(1, 1000)}" if rng.random() < 0.3 else "")
    )
    return sql, sources


def _best_times(*calls) -> list[float]:
    """Best of ROUNDS for each call, in ms; the calls alternate so that both see the same load."""
    best = [float("inf")] * len(calls)
    for _ in range(ROUNDS):
        for index, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[index] = min(best[index], time.perf_counter() - start)
    return [value * 1000 for value in best]


def main() -> None:
    global STATEMENTS, ROUNDS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tiny size: figures and checks, no goal")
    quick = parser.parse_args().quick
    if quick:
        STATEMENTS, ROUNDS = 20, 1
    rng = random.Random(20240601)
    corpus = [_statement(rng) for _ in range(STATEMENTS)]
    for sql, sources in corpus[:20]:  # warm-up
        optimize_extractions(sql, sources)

    gc.disable()  # as timeit does
    try:
        timings = [
            _best_times(lambda: optimize_extractions(sql, sources), lambda: sqlglot.parse_one(sql, read="duckdb"))
            for sql, sources in corpus
        ]
    finally:
        gc.enable()
    optimize_ms = [optimize for optimize, _ in timings]
    parse_ms = [parse for _, parse in timings]
    pushed = sum(
        1 for sql, sources in corpus if any(rec.predicates for rec in optimize_extractions(sql, sources).values())
    )

    median = statistics.median(optimize_ms)
    p90 = statistics.quantiles(optimize_ms, n=10)[-1]
    parse_median = statistics.median(parse_ms)
    print(f"statements: {STATEMENTS} (2 to 8 sources), with a pushed condition: {pushed}")
    print(f"optimize_extractions: median {median:.2f} ms, p90 {p90:.2f} ms, max {max(optimize_ms):.2f} ms")
    own = statistics.median(optimize - parse for optimize, parse in timings)
    print(f"sqlglot parse alone:  median {parse_median:.2f} ms (optimize / parse = {median / parse_median:.2f})")
    print(f"optimizer's own work beyond the parse: median {own:.2f} ms")
    if not quick:
        print(f"target median < 5 ms: {'met' if median < 5 else 'MISSED'}")


if __name__ == "__main__":
    main()
