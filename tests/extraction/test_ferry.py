"""The Ferry: its replications, the runner's reading of Sling's output, and real movements."""

from __future__ import annotations

import contextlib
import datetime
import glob
import json
import logging
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import types
import uuid
from decimal import Decimal
from urllib.parse import quote, quote_plus

import duckdb
import pytest
from psycopg import sql as pgsql

from wend.extraction.ferry import Ferry, mask_secrets, secrets_of

WEND106 = (
    "WEND106: Sling is required for cross-engine extraction but was not found. "
    "Run 'wend sync' or install Sling manually."
)
LOGGER = "wend.extraction.ferry"


# ---------------------------------------------------------------------------------------------
# Loading the library


def test_loading_the_module_does_not_import_sling():
    code = "import sys, wend.extraction.ferry as f; f.Ferry(); print('sling' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_a_new_ferry_has_loaded_nothing():
    ferry = Ferry()
    assert (ferry._Replication, ferry._ReplicationStream, ferry._checked, ferry._available) == (
        None, None, False, False,
    )


def test_missing_library_is_tried_once_and_refused_with_wend106(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "sling", None)
    ferry = Ferry()
    assert ferry.available is False
    monkeypatch.setitem(sys.modules, "sling", types.SimpleNamespace(Replication=type("Replication", (), {}), ReplicationStream=2))
    assert ferry.available is False  # not tried again
    with pytest.raises(RuntimeError) as raised:
        ferry._check_available()
    assert str(raised.value) == WEND106 and raised.value.__cause__ is None
    with pytest.raises(RuntimeError, match="^WEND106: "):
        ferry.load_seed("x.csv", {}, "t")  # before the config is looked at
    assert Ferry().available is True  # a new Ferry tries again
    assert not caplog.records


def test_library_that_fails_while_importing_leaves_the_ferry_unavailable(monkeypatch):
    broken = types.ModuleType("sling")

    def explode(name):
        raise RuntimeError("cannot fetch the executable")

    broken.__getattr__ = explode
    monkeypatch.setitem(sys.modules, "sling", broken)
    ferry = Ferry()
    assert ferry.available is False
    assert ferry._checked is True


# ---------------------------------------------------------------------------------------------
# The replications each movement builds, with a recording stand-in for the library


class _Recorder:
    def __init__(self, output="", error=None):
        self.output, self.error = output, error
        self.streams, self.replications, self.runs = [], [], []

    def stream(self, **options):
        self.streams.append(options)
        return ("stream", len(self.streams))

    def replication(self, **arguments):
        self.replications.append(arguments)
        recorder = self

        class _Replication:
            def run(self, **arguments):
                recorder.runs.append(arguments)
                if recorder.error is not None:
                    raise recorder.error
                return recorder.output

        return _Replication()


@pytest.fixture
def recorded():
    recorder = _Recorder(output="INF inserted 7 rows into \"main\".\"t\" in 1 secs")
    ferry = Ferry()
    ferry._checked = ferry._available = True
    ferry._Replication, ferry._ReplicationStream = recorder.replication, recorder.stream
    return ferry, recorder


PG = {"type": "postgres", "host": "pg1", "user": "etl", "password": "pw", "dbname": "an"}
SNOW = {"type": "snowflake", "account": "xy1", "user": "u", "password": "pw2", "database": "DW"}

MOVEMENTS = {
    "cross-target": (
        lambda f: f.load_cross_target(PG, SNOW, "public.orders", "RAW.ORDERS"),
        "Sling Cross-Target: postgres → snowflake [RAW.ORDERS]",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "public.orders",
        {"object": "RAW.ORDERS", "mode": "full-refresh", "target_options": {"table_tmp": "RAW.ORDERS__wend_tmp"}},
        {"status": "success", "target_table": "RAW.ORDERS"},
    ),
    "cross-target-empty-options": (
        lambda f: f.load_cross_target(PG, SNOW, "o", "O", "truncate", {}),
        "Sling Cross-Target: postgres → snowflake [O]",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "o", {"object": "O", "mode": "truncate", "target_options": {"table_tmp": "O__wend_tmp"}},
        {"status": "success", "target_table": "O"},
    ),
    "cross-target-options": (
        lambda f: f.load_cross_target(PG, SNOW, "o", "O", target_options={"column_casing": "snake"}),
        "Sling Cross-Target: postgres → snowflake [O]",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "o", {"object": "O", "mode": "full-refresh", "target_options": {"column_casing": "snake", "table_tmp": "O__wend_tmp"}},
        {"status": "success", "target_table": "O"},
    ),
    "direct": (
        lambda f: f.extract_to_target(PG, SNOW, "SELECT * FROM o", "analytics.orders"),
        "Sling Direct: postgres → snowflake [analytics.orders] mode=full-refresh",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "custom_sql",
        {"sql": "SELECT * FROM o", "object": "analytics.orders", "mode": "full-refresh",
         "target_options": {"table_tmp": "analytics.orders__wend_tmp"}},
        {"status": "success", "target_table": "analytics.orders", "mode": "full-refresh"},
    ),
    "direct-empty-key": (
        lambda f: f.extract_to_target(PG, SNOW, "q", "t", "append", []),
        "Sling Direct: postgres → snowflake [t] mode=append",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "custom_sql", {"sql": "q", "object": "t", "mode": "append", "target_options": {"table_tmp": "t__wend_tmp"}},
        {"status": "success", "target_table": "t", "mode": "append"},
    ),
    "direct-key": (
        lambda f: f.extract_to_target(PG, SNOW, "q", "t", "incremental", ["id"]),
        "Sling Direct: postgres → snowflake [t] mode=incremental",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "custom_sql",
        {"sql": "q", "object": "t", "mode": "incremental", "primary_key": ["id"], "target_options": {"table_tmp": "t__wend_tmp"}},
        {"status": "success", "target_table": "t", "mode": "incremental"},
    ),
    "direct-key-not-a-list": (
        lambda f: f.extract_to_target(PG, SNOW, "q", "t", "incremental", "id"),
        "Sling Direct: postgres → snowflake [t] mode=incremental",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "snowflake://u:pw2@xy1/DW",
        "custom_sql", {"sql": "q", "object": "t", "mode": "incremental", "target_options": {"table_tmp": "t__wend_tmp"}},
        {"status": "success", "target_table": "t", "mode": "incremental"},
    ),
}


