"""The main job: seed the example shop project's three databases, build it twice, show results.

The sources live in a second DuckDB file (crm) and a SQLite file (legacy), seeded with
`wend seed --target ...`; `wend build` then builds every model on its own path into the default
target, an embedded DuckDB file. Between the two builds one new event arrives in crm, and the
second build's incremental model extracts that row and the one at its watermark again.
"""

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PROJECT = ROOT / "examples" / "shop"
WEND = [sys.executable, "-m", "wend.cli"]


def wend(*args: str) -> None:
    command = [*WEND, *args, "--profiles-dir", "."]
    print(f"\n$ wend {' '.join(args)}", flush=True)
    if subprocess.run(command, cwd=PROJECT).returncode != 0:
        raise SystemExit(f"wend {args[0]} failed")


def show(title: str, sql: str) -> None:
    import duckdb

    with duckdb.connect(str(PROJECT / "target" / "warehouse.duckdb"), read_only=True) as con:
        rows = con.execute(sql).fetchall()
        columns = [d[0] for d in con.description]
    print(f"\n{title}\n  " + " | ".join(columns))
    for row in rows:
        print("  " + " | ".join("" if v is None else str(v) for v in row))


def main() -> None:
    shutil.rmtree(PROJECT / "target", ignore_errors=True)
    shutil.rmtree(PROJECT / ".wend", ignore_errors=True)
    (PROJECT / "target").mkdir()
    wend("seed", "--target", "crm", "--select", "crm_customers", "crm_events")
    wend("seed", "--target", "legacy", "--select", "legacy_products")
    wend("build")
    show("customer_revenue (crm DuckDB file joined with the legacy SQLite file):",
         "SELECT * FROM main.customer_revenue ORDER BY customer_id")

    import duckdb

    with duckdb.connect(str(PROJECT / "target" / "crm.duckdb")) as con:
        con.execute("INSERT INTO main.crm_events VALUES (9, 3, 'purchase', 10, 4, TIMESTAMP '2024-03-08 12:00:00')")
    print("\nOne new purchase arrives in crm; building again:")
    wend("build")
    show("purchases (incremental):", "SELECT * FROM main.purchases ORDER BY event_id")


if __name__ == "__main__":
    main()
