"""Extraction queries derived from model SQL: what is pushed, and that pushing never changes a
model's result (checked on real DuckDB tables)."""

from __future__ import annotations

import logging
from functools import reduce

import duckdb
import pytest
import sqlglot
from sqlglot import exp

from wend.federation import optimizer
from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT, OptimizedExtraction, optimize_extractions
from wend.federation.proven import Family, SourceColumn
from wend.federation.source_catalogue import read_columns

LOGGER = "wend.federation.optimizer"
ORDERS, CUSTOMERS = "shop__orders", "shop__customers"
BOTH = {ORDERS: "shop.orders", CUSTOMERS: "shop.customers"}
ONLY_ORDERS = {ORDERS: "shop.orders"}


def _pushed(result):
    return {key: (rec.predicates, rec.limit) for key, rec in result.items()}


# ---------------------------------------------------------------------------------------------
# What is pushed


def test_nothing_derivable_gives_an_empty_result(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert optimize_extractions("SELECT * FROM shop__orders", {}) == {}
    assert optimize_extractions("SELECT * FROM other", BOTH) == {}
    assert optimize_extractions("CREATE TABLE x (a INT)", BOTH) == {}
    assert optimize_extractions(f"SELECT id FROM {ORDERS} WHERE a > 1 UNION SELECT id FROM {CUSTOMERS}", BOTH) == {}
    assert caplog.records == []

    assert optimize_extractions("SELECT FROM WHERE ((", BOTH) == {}
    assert [r.getMessage().startswith("Federation optimizer: SQL parse failed: ") for r in caplog.records] == [True]
    assert caplog.records[0].levelno == logging.DEBUG


def test_every_key_gets_a_record_in_map_order():
    result = optimize_extractions(
        f"WITH x AS (SELECT 1) SELECT * FROM {CUSTOMERS} c WHERE c.region = 'EU'", {ORDERS: "o", CUSTOMERS: "c"}
    )
    assert list(result) == [ORDERS, CUSTOMERS]
    assert result[ORDERS] == OptimizedExtraction(ORDERS, [], [], None)
    assert result[CUSTOMERS] == OptimizedExtraction(CUSTOMERS, [], ["region = 'EU'"], None)
    assert result[ORDERS].build_query("shop", "orders", "duckdb") == "SELECT * FROM shop.orders"


SINGLE = "SELECT * FROM shop__orders o WHERE "


@pytest.mark.parametrize(
    "sql, source_map, expected",
    [
        ("SELECT * FROM shop__orders o JOIN shop__customers c ON o.cid = c.id "
         "WHERE o.amount > 20 AND c.region = 'EU' AND o.cid = c.id",
         BOTH, {ORDERS: ["amount > 20"], CUSTOMERS: ["region = 'EU'"]}),
        ("SELECT * FROM shop__orders WHERE shop__orders.amount > 20", BOTH, {ORDERS: ["amount > 20"]}),
        ("SELECT * FROM main.shop__orders WHERE amount > 20", BOTH, {ORDERS: ["amount > 20"]}),
        ('SELECT * FROM "shop__orders" AS "o" WHERE "o"."amount" > 20', BOTH, {ORDERS: ['"amount" > 20']}),
        ("""SELECT * FROM "'shop__orders'" WHERE amount > 20""", BOTH, {ORDERS: ["amount > 20"]}),
        (SINGLE + "O.amount > 20", BOTH, {}),
        (SINGLE + "1 = 1", BOTH, {}),
        (SINGLE + "o.a = 1 OR o.b = 2", BOTH, {ORDERS: ["a = 1 OR b = 2"]}),
        (SINGLE + "o.a = 1 OR c.b = 2", BOTH, {}),
        (SINGLE + "NOT o.flag", BOTH, {ORDERS: ["NOT flag"]}),
        (SINGLE + "o.flag", BOTH, {ORDERS: ["flag"]}),
        (SINGLE + "(o.a > 1 AND o.b > 2) AND o.c = 3", BOTH, {ORDERS: ["(a > 1 AND b > 2)", "c = 3"]}),
        (SINGLE + "o.a > 1 AND o.b < 2 AND o.c <> 3 AND o.d >= '2024-01-01'", BOTH,
         {ORDERS: ["a > 1", "b < 2", "c <> 3", "d >= '2024-01-01'"]}),
        (SINGLE + "amount > 20 AND status = 'value' AND x IS NULL AND y IN (1, 2, 3) AND z BETWEEN 1 AND 10 "
         "AND n LIKE '%foo%' AND NOT m = 5 AND q <= 4 AND r != 1",
         BOTH, {ORDERS: ["amount > 20", "status = 'value'", "x IS NULL", "y IN (1, 2, 3)", "z BETWEEN 1 AND 10",
                         "n LIKE '%foo%'", "NOT m = 5", "q <= 4", "r <> 1"]}),
        (SINGLE + "o.n ILIKE 'a%'", BOTH, {}),
        (SINGLE + "LOWER(o.name) = 'x'", BOTH, {}),
        (SINGLE + "o.ts > CURRENT_TIMESTAMP", BOTH, {}),
        (SINGLE + "o.d >= DATE '2024-01-01'", BOTH, {}),
        (SINGLE + "o.d::DATE >= '2024-01-01'", BOTH, {}),
        (SINGLE + "CAST(o.d AS DATE) >= '2024-01-01'", BOTH, {}),
        (SINGLE + "CASE WHEN o.a > 1 THEN 1 ELSE 0 END = 1", BOTH, {}),
        (SINGLE + "LIST_CONTAINS(o.tags, 'x')", BOTH, {}),
        (SINGLE + "NOT (o.a > 1 AND o.b > 2)", BOTH, {ORDERS: ["NOT (a > 1 AND b > 2)"]}),
        (SINGLE + "(o.a > 1 AND LOWER(o.b) = 'x') OR o.c = 3", BOTH, {}),
    ],
    ids=[
        "join-splits-per-table", "table-name-as-qualifier", "schema-qualified-table", "quoted-identifiers",
        "quotes-inside-table-name", "qualifier-case-differs", "no-column", "or-at-top", "or-over-two-tables",
        "not-column",
        "bare-column", "parenthesised-group", "comparisons-in-order", "safe-top-kinds", "ilike", "function",
        "current-timestamp", "typed-literal", "double-colon-cast", "cast", "case", "list-contains",
        "not-over-and", "function-inside-or",
    ],
)
def test_pushable_conditions(sql, source_map, expected):
    result = optimize_extractions(sql, source_map)
    assert {key: rec.predicates for key, rec in result.items() if rec.predicates} == expected
    assert all(rec.columns == [] for rec in result.values())


@pytest.mark.parametrize(
    "sql, source_map, expected",
    [
        # Letter case of the qualifier decides, and a later (deeper) reference overwrites an alias.
        ("SELECT * FROM shop__orders o WHERE o.id IN (SELECT id FROM shop__customers o)", BOTH, {"o": CUSTOMERS}),
        ("SELECT * FROM \"'shop__orders'\" JOIN other x ON TRUE", BOTH, {"'shop__orders'": ORDERS}),
        ("SELECT * FROM shop__orders a JOIN shop__orders b ON a.id = b.pid", BOTH, {"a": ORDERS, "b": ORDERS}),
        ("SELECT * FROM SHOP__ORDERS", BOTH, {}),
        ("WITH x AS (SELECT * FROM shop__orders s WHERE s.id IN (SELECT id FROM shop__customers)) "
         "SELECT * FROM x JOIN (SELECT * FROM shop__orders) s ON TRUE LEFT JOIN shop__customers c ON TRUE", BOTH,
         {"s": ORDERS, "c": CUSTOMERS, "shop__customers": CUSTOMERS, "shop__orders": ORDERS}),
    ],
    ids=["deeper-reference-decides", "stripped-name", "self-join", "case-sensitive-name", "ctes-and-subqueries"],
)
def test_alias_map(sql, source_map, expected):
    parsed = sqlglot.parse_one(sql, read="duckdb")
    assert optimizer._build_alias_map(parsed, source_map) == expected
    # The one-pass walk meets the tables in the order of sqlglot's breadth-first search.
    assert optimizer._tables_and_ctes(parsed)[0] == list(parsed.find_all(exp.Table))


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT * FROM t LIMIT 100", 100),
        ("SELECT * FROM (SELECT * FROM t LIMIT 5) s", 5),
        ("SELECT * FROM t LIMIT 10 OFFSET 20", 10),
        ("SELECT * FROM t LIMIT '10'", 10),
        ("SELECT * FROM t LIMIT 1.5", None),
        ("SELECT * FROM t", None),
        ("SELECT * FROM t LIMIT NULL", None),
        ("SELECT * FROM t LIMIT (1 + 1)", None),
    ],
    ids=["literal", "subquery", "offset-ignored", "quoted", "fraction", "none", "null", "expression"],
)
def test_extract_limit(sql, expected):
    assert optimizer._extract_limit(sqlglot.parse_one(sql, read="duckdb")) == expected