@pytest.mark.parametrize("name", list(MOVEMENTS))
def test_movement_builds_one_replication(name, recorded, caplog):
    ferry, recorder = recorded
    call, line, source, target, stream_name, options, result = MOVEMENTS[name]
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert call(ferry) == result
    assert list(call(ferry)) == list(result)  # keys in order
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO][0] == line
    assert recorder.streams[0] == options and list(recorder.streams[0]) == list(options)
    replication = recorder.replications[0]
    assert replication["env"] == {"SLING_LOADED_AT_COLUMN": "false"}
    assert (replication["source"], replication["target"]) == (source, target)
    assert replication["streams"] == {stream_name: ("stream", 1)}
    assert "defaults" not in replication
    assert recorder.runs[0] == {"return_output": True, "env": {"SLING_LOADED_AT_COLUMN": "false"}}
    assert Ferry.SLING_ENV == {"SLING_LOADED_AT_COLUMN": "false"}


@pytest.mark.parametrize("mode", [None, "full-refresh"], ids=["default-mode", "full-refresh"])
def test_a_seed_load_builds_one_typed_replication_of_its_checked_rows(recorded, caplog, tmp_path, mode):
    ferry, recorder = recorded
    csv_path = tmp_path / "a b.csv"
    csv_path.write_text("id,Is Set,note\n1,true,x\n2,false,\n")
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = ferry.load_seed(str(csv_path), PG, "raw.people", **({"mode": mode} if mode else {}))
    assert result == {"status": "success", "target_table": "raw.people", "csv": str(csv_path), "rows": 7}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO][0] == (
        f"Sling Seed: {csv_path} → raw.people mode={mode or 'truncate'}")
    [replication], [stream] = recorder.replications, recorder.streams
    assert (replication["source"], replication["target"]) == ("file://", "postgres://etl:pw@pg1:5432/an?sslmode=disable")
    [rows_file] = replication["streams"]
    assert re.fullmatch(r"file://.*/wend_ferry_[^/]+/rows\.jsonl", rows_file) and "defaults" not in replication
    null_marker = stream["source_options"].pop("null_if")
    assert null_marker.startswith("wend-null-")
    assert stream == {
        "object": "raw.people", "mode": mode or "truncate",
        "source_options": {"format": "jsonlines", "flatten": True, "empty_as_null": False},
        "columns": {"id": "bigint", "is_set": "bool", "note": "text"},
        "target_options": {"table_ddl": 'CREATE TABLE {table} ("id" bigint, "is_set" boolean, "note" text)',
                           "table_tmp": "raw.people__wend_tmp"},
    }
    assert not os.path.exists(rows_file[len("file://"):])  # the private file went with its folder


@pytest.fixture
def duck_result(tmp_path):
    path = tmp_path / "model 1.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE r AS SELECT 1::BIGINT AS id, 2.5::DECIMAL(38,10) AS v, true AS ok")
    return str(path)


DUCKDB_MOVEMENTS = {
    "to-duckdb": (
        lambda f, path: f.extract_to_duckdb(PG, path, "SELECT 1", "src__t"),
        "Sling → DuckDB: postgres → duckdb [src__t]",
        "postgres://etl:pw@pg1:5432/an?sslmode=disable", "file://", "custom_sql",
        {"sql": "SELECT 1", "mode": "full-refresh", "target_options": {"format": "jsonlines", "column_casing": "source"}},
        {"status": "success", "duckdb_table": "src__t"},
    ),
    "from-duckdb": (
        lambda f, path: f.load_from_duckdb(path, PG, "SELECT * FROM r", "public.daily", "truncate", [], ""),
        "DuckDB → Sling: duckdb → postgres [public.daily] mode=truncate",
        "file://", "postgres://etl:pw@pg1:5432/an?sslmode=disable", None,
        {"object": "public.daily", "mode": "truncate"},
        {"status": "success", "target_table": "public.daily"},
    ),
    "from-duckdb-keys": (
        lambda f, path: f.load_from_duckdb(
            path, PG, "SELECT * FROM r WHERE {incremental_where_cond}", "t", "incremental", ["id"], "v",
        ),
        "DuckDB → Sling: duckdb → postgres [t] mode=incremental",
        "file://", "postgres://etl:pw@pg1:5432/an?sslmode=disable", None,
        {"object": "t", "mode": "incremental", "primary_key": ["id"], "update_key": "v"},
        {"status": "success", "target_table": "t"},
    ),
    "direct-from-duckdb": (
        lambda f, path: f.extract_to_target({"type": "duckdb", "path": path}, PG, "SELECT * FROM r", "t", "append", ["id"]),
        "Sling Direct: duckdb → postgres [t] mode=append",
        "file://", "postgres://etl:pw@pg1:5432/an?sslmode=disable", None,
        {"object": "t", "mode": "append", "primary_key": ["id"]},
        {"status": "success", "target_table": "t", "mode": "append"},
    ),
    "cross-from-duckdb": (
        lambda f, path: f.load_cross_target({"type": "duckdb", "path": path}, PG, "r", "t", "truncate", OPTIONS),
        "Sling Cross-Target: duckdb → postgres [t]",
        "file://", "postgres://etl:pw@pg1:5432/an?sslmode=disable", None,
        {"object": "t", "mode": "truncate"},
        {"status": "success", "target_table": "t"},
    ),
}
OPTIONS = {"column_casing": "snake"}


