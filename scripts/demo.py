"""Loads examples/demo/people.csv through Sling into a DuckDB file and prints the rows loaded."""

import sys
from pathlib import Path

from wend import toolchain

ROOT = Path(__file__).resolve().parent.parent
CSV = ROOT / "examples" / "demo" / "people.csv"
TARGET = ROOT / "examples" / "demo" / "demo.duckdb"
SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}


def main() -> int:
    toolchain.prepare()
    from sling import Replication, ReplicationStream

    replication = Replication(
        env=dict(SLING_ENV),
        source="file://.",
        target=f"duckdb://{TARGET}",
        defaults={"source_options": {"header": True}, "target_options": {}},
        streams={f"file://{CSV}": ReplicationStream(object="main.people", mode="full-refresh")},
    )
    try:
        replication.run(return_output=True, env=dict(SLING_ENV))
    except Exception as exc:  # the tool's own message is the useful part
        sys.stderr.write(f"Sling load failed: {str(exc).splitlines()[-1]}\n")
        return 1

    import duckdb

    with duckdb.connect(str(TARGET), read_only=True) as con:
        rows = con.execute("SELECT * FROM main.people ORDER BY id").fetchall()
        columns = [d[0] for d in con.description]
    sys.stdout.write(f"Loaded {len(rows)} rows into {TARGET.name} (table main.people):\n")
    sys.stdout.write(" | ".join(columns) + "\n")
    for row in rows:
        sys.stdout.write(" | ".join("" if v is None else str(v) for v in row) + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