def test_split_and_keeps_written_order_of_a_very_long_chain():
    parts = [exp.column(f"c{i}").eq(i) for i in range(20000)]
    chain = reduce(lambda left, right: exp.And(this=left, expression=right), parts)
    assert optimizer._split_and(chain) == parts
    assert optimizer._split_and(exp.column("a").eq(1)) == [exp.column("a").eq(1)]


def test_analyses_leave_the_tree_unchanged():
    sql = "SELECT * FROM shop__orders o WHERE o.amount > 20 AND o.x IN (1, 2)"
    parsed = sqlglot.parse_one(sql, read="duckdb")
    before = parsed.sql("duckdb")
    assert optimizer._extract_predicates(parsed, {"o": ORDERS}) == {ORDERS: ["amount > 20", "x IN (1, 2)"]}
    assert parsed.sql("duckdb") == before


# ---------------------------------------------------------------------------------------------
# The extraction query


# A catalogue as the sources' readers give it: the pure rules need no engine.
CATALOGUE = {column.name: column for column in (
    SourceColumn("amount", Family.INTEGER), SourceColumn("status", Family.TEXT, collation="C"),
    SourceColumn("a", Family.INTEGER), SourceColumn("b", Family.INTEGER), SourceColumn("c", Family.INTEGER),
    SourceColumn("n", Family.INTEGER), SourceColumn("m", Family.INTEGER),
    SourceColumn("dec", Family.DECIMAL, precision=10, scale=2), SourceColumn("d", Family.DATE),
    SourceColumn("ts", Family.TIMESTAMP, scale=6), SourceColumn("ts0", Family.TIMESTAMP, scale=0),
    SourceColumn("s", Family.TEXT, collation="C"), SourceColumn("s2", Family.TEXT, collation="C"),
    SourceColumn("s3", Family.TEXT, collation="POSIX"), SourceColumn("e", Family.TEXT_EQUALITY, collation="en"),
    SourceColumn("ci", Family.TEXT_WIDER, collation="ci"),
    SourceColumn("co", Family.TEXT_OTHER, collation="co"), SourceColumn("flag", Family.BOOLEAN),
    SourceColumn("f", Family.FLOAT), SourceColumn("o", Family.OTHER), SourceColumn("Total", Family.INTEGER),
    SourceColumn("tz", Family.INSTANT), SourceColumn("bn", Family.BOOLEAN_NUMBER),
    SourceColumn("num", Family.NUMERIC), SourceColumn("mt", Family.MOMENT_TEXT),
)}