@pytest.mark.parametrize("name", list(DUCKDB_MOVEMENTS))
def test_duckdb_movement_runs_one_replication_through_a_private_file(name, recorded, duck_result, monkeypatch, caplog):
    ferry, recorder = recorded
    monkeypatch.setattr("wend.extraction.carriage.columns.query_columns", lambda config, query: None)
    call, line, source, target, stream_name, options, result = DUCKDB_MOVEMENTS[name]
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert call(ferry, duck_result) == result
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO][0] == line
    [replication] = recorder.replications
    assert replication["env"] == {"SLING_LOADED_AT_COLUMN": "false"} and "defaults" not in replication
    assert (replication["source"], replication["target"]) == (source, target)
    [(stream, _)] = replication["streams"].items()
    [stream_options] = recorder.streams
    private = os.path.dirname((stream_options.get("object") if stream_name else stream)[len("file://"):])
    assert os.path.basename(private).startswith("wend_ferry_") and not os.path.exists(private)  # removed after
    if stream_name:
        assert stream == stream_name
        assert {k: v for k, v in stream_options.items() if k != "object"} == options
    else:  # DuckDB wrote the rows; Sling reads the file, typed
        assert stream.endswith("/rows.jsonl")
        assert {k: stream_options[k] for k in options} == options and list(stream_options)[:len(options)] == list(options)
        assert not {"primary_key", "update_key", "sql"} & (set(stream_options) - set(options))
        # Every value goes as text, which the target reads by the column types of our DDL.
        assert stream_options["columns"] == {"id": "text", "v": "text", "ok": "text"}
        assert '"id" bigint, "v" numeric(38,10), "ok" boolean' in stream_options["target_options"]["table_ddl"]
        if name.startswith("cross"):  # the caller's target options on top
            assert stream_options["target_options"].items() >= OPTIONS.items()


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.load_seed("a.csv", {"type": "spark"}, "t"),
        lambda f: f.extract_to_duckdb({"type": "spark"}, "/w.duckdb", "q", "t"),
        lambda f: f.load_cross_target({"type": "spark"}, {}, "s", "t"),
        lambda f: f.extract_to_target({"type": "spark"}, {}, "q", "t"),
        lambda f: f.load_from_duckdb("/w.duckdb", {"type": "spark"}, "q", "t"),
    ],
    ids=["seed", "to-duckdb", "cross-target", "direct", "from-duckdb"],
)
def test_config_without_url_form_is_refused_before_anything_is_logged(call, recorded, caplog):
    ferry, recorder = recorded
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(ValueError, match="^Unsupported adapter type 'spark'"):
        call(ferry)
    assert not caplog.records and not recorder.replications


def test_error_of_the_library_while_building_passes_after_the_info_line(recorded, caplog):
    ferry, recorder = recorded
    caplog.set_level(logging.INFO, logger=LOGGER)

    def refuse(**options):
        raise TypeError("bad stream option")

    ferry._ReplicationStream = refuse
    with pytest.raises(TypeError, match="bad stream option"):
        ferry.extract_to_target(PG, SNOW, "q", "t")
    assert [r.getMessage() for r in caplog.records] == ["Sling Direct: postgres → snowflake [t] mode=full-refresh"]


# ---------------------------------------------------------------------------------------------
# The runner: row counts and logged output


def _run(output, caplog, error=None):
    recorder = _Recorder(output=output, error=error)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return Ferry()._run_replication(recorder.replication())


ROW_COUNTS = [
    ("inserted 10 rows\nsome line\nwrote 25 rows", 25),
    ("inserted 3 rows, wrote 7 rows", 3),
    ("Inserted 10 rows\nwrote 1,234 rows\ninserted 5 row", 0),
    ("overwrote 4 rows", 4),
    ("reinserted 9 rows", 9),
    ("inserted\t12   rows into x", 12),
    ("", 0),
    (None, 0),
    ("3:30AM INF inserted 3 rows into `db`.`t` in 1 secs [3 r/s]\n3:30AM INF execution succeeded", 3),
]


@pytest.mark.parametrize("output, rows", ROW_COUNTS, ids=[repr(o)[:30] for o, _ in ROW_COUNTS])
def test_row_count_from_the_last_matching_line(output, rows, caplog):
    assert _run(output, caplog) == rows


def test_output_lines_are_logged_unless_blank(caplog):
    assert _run("\n  first  \n\n   \ninserted 2 rows\n", caplog) == 2
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "first  "), (logging.DEBUG, "inserted 2 rows"),
    ]


def test_nothing_is_logged_for_empty_output(caplog):
    _run(None, caplog)
    assert not caplog.records


# ---------------------------------------------------------------------------------------------
# The runner: failures and their cleaned message

E = "\x1b"
CLEANED = [
    ("Sling CLI error\nsee the config file for details (error)\n~ fatal: connection refused", "connection refused"),
    ("sling cli error", "sling cli error"),
    ("FATAL: disk full", "FATAL: disk full"),
    ("fatal:\nnothing here\n~ second error", "second error"),
    ("error at ~ step ~ two", "error at step two"),
    (f"{E}[31merror{E}[0m: timeout", "error: timeout"),
    ("~ failure (see docs @ https://docs.slingdata.io/sling-cli)\nerror: real", "error: real"),
    ("  \n\n  Error 1045 (28000): Access denied  \n", "Error 1045 (28000): Access denied"),
    ("no such words", "extraction failed"),
    ("fatal: extraction failed", "extraction failed"),
    # Sling's heading lines get the driver's cause printed under them.
    ("fatal:\n~ failure (see docs @ https://docs.slingdata.io/x)\n--- custom_sql ---\n~ SQL Error\npq: no relation\nSling command failed",
     "SQL Error: pq: no relation"),
    (f"{E}[31mfatal:\n~ could not connect to database\ndial tcp 127.0.0.1:5999: connect: connection refused{E}[0m\nSling command failed",
     "could not connect to database: dial tcp 127.0.0.1:5999: connect: connection refused"),
    ("~ insertBatch\nError 1264 (22003): Out of range value for column 'v' at row 1\n\n~ insertBatch",
     "Error 1264 (22003): Out of range value for column 'v' at row 1"),
    # A Go panic: its line, not the stacks under it.
    ("9:00PM INF wrote 0 rows\n9:00PM INF execution succeeded\npanic: close of closed channel\n\n"
     "goroutine 1 [running]:\ngithub.com/x/errors.go:12\nSling command failed",
     "Sling crashed: panic: close of closed channel"),
    # A heading that quotes a whole statement gives way to the cause.
    ("~ could not prepare Tx: insert into t values " + "(?, ?)," * 200 + "\ninvalid connection",
     ("could not prepare Tx: insert into t values " + "(?, ?)," * 200)[:477] + "...: invalid connection"),
]


@pytest.mark.parametrize("text, message", CLEANED, ids=[t[:25] for t, _ in CLEANED])
def test_clean_sling_error(text, message):
    assert Ferry._clean_sling_error(text) == message


