"""The example shop project end to end against servers: PostgreSQL as the default target,
MariaDB and SQLite as the sources' connections, through the `wend` command."""

from __future__ import annotations

import datetime
import decimal
import shutil
from pathlib import Path

import duckdb
import pytest
import yaml

from kiln.graph import Graph
from kiln.parser import load_manifest, load_project, render_model
from wend import cli

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "shop"
MODELS = ["active_customers", "big_spenders", "customer_revenue", "products", "purchases", "rates"]


@pytest.fixture
def shop(tmp_path, postgres_db, mariadb_db, pg_connect, mariadb_connect):
    """A copy of the example project whose outputs are the session's servers and a SQLite file."""
    project = tmp_path / "shop"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("target", ".wend", "profiles.yml"))
    profiles = {
        "shop": {
            "target": "warehouse",
            "outputs": {
                "warehouse": postgres_db.output(),
                "crm": mariadb_db.output(),
                "legacy": {"type": "sqlite", "path": str(tmp_path / "legacy.db"), "schema": "main"},
            },
        }
    }
    (project / "profiles.yml").write_text(yaml.safe_dump(profiles))
    yield project
    pg = pg_connect()
    names = MODELS + ["fx_rates", "crm_customers", "crm_events", "legacy_products"]
    for name, kind in pg.execute(
        "SELECT table_name, table_type FROM information_schema.tables"
        " WHERE table_schema = 'public' AND table_name = ANY(%s)", [names]
    ).fetchall():
        pg.execute(f"DROP {'VIEW' if kind == 'VIEW' else 'TABLE'} IF EXISTS public.{name} CASCADE")
    with mariadb_connect().cursor() as cur:
        for name in ("active_customers", "crm_customers", "crm_events"):
            cur.execute(f"DROP TABLE IF EXISTS {name}")


def wend(project: Path, *args: str) -> int:
    return cli.run([*args, "--project-dir", str(project), "--profiles-dir", str(project)])


def _normal(value):
    if isinstance(value, decimal.Decimal):
        return round(float(value), 6)
    if isinstance(value, float):
        return round(value, 6)
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, datetime.datetime):
        return value.replace(tzinfo=None)
    return value


def _rows(rows) -> list[tuple]:
    return sorted(tuple(_normal(v) for v in row) for row in rows)


def _expected(project: Path, extra_event: tuple | None = None) -> dict[str, list[tuple]]:
    """Every model's SQL run on one DuckDB database that holds all of the data."""
    con = duckdb.connect()
    for csv in (project / "seeds").glob("*.csv"):
        con.execute(f"CREATE TABLE {csv.stem} AS SELECT * FROM read_csv('{csv}', header = true)")
    if extra_event:
        con.execute("INSERT INTO crm_events VALUES (?, ?, ?, ?, ?, ?)", list(extra_event))
    manifest = load_manifest(load_project(str(project)))
    identifiers = {(s.source_name, s.name): s.identifier for s in manifest.sources.values()}
    expected = {}
    for uid in Graph.from_manifest(manifest).sorted([f"model.shop.{name}" for name in MODELS]):
        node = manifest.nodes[uid]
        sql = render_model(node.raw_code, ref=lambda n: n, source=lambda s, t: identifiers[(s, t)])
        con.execute(f"CREATE TABLE {node.name} AS {sql}")
        expected[node.name] = _rows(con.execute(f"SELECT * FROM {node.name}").fetchall())
    return expected


def _built(project, pg_connect, mariadb_connect) -> dict[str, list[tuple]]:
    pg = pg_connect()
    built = {name: _rows(pg.execute(f"SELECT * FROM public.{name}").fetchall())
             for name in MODELS if name != "active_customers"}
    with mariadb_connect().cursor() as cur:
        cur.execute("SELECT * FROM active_customers")
        built["active_customers"] = _rows(cur.fetchall())
    return built