@pytest.mark.parametrize(
    "record, schema, dialect, expected",
    [
        (OptimizedExtraction("k", [], ["amount > 20", "status = 'active'"], 10), "sales", "duckdb",
         "SELECT * FROM sales.orders WHERE amount > 20 AND status = 'active' LIMIT 10"),
        (OptimizedExtraction("k", [], ["amount > 20", "status = 'active'"], 10), "", "duckdb",
         "SELECT * FROM orders WHERE amount > 20 AND status = 'active' LIMIT 10"),
        (OptimizedExtraction("k", [], [], 0), "s", "duckdb", "SELECT * FROM s.orders LIMIT 0"),
        (OptimizedExtraction("k", [], [], None), "s", "duckdb", "SELECT * FROM s.orders"),
        # An OR keeps its brackets among the joined conditions.
        (OptimizedExtraction("k", ["id", "amount"], ["a = 1 OR b = 2", "c = 3"], None), "s", "duckdb",
         "SELECT id, amount FROM s.orders WHERE (a = 1 OR b = 2) AND c = 3"),
        (OptimizedExtraction("k", [], [], 5), "s", "tsql", "SELECT TOP 5 * FROM s.orders"),
        (OptimizedExtraction("k", [], [], 5), "s", "oracle", "SELECT * FROM s.orders FETCH FIRST 5 ROWS ONLY"),
        (OptimizedExtraction("k", [], ["amount > 20"], 5), "s", "postgres",
         "SELECT * FROM s.orders WHERE amount > 20 LIMIT 5"),
    ],
    ids=["schema", "no-schema", "limit-zero", "no-limit", "columns-and-or-bracketed", "tsql-top",
         "oracle-fetch-first", "postgres"],
)
def test_build_query(record, schema, dialect, expected, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert record.build_query(schema, "orders", dialect, CATALOGUE) == expected
    assert caplog.records == []


ENGINES = ("postgres", "mysql", "sqlite", "duckdb")
SERVERS = ("postgres", "mysql", "duckdb")
PROVEN_CASES = [
    # Integers with integer literals, and with integer columns, go to every engine; the limit after them.
    (ENGINES, ["n > 1", "n <= -2", "n BETWEEN 1 AND 9", "n IN (1, 2)", "NOT n = 5", "n <> 3", "m < n",
               "n IS NOT NULL", "n = 9223372036854775807"], 3, ["all"], 3),
    # Literals an engine may read as another value, or as another family, stay in DuckDB, and so does the limit.
    (ENGINES, ["n < 5.5", "n >= 1e18", "n <= 4.9999999999999999e0", "n = 9223372036854775808", "n = '5'",
               "n = TRUE", "n IN (1, 2.5)", "n > 1"], 3, ["n > 1"], None),
    # Exact decimals with literals that the column's type holds.
    (SERVERS, ["dec >= 2.50", "dec < 99999999.99", "dec IN (0.1, 5, -0.01)", "dec = 0.125", "dec < 123456789",
               "dec > 1e2", "dec = n"], None, ["dec >= 2.50", "dec < 99999999.99", "dec IN (0.1, 5, -0.01)"], None),
    (["sqlite"], ["dec >= 2.50", "dec IS NULL"], None, [], None),
    # Dates and timestamps with literals in the column's own ISO form.
    (SERVERS, ["d >= '2024-01-01'", "d BETWEEN '2024-01-01' AND '2024-02-01'", "d = '2024-1-1'",
               "d < '2024-01-01 10:00:00'", "d IN ('2024-02-30')", "d = ts", "d = 20240101"], None,
     ["d >= '2024-01-01'", "d BETWEEN '2024-01-01' AND '2024-02-01'"], None),
    (SERVERS, ["ts > '1999-12-31 15:00:00'", "ts <= '2000-01-01'", "ts < '2000-01-01 00:00:00.123456'",
               "ts0 < '2000-01-01 00:00:00.5'", "ts = '2000-01-01T00:00:00'", "ts > '2000-01-01 00:00:00+05'",
               "ts < '2000-01-01 00:00:00.1234567'", "ts0 <= ts"], None,
     ["ts > '1999-12-31 15:00:00'", "ts <= '2000-01-01'", "ts < '2000-01-01 00:00:00.123456'", "ts0 <= ts"], None),
    # SQLite: ISO days compared as text in date order; moments kept as text by the range of their days.
    (["sqlite"], ["d >= '2024-01-01'", "d <> '2024-01-01'", "d = ts", "ts <= '2000-01-01'"], None,
     ["d >= '2024-01-01'", "d <> '2024-01-01'"], None),
    (["sqlite"], ["mt > '2000-01-01 05:00:00'", "mt <= '2000-01-01 05:00:00'", "mt IN ('2000-01-01', '2000-01-03')",
                  "mt BETWEEN '2000-01-01' AND '2000-01-05 10:00:00'", "mt <> '2000-01-01'", "NOT mt > '2000-01-01'",
                  "mt < '9999-12-31 10:00:00'", "mt = '2000-01-01 00:00:00+00'"], 3,
     ["mt >= '2000-01-01'", "mt < '2000-01-02'",
      "((mt >= '2000-01-01' AND mt < '2000-01-02') OR (mt >= '2000-01-03' AND mt < '2000-01-04'))",
      "(mt >= '2000-01-01' AND mt < '2000-01-06')"], None),
    # Text under a binary collation; a deterministic one takes equality only.
    (ENGINES, ["s = 'a'", "s < 'b'", "s IN ('x', '')", "NOT s BETWEEN 'a' AND 'b'", "s = s2",
               "s ILIKE 'a'", "s = 'a\\b'", "s = 5", "s = TRUE", "s IS TRUE", "s = s3",
               "s = ''"], None,
     ["s = 'a'", "s < 'b'", "s IN ('x', '')", "NOT s BETWEEN 'a' AND 'b'", "s = s2", "s = ''"], None),
    (["postgres"], ["e = 'a'", "e IN ('a')", "e <> 'a'", "e < 'b'", "e IS NULL", "e = s"], None,
     ["e = 'a'", "e IN ('a')", "e <> 'a'", "e IS NULL"], None),
    (["mysql", "duckdb"], ["e = 'a'", "e IS NULL"], None, [], None),
    # SQLite's BINARY text in a UTF-16 database: equal or not, LIKE as a superset, no order.
    (["sqlite"], ["e = 'a'", "e IS NULL", "e < 'b'", "e LIKE 'a%'"], 3, ["e = 'a'", "e IS NULL", "e LIKE 'a%'"],
     None),
    # Other text, booleans, floats: NULL tests at most.
    (["postgres"], ["co = 'a'", "co IS NULL", "NOT flag", "flag = TRUE", "flag IS TRUE", "flag > 0", "f < 0.1",
                    "f IS NOT NULL", "flag IS NULL", "o IS NULL"], 2,
     ["co IS NULL", "NOT flag", "flag = TRUE", "flag IS TRUE", "f < 0.1", "f IS NOT NULL", "flag IS NULL"], None),
    (["duckdb"], ["o IS NULL", "o = 1", "f <= 1e-300", "f > 1e400", "f = 0.1000000000000000055511151231257828",
                  "f < 5", "flag IS NOT FALSE"], None, ["o IS NULL", "f <= 1e-300", "f < 5", "flag IS NOT FALSE"], None),
    # LIKE by characters where the collation is bytewise (SQLite: as the range of its prefix).
    (SERVERS, ["s LIKE 'a%'", "s NOT LIKE 'A_%'", "s LIKE 'a\\_b'", "s LIKE 'a' ESCAPE '!'"], 3,
     ["s LIKE 'a%'", "s NOT LIKE 'A_%'"], None),
    (["postgres"], ["e LIKE '%x_'", "e NOT LIKE 'a'"], 3, ["all"], 3),
    (["sqlite"], ["s LIKE 'a%'", "s LIKE 'a_c%'", "NOT s LIKE 'ab'", "s LIKE '%b'", "NOT s LIKE 'a_'",
                  "s LIKE '\U0010FFFF%'"], None,
     ["(s >= 'a' AND s < 'b')", "(s >= 'a' AND s < 'b')", "NOT s = 'ab'", "s >= '\U0010FFFF'"], None),
    # Text under a wider collation: equality and IN as written, outside NOT only.
    (["postgres", "mysql", "sqlite", "duckdb"], ["ci = 'a'", "ci IN ('a', 'B')", "NOT ci = 'a'", "ci <> 'a'",
                                                 "ci NOT IN ('a')", "ci < 'b'", "ci = 'a' OR n = 1"], None,
     ["ci = 'a'", "ci IN ('a', 'B')", "(ci = 'a' OR n = 1)"], None),
    # Instants: a literal with its offset as that instant in UTC, exactly; without one a day wider.
    (["postgres", "duckdb"], ["tz >= '2024-11-18'", "tz < '2024-11-18 00:00:00+05'", "tz = '2024-11-18'",
                    "tz IN ('2024-11-18 00:00:00+00', '2024-11-19')",
                    "tz BETWEEN '2024-01-01' AND '2024-02-01 00:00:00.5-03:30'", "tz <> '2024-11-18'",
                    "NOT tz > '2024-11-18'", "NOT tz > '2024-11-18 00:00:00+00'", "tz > '0001-01-01'",
                    "tz = '2024-11-18T00:00:00+00'", "tz < '2024-11-18 00:00:00.1234567+00'",
                    "tz > '0001-01-01 00:00:00+05'", "tz < '9999-12-31 23:00:00-05'"], 2,
     ["tz >= '2024-11-17 00:00:00.000000+00:00'", "tz < '2024-11-17 19:00:00.000000+00:00'",
      "tz BETWEEN '2024-11-17 00:00:00.000000+00:00' AND '2024-11-19 00:00:00.000000+00:00'",
      "(tz = '2024-11-18 00:00:00.000000+00:00' OR tz BETWEEN '2024-11-18 00:00:00.000000+00:00'"
      " AND '2024-11-20 00:00:00.000000+00:00')",
      "tz BETWEEN '2023-12-31 00:00:00.000000+00:00' AND '2024-02-01 03:30:00.500000+00:00'",
      "NOT tz > '2024-11-18 00:00:00.000000+00:00'"], None),
    (["postgres", "duckdb"], ["tz < '2024-11-18 00:00:00+05'", "tz IS NULL"], 2,
     ["tz < '2024-11-17 19:00:00.000000+00:00'", "tz IS NULL"], 2),
    (["mysql", "sqlite"], ["tz >= '2024-11-18'"], None, [], None),
    # Booleans kept as 0 and 1: a true value as any but 0, a false one as any but 1.
    (["mysql", "sqlite"], ["bn", "NOT bn", "bn = TRUE", "bn IS FALSE", "bn IS NOT TRUE", "bn IN (TRUE, FALSE)",
                           "NOT (bn = TRUE OR n = 1)", "bn = 1", "bn > 0", "bn = n"], 3,
     ["bn <> 0", "bn <> 1", "bn <> 0", "bn <> 1", "(bn <> 1 OR bn IS NULL)", "NOT bn IS NULL", "bn = 1", "bn > 0",
      "bn = n"], None),
    (["postgres", "duckdb"], ["bn = TRUE"], None, [], None),
    # A numeric without a declared precision: NULL tests only.
    (["postgres"], ["num > 1", "num IS NULL"], None, ["num IS NULL"], None),
    # An OR goes when each branch goes, an AND inside it with the parts that go (outside NOT).
    (ENGINES, ["n = 1 OR n > 5", "(n = 1 AND zz = 2) OR m = 3", "n = 1 OR zz = 2", "NOT (n = 1 AND zz = 2)",
               "NOT (n = 1 OR m = 2)"], 3, ["(n = 1 OR n > 5)", "(n = 1 OR m = 3)", "NOT (n = 1 OR m = 2)"], None),
    # A column the catalogue does not report, and shapes no engine is proven for.
    (ENGINES, ["zz = 1", "n + 1 > 2", "LOWER(s) = 'a'", "s IN (SELECT x FROM y)", "n = n + 1", "n = dec",
               "n = f", "s = e", "1 = 1"], None, [], None),
    # Engines without a proven list take nothing, and no limit.
    (["tsql", "oracle", "redshift", "no_such_dialect"], ["n > 1"], 3, [], None),
    # A condition that cannot be read stays in DuckDB, and so does the limit.
    (ENGINES, ["this is (( not sql", "n >= 1"], 2, ["n >= 1"], None),
    # PostgreSQL reads an unquoted name in lower case, the others ignore its case.
    (["postgres"], ["total > 1", '"Total" > 2', "STATUS = 'a'"], None, ['"Total" > 2', "STATUS = 'a'"], None),
    (["mysql", "sqlite", "duckdb"], ["total > 1", "STATUS = 'a'"], None, ["all"], None),
]


def _proven_cases():
    for dialects, predicates, limit, kept, kept_limit in PROVEN_CASES:
        for dialect in dialects:
            yield pytest.param(dialect, predicates, limit, predicates if kept == ["all"] else kept, kept_limit,
                               id=f"{dialect}-{predicates[0]}")


@pytest.mark.parametrize("dialect, predicates, limit, kept, kept_limit", list(_proven_cases()))
def test_build_query_takes_only_proven_conditions(dialect, predicates, limit, kept, kept_limit):
    query = OptimizedExtraction("k", [], predicates, limit).build_query("s", "t", dialect, CATALOGUE)
    expected = "SELECT * FROM s.t" + (" WHERE " + " AND ".join(kept) if kept else "")
    expected += f" LIMIT {kept_limit}" if kept_limit is not None else ""
    if dialect in ADAPTER_TO_SQLGLOT_DIALECT.values() and dialect != "duckdb":
        expected = sqlglot.transpile(expected, read="duckdb", write=dialect)[0]
    assert query == expected


def test_a_condition_held_back_is_logged_at_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="wend.federation.proven")
    OptimizedExtraction("k", [], ["n = 5.5", "s ILIKE 'a%'", "n = 1 OR zz = 2"], None).build_query(
        "s", "t", "sqlite", CATALOGUE)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, "Pushdown: n = 5.5 stays in DuckDB (the literal 5.5 for a column of integer (n) on sqlite)"),
        (logging.DEBUG, "Pushdown: s ILIKE 'a%' stays in DuckDB (the shape ILike on sqlite)"),
        (logging.DEBUG, "Pushdown: n = 1 OR zz = 2 stays in DuckDB (the catalogue reports no column zz of a type"
                        " listed here on sqlite)"),
    ]