FAILURES = [
    ("", "extraction failed: "),
    ("x" * 3000, "extraction failed: " + "x" * 500),
    ("fatal: extraction failed\n" + "y" * 600, "extraction failed: " + ("fatal: extraction failed\n" + "y" * 600)[:500]),
    ("INF execution failed\nfatal:\n~ could not connect\nError 1045: Access denied", "Error 1045: Access denied"),
    (f"{E}[90m8:01AM{E}[0m {E}[32mINF{E}[0m banner\n" + "z" * 600, "extraction failed: " + "z" * 500),
]


@pytest.mark.parametrize("text, message", FAILURES, ids=["empty", "long", "chosen-fallback", "cleaned", "colours"])
def test_failed_run_logs_the_raw_error_and_raises_the_cleaned_message(text, message, caplog):
    with pytest.raises(RuntimeError) as raised:
        _run("", caplog, error=Exception(text))
    assert str(raised.value) == message
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "Sling raw error: " + re.sub("\x1b\\[[0-9;]*m", "", text)[:2000]),
    ]


def test_an_interrupt_is_not_turned_into_an_error(caplog):
    with pytest.raises(KeyboardInterrupt):
        _run("", caplog, error=KeyboardInterrupt())
    assert not caplog.records


# ---------------------------------------------------------------------------------------------
# Masking credentials


MASKED = [
    ("password in a url", {"type": "postgres", "password": "p@ss w/rd+%"},
     "Sling Replication | postgres://etl:p%40ss%20w%2Frd%2B%25@h:5432/db -> x", "Sling Replication | postgres://***@h:5432/db -> x"),
    ("form-encoded secret", {"type": "s3", "secret_access_key": "a/b+c d"},
     "s3://b?region=eu&secret_access_key=a%2Fb%2Bc+d failed", "s3://b?region=eu&secret_access_key=*** failed"),
    ("raw token", {"type": "databricks", "token": "dapiXYZ"}, "bad token dapiXYZ given", "bad token *** given"),
    ("pass key", {"type": "mysql", "pass": 123456789}, "auth 123456789 refused", "auth *** refused"),
    ("user-info of any url", {}, "see mysql://root:hunter2@db:3306/x", "see mysql://***@db:3306/x"),
    ("no credential", {"type": "postgres", "password": None, "user": "etl"}, "user etl: SQL Error", "user etl: SQL Error"),
    ("email-like text", {}, "Access denied for user 'root'@'127.0.0.1'", "Access denied for user 'root'@'127.0.0.1'"),
]


@pytest.mark.parametrize("config, text, masked", [m[1:] for m in MASKED], ids=[m[0] for m in MASKED])
def test_mask_secrets(config, text, masked):
    assert mask_secrets(text, secrets_of(config)) == masked


def test_secrets_of_urls_cover_what_the_url_carries():
    url = "postgres://etl:s%C3%A9cr%2Fet@h:5432/db?sslmode=disable"
    assert mask_secrets("pw: sécr/et, s%C3%A9cr%2Fet", secrets_of(url)) == "pw: ***, ***"


def test_failed_run_masks_the_configs_credentials(recorded, caplog):
    ferry, recorder = recorded
    recorder.error = Exception("fatal:\n~ error: could not reach postgres://etl:pw9x@pg1/an (pw9x)")
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(RuntimeError) as raised:
        ferry.extract_to_duckdb({**PG, "password": "pw9x"}, "/w.duckdb", "q", "t")
    assert str(raised.value) == "error: could not reach postgres://***@pg1/an (***)"
    assert "pw9x" not in caplog.text


# ---------------------------------------------------------------------------------------------
# Real movements through the Sling executable

SECRET = "Pl4nted@S3cret/" + uuid.uuid4().hex[:6]

# Rows as written into every source: integers, decimals, quoted and non-ASCII text, dates,
# timestamps and NULLs.
ROWS = [
    (1, 10, Decimal("12.50"), "O'Brien said \"hi\"", datetime.date(2020, 1, 2), datetime.datetime(2024, 1, 31, 8, 5, 3, 120000)),
    (2, -3, Decimal("0.05"), "Zoë ☃ 日本, done", datetime.date(1999, 12, 31), datetime.datetime(2000, 1, 1)),
    (3, None, None, None, None, None),
]
COLUMNS = "id, qty, price, name, born, seen"
CSV = (
    "id,qty,price,name,born,seen\n"
    '1,10,12.50,"O\'Brien said ""hi""",2020-01-02,2024-01-31 08:05:03.120\n'
    '2,-3,0.05,"Zoë ☃ 日本, done",1999-12-31,2000-01-01 00:00:00\n'
    "3,,,,,\n"
)


def _normal(rows):
    """Rows in comparable form: decimals by value, timestamps as naive values, text as read."""
    out = []
    for row in rows:
        values = []
        for value in row:
            if isinstance(value, float):
                value = Decimal(str(value))
            if isinstance(value, Decimal):
                value = value.normalize()
            if isinstance(value, datetime.datetime):
                value = value.replace(tzinfo=None)
            values.append(value)
        out.append(tuple(values))
    return sorted(out, key=lambda r: r[0])


EXPECTED = _normal(ROWS)


def _duckdb_rows(path, table):
    with duckdb.connect(str(path), read_only=True) as con:
        return _normal(con.execute(f"SELECT {COLUMNS} FROM {table}").fetchall())


def _sqlite_rows(path, table):
    """SQLite keeps dates and timestamps as text: read back as the values they spell."""
    con = sqlite3.connect(path)
    try:
        rows = con.execute(f"SELECT {COLUMNS} FROM {table}").fetchall()
    finally:
        con.close()
    return _normal(
        row[:4] + (
            row[4] and datetime.date.fromisoformat(row[4]),
            row[5] and datetime.datetime.fromisoformat(row[5]),
        )
        for row in rows
    )


def _pg_rows(con, table):
    return _normal(con.execute(f"SELECT {COLUMNS} FROM {table}").fetchall())


def _mariadb_rows(con, table):
    with con.cursor() as cur:
        cur.execute(f"SELECT {COLUMNS} FROM {table}")
        return _normal(cur.fetchall())