def _relations(pg_connect, mariadb_connect) -> set[str]:
    names = {row[0] for row in pg_connect().execute(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'").fetchall()}
    with mariadb_connect().cursor() as cur:
        cur.execute("SHOW TABLES")
        names |= {row[0] for row in cur.fetchall()}
    return names


def test_shop_builds_on_servers_and_retracts(shop, capsys, pg_connect, mariadb_connect):
    assert wend(shop, "seed", "--target", "crm", "--select", "crm_customers", "crm_events") == 0
    assert wend(shop, "seed", "--target", "legacy", "--select", "legacy_products") == 0
    assert wend(shop, "build") == 0
    out = capsys.readouterr().out
    for name, path in [("rates", "default_pushdown"), ("active_customers", "non_default_pushdown"),
                       ("products", "sling_direct"), ("customer_revenue", "crucible"),
                       ("purchases", "crucible"), ("big_spenders", "crucible")]:
        assert f"OK    model {name} " in out and f"{path}:" in out.split(f"model {name} ")[1].splitlines()[0]
    assert _built(shop, pg_connect, mariadb_connect) == _expected(shop)

    # A new purchase: the incremental model extracts that row and the one at its watermark, and merges them in.
    new_event = (9, 3, "purchase", 10, 4, datetime.datetime(2024, 3, 8, 12, 0))
    with mariadb_connect().cursor() as cur:
        cur.execute("INSERT INTO crm_events VALUES (%s, %s, %s, %s, %s, %s)", new_event)
    assert wend(shop, "build", "--select", "purchases", "customer_revenue") == 0
    out = capsys.readouterr().out
    assert "incremental public.purchases (+1 rows), 2 source rows extracted" in out
    built = _built(shop, pg_connect, mariadb_connect)
    expected = _expected(shop, new_event)
    assert built["purchases"] == expected["purchases"]
    assert built["customer_revenue"] == expected["customer_revenue"]

    # Nothing new: only the row at the watermark is read again, as it was; nothing else moves.
    assert wend(shop, "build", "--select", "purchases") == 0
    assert "incremental public.purchases (+0 rows), 1 source rows extracted" in capsys.readouterr().out
    assert _built(shop, pg_connect, mariadb_connect)["purchases"] == expected["purchases"]

    assert wend(shop, "retract") == 0
    assert "Retracting 6 model(s)" in capsys.readouterr().out
    assert not set(MODELS) & _relations(pg_connect, mariadb_connect)
    with duckdb.connect(str(shop / ".wend" / "cache.duckdb"), read_only=True) as cache:
        tables = {row[0] for row in cache.execute("SHOW TABLES").fetchall()}
    assert not {t for t in tables if t.startswith("__model__")}


@pytest.mark.parametrize(
    "args, files, message",
    [
        (["build"], {"profiles.yml": None}, "profiles.yml not found"),
        (["build", "--target", "nowhere"], {}, "Output 'nowhere' not found in profile 'shop'"),
        (["build"], {"models/sources.yml": "sources: [name: x\n"}, "models/sources.yml:2:1: expected ',' or ']', but got '<stream end>'"),
        (["build"], {"models/broken.sql": "select {{ ref('missing') }}"}, "ref('missing') names no model or seed"),
        (["build"], {"models/bad.sql": "select {{ source('crm' }}"}, "does not compile"),
        (["build"], {"profiles.yml": "other:\n  outputs:\n" + (EXAMPLE / "profiles.yml").read_text()},
         "Profile 'other' in profiles.yml needs a mapping of outputs"),
        (["seed"], {"profiles.yml": "shop:\n  outputs:\n    warehouse:\n      type: duckdb\n"
                                    "      password: !!int s3cret-planted\n"},
         "holds a value its type tag cannot convert"),
    ],
    ids=["missing-profiles", "unknown-output", "malformed-yaml", "unknown-ref", "jinja-syntax",
         "outputs-not-a-mapping", "failed-type-tag"],
)
def test_bad_input_is_one_clear_line(tmp_path, capsys, args, files, message):
    project = tmp_path / "shop"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("target", ".wend"))
    for name, text in files.items():
        if text is None:
            (project / name).unlink()
        else:
            (project / name).write_text(text)
    assert cli.main([*args, "--project-dir", str(project), "--profiles-dir", str(project)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("wend: error: ") and message in err[0]