def test_failed_translation_falls_back_to_duckdb_text(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    record = OptimizedExtraction("k", [], [], 3)
    assert record.build_query("s", "orders", "no_such_dialect") == "SELECT * FROM s.orders LIMIT 3"
    assert record.build_query("s", "orders", "postgres") != record.build_query("s", "orders", "tsql")
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith("Optimizer: transpilation failed (") and line.endswith("), using DuckDB SQL as-is")
    assert record.build_query("s", "orders") == "SELECT * FROM s.orders LIMIT 3"
    assert record.build_query("s", "orders", None) == "SELECT * FROM s.orders LIMIT 3"


def test_every_dialect_of_the_table_is_known_to_the_translator():
    assert len(ADAPTER_TO_SQLGLOT_DIALECT) == 15
    for dialect in ADAPTER_TO_SQLGLOT_DIALECT.values():
        sqlglot.Dialect.get_or_raise(dialect)


def test_translated_queries_run_on_the_sources(pg_connect, mariadb_connect, postgres_db, mariadb_db):
    # The session's PostgreSQL database orders text byte for byte, so a text IN goes there with the
    # limit after it; MariaDB's default collation ignores case, so there the IN goes as a superset
    # of its rows and the limit stays in the model.
    records = [optimize_extractions(sql, ONLY_ORDERS)[ORDERS] for sql in (
        "SELECT * FROM shop__orders WHERE amount >= 20 AND status IN ('a', 'b') LIMIT 2",
        "SELECT * FROM shop__orders WHERE amount >= 20 AND id BETWEEN 2 AND 4 LIMIT 2",
    )]
    rows = [(1, 10, "a"), (2, 20, "a"), (3, 30, "c"), (4, 40, "b"), (5, 50, "b")]
    pg = pg_connect()
    pg.execute("DROP TABLE IF EXISTS opt_orders")
    pg.execute("CREATE TABLE opt_orders (id int, amount int, status text)")
    pg.cursor().executemany("INSERT INTO opt_orders VALUES (%s, %s, %s)", rows)
    catalogue = read_columns(postgres_db.output(), "public", "opt_orders")
    queries = [record.build_query("public", "opt_orders", "postgres", catalogue) for record in records]
    assert queries == [
        "SELECT * FROM public.opt_orders WHERE amount >= 20 AND status IN ('a', 'b') LIMIT 2",
        "SELECT * FROM public.opt_orders WHERE amount >= 20 AND id BETWEEN 2 AND 4 LIMIT 2",
    ]
    found = [pg.execute(query).fetchall() for query in queries]
    assert len(found[0]) == 2 and set(found[0]) <= {rows[1], rows[3], rows[4]}
    assert len(found[1]) == 2 and set(found[1]) <= {rows[1], rows[2], rows[3]}

    con = mariadb_connect()
    with con.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS opt_orders")
        cur.execute("CREATE TABLE opt_orders (id int, amount int, status text)")
        cur.executemany("INSERT INTO opt_orders VALUES (%s, %s, %s)", rows)
        catalogue = read_columns(mariadb_db.output(), "", "opt_orders")
        queries = [record.build_query("", "opt_orders", "mysql", catalogue) for record in records]
        assert queries == [
            "SELECT * FROM opt_orders WHERE amount >= 20 AND status IN ('a', 'b')",
            "SELECT * FROM opt_orders WHERE amount >= 20 AND id BETWEEN 2 AND 4 LIMIT 2",
        ]
        cur.execute(queries[0])
        assert sorted(tuple(r) for r in cur.fetchall()) == [rows[1], rows[3], rows[4]]
        cur.execute(queries[1])
        found = [tuple(r) for r in cur.fetchall()]
        assert len(found) == 2 and set(found) <= {rows[1], rows[2], rows[3]}


# ---------------------------------------------------------------------------------------------
# Pushdown never changes a model's result: each model runs once on whole copies of its sources
# and once on copies filled by the extraction queries, and both answers must agree.

SOURCE_DDL = """
CREATE SCHEMA shop;
CREATE TABLE shop.orders (id INT, cid INT, pid INT, amount INT, cap INT, status VARCHAR, flag BOOLEAN, x INT, y INT);
INSERT INTO shop.orders VALUES
  (1, 1, NULL, 5,    50, 'active', TRUE,  1, 2),
  (2, 1, 1,    15,   10, 'active', FALSE, 2, 2),
  (3, 2, 1,    25,   30, 'closed', NULL,  3, 1),
  (4, 3, 2,    35,   10, 'active', TRUE,  4, 4),
  (5, 9, 3,    45,   60, 'closed', FALSE, 5, 5),
  (6, NULL, 4, NULL, 10, 'open',   TRUE,  6, 1),
  (7, 4, 5,    55,   70, 'open',   FALSE, 7, 7),
  (8, 2, 6,    65,   10, 'active', TRUE,  8, 2),
  (9, 5, 7,    20,   20, 'closed', FALSE, 9, 9),
  (10, 9, 8,   75,   80, 'active', NULL,  1, 3);
CREATE TABLE shop.customers (id INT, name VARCHAR, region VARCHAR, cap INT);
INSERT INTO shop.customers VALUES
  (1, 'Ann', 'EU', 20), (2, 'Bo', 'US', 40), (3, 'Cy', 'EU', 30), (4, 'Di', NULL, 60), (5, 'Ed', 'APAC', 10);
"""
# A local table of the model's database that is no source.
LOCAL_DDL = "CREATE TABLE ext (id INT, cap INT); INSERT INTO ext VALUES (7, 50), (8, 70), (9, 10), (10, 90);"

# (model SQL, source map, what is pushed: key -> (predicates, limit), what a careless rule pushes)
DIFFERENTIAL_CASES = {
    # Pushdown fires where it is safe.
    "inner-join-filters-both": (
        "SELECT o.id, c.name FROM shop__orders o JOIN shop__customers c ON o.cid = c.id "
        "WHERE o.amount > 20 AND c.region = 'EU' AND o.cid = c.id",
        BOTH, {ORDERS: (["amount > 20"], None), CUSTOMERS: (["region = 'EU'"], None)}, None),
    "single-source-filter-and-limit": (
        "SELECT * FROM shop__orders WHERE amount > 20 LIMIT 3",
        ONLY_ORDERS, {ORDERS: (["amount > 20"], 3)}, None),
    "plain-limit": ("SELECT id, amount FROM shop__orders LIMIT 4", ONLY_ORDERS, {ORDERS: ([], 4)}, None),
    "safe-kinds": (
        "SELECT id FROM shop__orders WHERE status IN ('active', 'open') AND amount BETWEEN 10 AND 60 "
        "AND status LIKE '%e%' AND NOT flag AND x <> 3",
        ONLY_ORDERS, {ORDERS: (["status IN ('active', 'open')", "amount BETWEEN 10 AND 60", "status LIKE '%e%'",
                                "NOT flag", "x <> 3"], None)}, None),
    "is-null-on-single-source": ("SELECT id FROM shop__orders WHERE amount IS NULL", ONLY_ORDERS,
                                 {ORDERS: (["amount IS NULL"], None)}, None),
    "left-join-preserved-side": (
        "SELECT o.id, c.name FROM shop__orders o LEFT JOIN shop__customers c ON o.cid = c.id WHERE o.amount >= 25",
        BOTH, {ORDERS: (["amount >= 25"], None)}, None),
    "right-join-preserved-side": (
        "SELECT o.id, c.name FROM shop__orders o RIGHT JOIN shop__customers c ON o.cid = c.id "
        "WHERE c.region = 'EU' AND o.amount IS NULL",
        BOTH, {CUSTOMERS: (["region = 'EU'"], None)}, {CUSTOMERS: (["region = 'EU'"], None), ORDERS: (["amount IS NULL"], None)}),
    "anti-join-keyword": (
        "SELECT o.id FROM shop__orders o ANTI JOIN shop__customers c ON o.cid = c.id WHERE o.amount > 10",
        BOTH, {ORDERS: (["amount > 10"], None)}, None),
    "anti-join-not-exists": (
        "SELECT o.id FROM shop__orders o WHERE o.amount > 10 AND NOT EXISTS "
        "(SELECT 1 FROM shop__customers c WHERE c.id = o.cid AND c.region = 'EU')",
        BOTH, {ORDERS: (["amount > 10"], None)}, None),
    "semi-join": (
        "SELECT o.id FROM shop__orders o SEMI JOIN shop__customers c ON o.cid = c.id WHERE o.amount > 20",
        BOTH, {ORDERS: (["amount > 20"], None)}, None),
    "asof-join-probe-side-only": (
        "SELECT o.id, c.name FROM shop__orders o ASOF JOIN shop__customers c ON o.cid >= c.id "
        "WHERE o.amount > 20 AND c.region = 'EU'",
        BOTH, {ORDERS: (["amount > 20"], None)}, {ORDERS: (["amount > 20"], None), CUSTOMERS: (["region = 'EU'"], None)}),
    "positional-join": (
        "SELECT o.id, c.name FROM shop__orders o POSITIONAL JOIN shop__customers c WHERE o.amount > 20",
        BOTH, {}, {ORDERS: (["amount > 20"], None)}),
    "aggregate-with-filter": (
        "SELECT status, SUM(amount) AS total, COUNT(*) AS n FROM shop__orders WHERE amount >= 10 GROUP BY status",
        ONLY_ORDERS, {ORDERS: (["amount >= 10"], None)}, None),
    "distinct-with-filter": (
        "SELECT DISTINCT o.status FROM shop__orders o WHERE o.amount BETWEEN 10 AND 40",
        ONLY_ORDERS, {ORDERS: (["amount BETWEEN 10 AND 40"], None)}, None),
    "order-by-filter-limit": (
        "SELECT id FROM shop__orders WHERE status = 'active' ORDER BY amount DESC, id LIMIT 2",
        ONLY_ORDERS, {ORDERS: (["status = 'active'"], None)}, {ORDERS: (["status = 'active'"], 2)}),
    "cte-beside-filtered-source": (
        "WITH totals AS (SELECT cid, SUM(amount) AS total FROM shop__orders GROUP BY cid) "
        "SELECT c.name, t.total FROM shop__customers c JOIN totals t ON t.cid = c.id WHERE c.region = 'EU'",
        BOTH, {CUSTOMERS: (["region = 'EU'"], None)}, None),
    # A LIMIT that does not count source rows one for one stays in the model.
    "limit-with-join": (
        "SELECT o.id FROM shop__orders o JOIN ext e ON o.id = e.id LIMIT 2",
        ONLY_ORDERS, {}, {ORDERS: ([], 2)}),
    "limit-with-order-by": (
        "SELECT id FROM shop__orders ORDER BY amount DESC NULLS LAST LIMIT 3", ONLY_ORDERS, {}, {ORDERS: ([], 3)}),
    "limit-with-aggregate": ("SELECT COUNT(*) FROM shop__orders LIMIT 1", ONLY_ORDERS, {}, {ORDERS: ([], 1)}),
    "limit-with-group-by": (
        "SELECT status, COUNT(*) FROM shop__orders GROUP BY status LIMIT 5", ONLY_ORDERS, {}, {ORDERS: ([], 5)}),
    "limit-with-distinct": ("SELECT DISTINCT status FROM shop__orders LIMIT 3", ONLY_ORDERS, {}, {ORDERS: ([], 3)}),
    "limit-with-window": (
        "SELECT id, SUM(amount) OVER () AS total FROM shop__orders LIMIT 2", ONLY_ORDERS, {}, {ORDERS: ([], 2)}),
    "limit-with-unpushed-where": (
        "SELECT * FROM shop__orders WHERE LOWER(status) = 'closed' LIMIT 2", ONLY_ORDERS, {}, {ORDERS: ([], 2)}),
    "limit-with-offset": ("SELECT id FROM shop__orders LIMIT 2 OFFSET 3", ONLY_ORDERS, {}, {ORDERS: ([], 2)}),
    "limit-only-in-subquery": (
        "SELECT o.id FROM shop__orders o WHERE o.cid IN (SELECT cid FROM shop__orders ORDER BY amount DESC LIMIT 1)",
        ONLY_ORDERS, {}, {ORDERS: ([], 1)}),
    # Conditions that would thin out rows the model still needs stay in the model.
    "where-of-scalar-subquery-only": (
        "SELECT (SELECT COUNT(*) FROM shop__orders WHERE amount > 50) AS big, "
        "(SELECT COUNT(*) FROM shop__orders) AS total",
        ONLY_ORDERS, {}, {ORDERS: (["amount > 50"], None)}),
    "where-of-cte-only": (
        "WITH big AS (SELECT s.id FROM shop__orders s WHERE s.amount > 20) "
        "SELECT o.id, o.id IN (SELECT id FROM big) AS is_big FROM shop__orders o",
        ONLY_ORDERS, {}, {ORDERS: (["amount > 20"], None)}),
    "qualifier-of-local-table": (
        "SELECT o.id FROM shop__orders o JOIN ext t ON o.id = t.id WHERE o.amount > t.cap",
        ONLY_ORDERS, {}, {ORDERS: (["amount > cap"], None)}),
    "unqualified-column-of-other-source": (
        "SELECT o.id FROM shop__orders o JOIN shop__customers c ON o.cid = c.id WHERE o.status <> region",
        BOTH, {}, {ORDERS: (["status <> region"], None)}),
    "left-join-is-null": (
        "SELECT o.id FROM shop__orders o LEFT JOIN shop__customers c ON o.cid = c.id WHERE c.id IS NULL",
        BOTH, {}, {CUSTOMERS: (["id IS NULL"], None)}),
    "left-join-not": (
        "SELECT o.id FROM shop__orders o LEFT JOIN shop__customers c ON o.cid = c.id WHERE NOT c.id IS NOT NULL",
        BOTH, {}, {CUSTOMERS: (["NOT NOT id IS NULL"], None)}),
    "full-join": (
        "SELECT o.id, c.id FROM shop__orders o FULL JOIN shop__customers c ON o.cid = c.id "
        "WHERE o.amount IS NULL AND c.region IS NULL",
        BOTH, {}, {ORDERS: (["amount IS NULL"], None), CUSTOMERS: (["region IS NULL"], None)}),
    "subquery-in-where": (
        "SELECT o.id FROM shop__orders o WHERE o.id IN (SELECT pid FROM shop__orders)",
        ONLY_ORDERS, {}, {ORDERS: (["id IN (SELECT pid FROM shop__orders)"], None)}),
    "subquery-of-other-source-in-where": (
        "SELECT o.id FROM shop__orders o WHERE o.cid IN (SELECT id FROM shop__customers WHERE region = 'EU')",
        BOTH, {}, {ORDERS: (["cid IN (SELECT id FROM shop__customers WHERE region = 'EU')"], None)}),
    "self-join": (
        "SELECT a.id, b.id FROM shop__orders a JOIN shop__orders b ON a.id = b.pid WHERE a.amount > 20",
        ONLY_ORDERS, {}, {ORDERS: (["amount > 20"], None)}),
    "self-join-in-other-letter-case": (
        "SELECT a.id, b.id FROM shop__orders a JOIN SHOP__ORDERS b ON a.id = b.pid WHERE a.amount > 20",
        ONLY_ORDERS, {}, {ORDERS: (["amount > 20"], None)}),
    "self-join-cross-columns": (
        "SELECT a.id, b.id FROM shop__orders a JOIN shop__orders b ON a.id = b.pid WHERE a.x = b.y",
        ONLY_ORDERS, {}, {ORDERS: (["x = y"], None)}),
    "filtered-source-read-again-in-subquery": (
        "SELECT o.id FROM shop__orders o WHERE o.amount > 20 AND o.pid IN (SELECT id FROM shop__orders)",
        ONLY_ORDERS, {}, {ORDERS: (["amount > 20"], None)}),
    "select-alias-in-where": (
        "SELECT amount * 2 AS doubled FROM shop__orders WHERE doubled > 40",
        ONLY_ORDERS, {}, {ORDERS: (["doubled > 40"], None)}),
    "union-extracts-whole": (
        "SELECT id FROM shop__orders WHERE amount > 20 UNION ALL SELECT cid FROM shop__orders",
        ONLY_ORDERS, None, None),
}




@pytest.fixture(scope="module")
def source_db(tmp_path_factory):
    path = tmp_path_factory.mktemp("sources") / "sources.duckdb"
    with duckdb.connect(str(path)) as con:
        con.execute(SOURCE_DDL)
    return str(path)


def _verbatim(record, table):
    """The extraction query with every predicate and the limit as written, as a careless rule would."""
    query = f"SELECT * FROM src.shop.{table}"
    query += " WHERE " + " AND ".join(record.predicates) if record.predicates else ""
    return query + (f" LIMIT {record.limit}" if record.limit is not None else "")


def _run_model(source_db, sql, source_map, extractions, careless=False):
    """The model's rows, with each source copied into the model database by its extraction query
    (the whole table when `extractions` has no record for it); also the rows copied per source."""
    with duckdb.connect(":memory:") as con:
        con.execute(f"ATTACH '{source_db}' AS src (READ_ONLY)")
        con.execute(LOCAL_DDL)
        copied = {}
        for key in source_map:
            table = key.split("__", 1)[1]
            record = (extractions or {}).get(key)
            if record is None:
                query = f"SELECT * FROM src.shop.{table}"
            elif careless:
                query = _verbatim(record, table)
            else:
                query = record.build_query("src.shop", table, "duckdb", _catalogue(source_db, table))
            con.execute(f"CREATE TABLE {key} AS {query}")
            copied[key] = con.execute(f"SELECT COUNT(*) FROM {key}").fetchone()[0]
        rows = con.execute(sql).fetchall()
    return sorted(rows, key=lambda row: tuple((value is None, value) for value in row)), copied


def _catalogue(source_db, table):
    return read_columns({"type": "duckdb", "path": source_db}, "shop", table)


def _records(source_map, pushed):
    return {key: OptimizedExtraction(key, [], *pushed.get(key, ([], None))) for key in source_map}


@pytest.mark.parametrize("case", list(DIFFERENTIAL_CASES), ids=list(DIFFERENTIAL_CASES))
def test_pushdown_never_changes_the_result(case, source_db):
    sql, source_map, expected, careless = DIFFERENTIAL_CASES[case]
    result = optimize_extractions(sql, source_map)
    if expected is None:
        assert result == {}
    else:
        assert result == _records(source_map, expected)

    whole, whole_counts = _run_model(source_db, sql, source_map, None)
    pushed, pushed_counts = _run_model(source_db, sql, source_map, result)
    assert pushed == whole
    for key, (predicates, limit) in (expected or {}).items():
        # What is pushed reaches the source's query and thins out what is extracted.
        table = key.split("__", 1)[1]
        query = result[key].build_query("src.shop", table, "duckdb", _catalogue(source_db, table))
        assert all(predicate in query for predicate in predicates)
        assert pushed_counts[key] < whole_counts[key]

    if careless is not None:
        # The case is a real trap: a less careful pushdown changes the answer or breaks the model.
        try:
            trapped, _ = _run_model(source_db, sql, source_map, _records(source_map, careless), careless=True)
        except duckdb.Error:
            return
        assert trapped != whole