@pytest.fixture
def pg_source(pg_connect):
    con = pg_connect()
    name = f"src_{uuid.uuid4().hex[:8]}"
    con.execute(f"CREATE TABLE public.{name} (id bigint, qty integer, price numeric(12,2), name text, born date, seen timestamp)")
    con.cursor().executemany(f"INSERT INTO public.{name} VALUES (%s, %s, %s, %s, %s, %s)", ROWS)
    return f"public.{name}"


@pytest.fixture
def mariadb_source(mariadb_connect):
    con = mariadb_connect()
    name = f"src_{uuid.uuid4().hex[:8]}"
    with con.cursor() as cur:
        cur.execute(f"CREATE TABLE {name} (id bigint, qty int, price decimal(12,2), name text, born date, seen datetime(6))")
        cur.executemany(f"INSERT INTO {name} VALUES (%s, %s, %s, %s, %s, %s)", ROWS)
    return name


@pytest.fixture
def sqlite_source(tmp_path):
    path = tmp_path / "src.db"
    with sqlite3.connect(path) as con:
        # Sling reads a column declared TIMESTAMP as JSON text; DATETIME comes through as a timestamp.
        con.execute("CREATE TABLE src (id INTEGER, qty INTEGER, price NUMERIC, name TEXT, born DATE, seen DATETIME)")
        con.executemany(
            "INSERT INTO src VALUES (?, ?, ?, ?, ?, ?)",
            [(r[0], r[1], None if r[2] is None else str(r[2]), r[3],
              None if r[4] is None else r[4].isoformat(), None if r[5] is None else r[5].isoformat(" "))
             for r in ROWS],
        )
    con.close()
    return path


@pytest.fixture
def seed_csv(tmp_path):
    path = tmp_path / "people.csv"
    path.write_text(CSV, encoding="utf-8")
    return str(path)


def test_seed_into_every_file_and_server_target(tmp_path, seed_csv, postgres_db, mariadb_db, pg_connect, mariadb_connect):
    ferry = Ferry()
    duck = tmp_path / "seeds.duckdb"
    result = ferry.load_seed(seed_csv, {"type": "duckdb", "path": str(duck)}, "main.people", "full-refresh")
    assert result == {"status": "success", "target_table": "main.people", "csv": seed_csv, "rows": 3}
    assert _duckdb_rows(duck, "main.people") == EXPECTED

    result = ferry.load_seed(seed_csv, postgres_db.output(password=SECRET), "public.people", "full-refresh")
    assert result["rows"] == 3
    assert _pg_rows(pg_connect(), "public.people") == EXPECTED

    result = ferry.load_seed(seed_csv, mariadb_db.output(), f"{mariadb_db.database}.people", "full-refresh")
    assert result["rows"] == 3
    assert _mariadb_rows(mariadb_connect(), "people") == EXPECTED

    lite = tmp_path / "seeds.db"
    result = ferry.load_seed(seed_csv, {"type": "sqlite", "path": str(lite)}, "people", "full-refresh")
    assert result["rows"] == 3
    assert _sqlite_rows(lite, "people") == EXPECTED


# Per mode: the ids a table holds after a seed of ids 1-3 and then one of ids 7-8, and whether
# a column added to the table in between stays.
SEED_MODES = {"full-refresh": ([7, 8], False), "truncate": ([7, 8], True), "snapshot": ([1, 2, 3, 7, 8], True)}


def _columns(target_type, path, table):
    if target_type == "duckdb":
        with duckdb.connect(path, read_only=True) as con:
            return [row[0] for row in con.execute(f"SELECT * FROM {table} LIMIT 0").description]
    con = sqlite3.connect(path)
    try:
        return [row[1] for row in con.execute(f"PRAGMA table_info({table})")]
    finally:
        con.close()


@pytest.mark.parametrize("target_type", ["duckdb", "sqlite"])
@pytest.mark.parametrize("mode", list(SEED_MODES))
def test_a_seed_load_into_a_file_honours_its_mode(tmp_path, seed_csv, target_type, mode, caplog):
    path = str(tmp_path / f"seeds.{target_type}")
    config = {"type": target_type, "path": path}
    table = "main.people" if target_type == "duckdb" else "people"
    ferry = Ferry()
    ferry.load_seed(seed_csv, config, table, "full-refresh")
    if target_type == "duckdb":
        with duckdb.connect(path) as con:
            con.execute(f"ALTER TABLE {table} ADD COLUMN note VARCHAR")
    else:
        with contextlib.closing(sqlite3.connect(path)) as con:
            con.execute(f"ALTER TABLE {table} ADD COLUMN note TEXT")
    later = tmp_path / "later.csv"
    later.write_text("id,qty,price,name,born,seen\n7,1,1.50,łódź,2021-05-06,2021-05-06 07:08:09\n8,,,,,\n")
    with caplog.at_level(logging.INFO, logger="wend.extraction.ferry"):
        result = ferry.load_seed(str(later), config, table, mode)
    assert result["rows"] == 2
    assert f"Sling Seed: {later} → {table} mode={mode}" in caplog.messages
    rows = _duckdb_rows(path, table) if target_type == "duckdb" else _sqlite_rows(path, table)
    ids, kept = SEED_MODES[mode]
    assert [row[0] for row in rows] == ids
    assert ("note" in _columns(target_type, path, table)) is kept
    assert rows[-2][3] == "łódź"


def test_queries_on_every_source_into_duckdb_files(
    tmp_path, monkeypatch, postgres_db, mariadb_db, pg_source, mariadb_source, sqlite_source,
):
    ferry = Ferry()
    duck = tmp_path / "w.duckdb"
    query = f"SELECT {COLUMNS} FROM {{}} ORDER BY id"
    result = ferry.extract_to_duckdb(postgres_db.output(password=SECRET), str(duck), query.format(pg_source), "pg__src")
    assert result == {"status": "success", "duckdb_table": "pg__src"}
    assert _duckdb_rows(duck, "pg__src") == EXPECTED

    ferry.extract_to_duckdb(mariadb_db.output(), str(duck), query.format(mariadb_source), "main.maria__src")
    assert _duckdb_rows(duck, "main.maria__src") == EXPECTED

    # A relative path is the file under the working directory.
    monkeypatch.chdir(tmp_path)
    ferry.extract_to_duckdb({"type": "sqlite", "path": str(sqlite_source)}, "lite.duckdb", query.format("src"), "lite__src")
    assert _duckdb_rows(tmp_path / "lite.duckdb", "lite__src") == EXPECTED


FAKE_SLING = """#!/bin/sh
runs=$(($(cat {count} 2>/dev/null || echo 0) + 1))
echo $runs > {count}
{real} "$@" || exit $?
if [ $runs -le {panics} ]; then
  printf 'panic: close of closed channel\\n\\ngoroutine 1 [running]:\\nmain.main()\\n'
  exit 2
fi
"""


@pytest.mark.parametrize("panics, outcome", [(0, 0), (1, 0), (2, "Sling crashed: panic: close of closed channel")],
                         ids=["no-crash", "crash-once", "crash-twice"])
def test_an_extraction_that_ends_in_a_go_panic_runs_once_more(tmp_path, monkeypatch, postgres_db, pg_source,
                                                              panics, outcome, caplog):
    """Sling (the real one, under a wrapper) reports success, then crashes, as it sometimes does
    on an empty extraction."""
    import sling

    fake, count = tmp_path / "sling", tmp_path / "runs"
    fake.write_text(FAKE_SLING.format(count=count, real=sling.SLING_BIN, panics=panics))
    fake.chmod(0o755)
    monkeypatch.setattr(sling, "SLING_BIN", str(fake))
    duck = tmp_path / "w.duckdb"
    extract = lambda: Ferry().extract_to_duckdb(  # noqa: E731
        postgres_db.output(), str(duck), f"SELECT {COLUMNS} FROM {pg_source} WHERE id < 0", "pg__src")
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as raised:
            extract()
        assert str(raised.value) == outcome
    else:
        extract()
        assert _duckdb_rows(duck, "pg__src") == []
    assert int(count.read_text()) == min(panics, 1) + 1
    assert ("once more" in caplog.text) is (panics > 0)


def test_direct_cross_target_and_duckdb_loads_between_servers(
    tmp_path, postgres_db, mariadb_db, pg_source, mariadb_source, pg_connect, mariadb_connect,
):
    ferry = Ferry()
    pg, maria = postgres_db.output(password=SECRET), mariadb_db.output()

    result = ferry.extract_to_target(pg, maria, f"SELECT {COLUMNS} FROM {pg_source} WHERE id > 0", f"{mariadb_db.database}.direct")
    assert result == {"status": "success", "target_table": f"{mariadb_db.database}.direct", "mode": "full-refresh"}
    assert _mariadb_rows(mariadb_connect(), "direct") == EXPECTED

    result = ferry.load_cross_target(maria, pg, f"{mariadb_db.database}.{mariadb_source}", "public.crossed")
    assert result == {"status": "success", "target_table": "public.crossed"}
    assert _pg_rows(pg_connect(), "public.crossed") == EXPECTED

    duck = tmp_path / "model.duckdb"
    with duckdb.connect(str(duck)) as con:
        con.execute("CREATE TABLE main.m (id BIGINT, qty INTEGER, price DECIMAL(12,2), name VARCHAR, born DATE, seen TIMESTAMP)")
        con.executemany("INSERT INTO main.m VALUES (?, ?, ?, ?, ?, ?)", ROWS)
    result = ferry.load_from_duckdb(str(duck), pg, f"SELECT {COLUMNS} FROM main.m", "public.from_duck", "full-refresh")
    assert result == {"status": "success", "target_table": "public.from_duck"}
    assert _pg_rows(pg_connect(), "public.from_duck") == EXPECTED


# ---------------------------------------------------------------------------------------------
# Failing real runs: no credential in any log record, error or output line, and no file left


@pytest.fixture
def planted_pg_role(postgres_db, pg_connect):
    """A login role whose password is the planted secret."""
    name = f"wend_planted_{uuid.uuid4().hex[:6]}"
    con = pg_connect()
    con.execute(pgsql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(pgsql.Identifier(name), pgsql.Literal(SECRET)))
    try:
        yield postgres_db.output(user=name, password=SECRET)
    finally:
        con.execute(pgsql.SQL("DROP ROLE {}").format(pgsql.Identifier(name)))


@pytest.fixture
def planted_mariadb_user(mariadb_db, mariadb_connect):
    """A user whose password is the planted secret."""
    name = f"wend_planted_{uuid.uuid4().hex[:6]}"
    with mariadb_connect().cursor() as cur:
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (name, SECRET))
        cur.execute(f"GRANT ALL ON `{mariadb_db.database}`.* TO %s@'%%'", (name,))
        try:
            yield mariadb_db.output(user=name, password=SECRET)
        finally:
            cur.execute("DROP USER %s@'%%'", (name,))


@pytest.fixture
def replication_files(monkeypatch):
    """Spies on the real runs: the replication file each one reads, its modes and its content."""
    from wend.extraction import sling_process

    seen = []
    real = sling_process.run_sling

    def spy(path, env, pass_fds=()):
        seen.append({"path": path, "file": os.readlink(path), "holds_secret": _holds_secret(path)})
        return real(path, env, pass_fds)

    monkeypatch.setattr(sling_process, "run_sling", spy)
    return seen


def _shared_files():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "sling-*")))


def _new_shared_files(before):
    # Other test processes may run Sling beside this one: only files that hold our secret count.
    return _shared_files() - before


def _still_open(run):
    try:
        return os.readlink(run["path"]) == run["file"]
    except OSError:
        return False


def _holds_secret(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            content = handle.read()
    except FileNotFoundError:
        return False
    return SECRET in content or quote(SECRET, safe="") in content


FAILING = {
    "postgres-missing-table": (
        lambda f, pg, maria, tmp: f.extract_to_duckdb(pg, str(tmp / "x.duckdb"), "SELECT * FROM public.no_such_table", "x"),
        r'^SQL Error: pq: relation "public\.no_such_table" does not exist$',
    ),
    "postgres-refused": (
        lambda f, pg, maria, tmp: f.extract_to_target({**pg, "port": 5999}, maria, "SELECT 1 AS a", "t"),
        r"^could not connect to database.*: dial tcp 127\.0\.0\.1:5999: connect: connection refused$",
    ),
    "postgres-unknown-host": (
        lambda f, pg, maria, tmp: f.load_cross_target({**pg, "host": "no-such-host.invalid"}, maria, "t", "t"),
        r"^could not connect to database.*: dial tcp: lookup no-such-host\.invalid.*: no such host$",
    ),
    "mariadb-wrong-password": (
        lambda f, pg, maria, tmp: f.load_cross_target({**maria, "password": SECRET + "-wrong"}, pg, "t", "public.t"),
        r"^Error 1045 \(28000\): Access denied for user 'wend_planted_\w+'@'[\w.]+' \(using password: YES\)$",
    ),
    "mariadb-refused": (
        lambda f, pg, maria, tmp: f.extract_to_target(pg, {**maria, "port": 5999}, "SELECT 1 AS a", "t"),
        r"^could not connect to database.*: dial tcp 127\.0\.0\.1:5999: connect: connection refused$",
    ),
    "mariadb-missing-table": (
        lambda f, pg, maria, tmp: f.extract_to_duckdb(maria, str(tmp / "x.duckdb"), "SELECT * FROM no_such_table", "x"),
        r"^SQL Error: Error 1146 \(42S02\): Table '\w+\.no_such_table' doesn't exist$",
    ),
    "mariadb-missing-remote-table": (
        lambda f, pg, maria, tmp: f.load_cross_target(maria, pg, f"{maria['database']}.no_such_table", "public.t"),
        r"^Could not get source columns: did not find any columns for `\w+`\.`no_such_table`",
    ),
}


@pytest.mark.parametrize("case", list(FAILING))
def test_failing_run_shows_no_secret_and_leaves_no_file(
    case, tmp_path, planted_pg_role, planted_mariadb_user, replication_files, caplog, capfd,
):
    call, message = FAILING[case]
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    shared_before = _shared_files()
    with pytest.raises(RuntimeError, match=message) as raised:
        call(Ferry(), planted_pg_role, planted_mariadb_user, tmp_path)

    out, err = capfd.readouterr()
    texts = [str(raised.value), out, err, caplog.text] + [r.getMessage() for r in caplog.records]
    for secret in (SECRET, quote(SECRET, safe=""), quote_plus(SECRET, safe="")):
        assert not any(secret in text for text in texts)
    assert "\x1b" not in str(raised.value) + caplog.text and len(str(raised.value)) <= 500
    assert "Sling raw error: " in caplog.text and "***@" in caplog.text  # the URL was there, masked

    [run] = replication_files
    assert run["holds_secret"]  # the file Sling read is the sensitive one ...
    assert run["file"].startswith("/memfd:")  # ... in memory, never on disk ...
    assert not _still_open(run)  # ... and gone after the run
    assert not [path for path in _new_shared_files(shared_before) if _holds_secret(path)]


def test_successful_run_logs_no_secret_and_leaves_no_file(tmp_path, planted_pg_role, replication_files, caplog, capfd):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    Ferry().extract_to_duckdb(planted_pg_role, str(tmp_path / "ok.duckdb"), "SELECT 1 AS a", "ok")
    out, err = capfd.readouterr()
    assert "Sling Replication | postgres://***@" in caplog.text
    assert not any(SECRET in text for text in (caplog.text, out, err))
    [run] = replication_files
    assert run["holds_secret"] and run["file"].startswith("/memfd:") and not _still_open(run)


@pytest.fixture
def mariadb_user(mariadb_db, mariadb_connect):
    """Creates MariaDB users of the test with the given passwords; dropped afterwards."""
    created = []
    cur = mariadb_connect().cursor()

    def create(password):
        name = f"wend_pw_{uuid.uuid4().hex[:6]}"
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (name, password))
        cur.execute(f"GRANT ALL ON `{mariadb_db.database}`.* TO %s@'%%'", (name,))
        created.append(name)
        return mariadb_db.output(user=name, password=password)

    yield create
    for name in created:
        cur.execute("DROP USER %s@'%%'", (name,))


def test_mariadb_passwords_through_sling(postgres_db, pg_source, mariadb_user, mariadb_connect, pg_connect, caplog):
    """Every character but the blank reaches MariaDB; Sling hands the server "+" for a blank."""
    ferry = Ferry()
    odd = mariadb_user("p+l%us/@:?#&=" + uuid.uuid4().hex[:4])
    ferry.extract_to_target(postgres_db.output(), odd, f"SELECT {COLUMNS} FROM {pg_source}", f"{odd['database']}.odd_pw")
    assert _mariadb_rows(mariadb_connect(), "odd_pw") == EXPECTED
    # Outside Latin-1: Sling and wend's own connection (MariaDB staging) both send UTF-8.
    wide = mariadb_user("pässwörd-€-😀" + uuid.uuid4().hex[:4])
    ferry.extract_to_target(postgres_db.output(), wide, f"SELECT {COLUMNS} FROM {pg_source}", f"{wide['database']}.wide_pw")
    assert _mariadb_rows(mariadb_connect(), "wide_pw") == EXPECTED
    ferry.extract_to_target(wide, postgres_db.output(), f"SELECT {COLUMNS} FROM wide_pw", "public.wide_pw_back")
    assert _normal(pg_connect().execute(f"SELECT {COLUMNS} FROM public.wide_pw_back ORDER BY id").fetchall()) == EXPECTED

    secret = "Blank Secret " + uuid.uuid4().hex[:6]
    blank = mariadb_user(secret)
    with pytest.raises(RuntimeError, match=r"^Error 1045 \(28000\): Access denied .*\(using password: YES\)$") as raised:
        ferry.extract_to_target(postgres_db.output(), blank, f"SELECT {COLUMNS} FROM {pg_source}", f"{blank['database']}.blank_pw")
    for text in (str(raised.value), caplog.text):
        assert secret not in text and quote(secret, safe="") not in text and quote_plus(secret, safe="") not in text


# ---------------------------------------------------------------------------------------------
# The Sling process: nothing it started outlives the run


@pytest.mark.parametrize("code", [0, 3], ids=["succeeds", "fails"])
def test_a_program_left_running_by_sling_ends_with_the_run(code, tmp_path, monkeypatch):
    import sling

    from wend.extraction import sling_process

    pid_file = tmp_path / "left.pid"
    script = tmp_path / "sling"
    # Starts a program that holds the output pipe open, writes two lines and ends.
    script.write_text(
        f"#!/bin/sh\nsleep 300 &\necho $! > {pid_file}\necho 'INF wrote 5 rows'\necho '  second  '\nexit {code}\n"
    )
    script.chmod(0o700)
    monkeypatch.setattr(sling, "SLING_BIN", str(script))
    started = time.monotonic()
    if code:
        with pytest.raises(Exception, match="^INF wrote 5 rows\nsecond\nSling command failed$"):
            sling_process.run_sling(str(tmp_path / "replication.json"), {})
    else:
        assert sling_process.run_sling(str(tmp_path / "replication.json"), {}) == "INF wrote 5 rows\nsecond"
    assert time.monotonic() - started < 10
    assert not _running(int(pid_file.read_text()))


def _running(pid):
    """Whether a process runs; one that ended and waits to be reaped does not."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            return handle.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
    except FileNotFoundError:
        return False


def test_silence_after_a_driver_warning_does_not_end_a_healthy_run(tmp_path, monkeypatch):
    """Sling warns of a failed statement it retries, then works on in silence: the run is its own."""
    import sling

    from wend.extraction import sling_process

    record = '{"Severity":"ERROR","Code":"57014","Message":"canceling statement due to statement timeout"}'
    script = tmp_path / "sling"
    script.write_text(
        "#!/bin/sh\necho '9:23AM INF streaming data'\n"
        f"printf '%s\\n' '9:23AM WRN {record}'\nsleep 12\necho '9:24AM INF wrote 5 rows'\n"
    )
    script.chmod(0o700)
    monkeypatch.setattr(sling, "SLING_BIN", str(script))
    assert sling_process.run_sling(str(tmp_path / "replication.json"), {}).endswith("INF wrote 5 rows")


@pytest.mark.serial
def test_a_link_whose_server_takes_nothing_ends_the_run(tmp_path, monkeypatch):
    """A stand-in Sling writes to a server that accepted it and reads nothing: once the window
    has stayed shut past the URL's TCP user time-out, the run ends naming the port."""
    import socket
    import sys

    import sling

    from wend.extraction import sling_process

    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]
        (tmp_path / "replication.json").write_text(json.dumps(
            {"source": "duckdb:///x.duckdb", "target": f"postgres://u:@127.0.0.1:{port}/d?tcp_user_timeout=2000"}
        ))
        script = tmp_path / "sling"
        script.write_text(
            f"#!{sys.executable}\nimport socket\nlink = socket.create_connection(('127.0.0.1', {port}))\n"
            "print('9:23AM INF streaming data', flush=True)\nlink.sendall(bytes(1 << 28))\n"
        )
        script.chmod(0o700)
        monkeypatch.setattr(sling, "SLING_BIN", str(script))
        started = time.monotonic()
        with pytest.raises(Exception) as raised:
            sling_process.run_sling(str(tmp_path / "replication.json"), {})
    assert 2 <= time.monotonic() - started < 15
    message = Ferry._clean_sling_error(str(raised.value))
    assert message == f"Connection error: the server at 127.0.0.1:{port} took nothing for 2 s"


@pytest.mark.serial
def test_slings_own_start_up_on_a_silent_postgres_server_is_bounded(tmp_path):
    """No time-out in the URL: Sling's PostgreSQL handshake still ends, after wend's default."""
    from faults_support import SilentServer

    from wend.connections import CONNECT_TIMEOUT
    from wend.extraction import sling_process

    silent = SilentServer()
    try:
        replication = tmp_path / "replication.json"
        replication.write_text(json.dumps({
            "source": f"postgres://postgres:@127.0.0.1:{silent.port}/x?sslmode=disable",
            "target": f"duckdb://{tmp_path / 'x.duckdb'}", "defaults": {"mode": "full-refresh"},
            "streams": {"q": {"sql": "select 1 as a", "object": "main.t"}},
        }))
        started = time.monotonic()
        with pytest.raises(Exception) as raised:
            sling_process.run_sling(str(replication), {})
        assert CONNECT_TIMEOUT - 1 < time.monotonic() - started < CONNECT_TIMEOUT + 15
    finally:
        silent.close()
    assert Ferry._clean_sling_error(str(raised.value)).endswith(f"127.0.0.1:{silent.port}: i/o timeout")


@pytest.mark.parametrize("then, stalled", [
    ("time.sleep(300)", True),  # the server waits on it: it cannot go on
    ("link.execute('SELECT pg_sleep(4)')\nprint('9:24AM INF wrote 5 rows', flush=True)", False),
], ids=["idle-after-the-error", "a-long-statement-after-the-error"])
def test_sling_silent_after_a_failed_statement_ends_only_when_its_server_waits_on_it(
        then, stalled, tmp_path, monkeypatch, postgres_db):
    """A stand-in Sling on a real PostgreSQL session reports a driver's error, then keeps still."""
    import sling

    from wend.extraction import sling_errors, sling_process
    from wend.extraction.cartographer import map_to_sling_url

    monkeypatch.setattr(sling_process, "_STALL_AFTER_ERROR", 1.0)
    config = postgres_db.output()
    (tmp_path / "replication.json").write_text(json.dumps({"source": "file://", "target": map_to_sling_url(config)}))
    record = '{"Severity":"ERROR","Code":"57014","Message":"canceling statement due to statement timeout"}'
    script = tmp_path / "sling"
    script.write_text(
        f"#!{sys.executable}\nimport time, psycopg\n"
        f"link = psycopg.connect(host={config['host']!r}, port={config['port']}, user={config['user']!r},"
        f" dbname={config['dbname']!r}, autocommit=True)\n"
        f"print('9:23AM WRN ' + {record!r}, flush=True)\n{then}\n"
    )
    script.chmod(0o700)
    monkeypatch.setattr(sling, "SLING_BIN", str(script))
    started = time.monotonic()
    if stalled:
        with pytest.raises(Exception) as raised:
            sling_process.run_sling(str(tmp_path / "replication.json"), {})
        assert time.monotonic() - started < 30
        message = Ferry._clean_sling_error(str(raised.value))
        assert message == f"{sling_errors.STALLED_HEADING}: canceling statement due to statement timeout"
    else:
        assert sling_process.run_sling(str(tmp_path / "replication.json"), {}).endswith("INF wrote 5 rows")
