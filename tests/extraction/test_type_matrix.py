"""Every type of every engine, moved over the direct and crucible routes into every target:
each value arrives exactly, by value and by type, or the movement is refused with one line
naming the column, and the target table is not created.

The types come from the engines' own catalogues: a type the catalogue lists but no probe below
covers fails `test_every_catalogued_type_is_probed`, so a new engine version's type shows up.
"""

from __future__ import annotations

import datetime
import decimal
import itertools
import re
import struct
from dataclasses import dataclass, field
from decimal import Decimal

import pytest

from type_matrix_support import ENGINES, ROUTES, SHORT, TARGET_OUTPUT, Outcome, Place, model_sql

# --- what arrives where ----------------------------------------------------------------------
#
# "Exact" per kind of value: integers and decimals by number (a decimal's scale is its type's),
# floats by the bits of their double (a float4 by its own value, widened exactly), text and
# bytes byte for byte, moments by their text in a normal form (UTC, fraction without trailing
# zeros, BC years as such), JSON by its text.

REFUSED = None
SAME = "same"  # the source's own type, as the target's catalogue spells it


@dataclass(frozen=True)
class Kind:
    """How values of a kind compare, and the type they land as on each target (REFUSED: the
    target has no exact form for them). Types may hold {p} and {s}, the probe's precision and
    scale; one ending in "*" is matched by its start."""

    compare: str
    lands: dict[str, str | None]
    # Where the crucible's result differs: DuckDB has one type for several of the source's.
    through_duckdb: dict[str, str] = field(default_factory=dict)


def _kind(compare: str, postgres, mariadb, sqlite, duckdb, through_duckdb: dict[str, str] | None = None) -> Kind:
    return Kind(compare, {"postgres": postgres, "mariadb": mariadb, "sqlite": sqlite, "duckdb": duckdb},
                through_duckdb or {})


KINDS: dict[str, Kind] = {
    "bool": _kind("bool", "boolean", "tinyint(1)", "BOOLEAN", "BOOLEAN"),
    "int1": _kind("int", "smallint", "tinyint(4)", "INTEGER", "TINYINT"),
    "int2": _kind("int", "smallint", "smallint(6)", "INTEGER", "SMALLINT"),
    "int4": _kind("int", "integer", "int(11)", "INTEGER", "INTEGER"),
    "int8": _kind("int", "bigint", "bigint(20)", "INTEGER", "BIGINT"),
    "uint1": _kind("int", "smallint", "tinyint(3) unsigned", "INTEGER", "UTINYINT"),
    "uint2": _kind("int", "integer", "smallint(5) unsigned", "INTEGER", "USMALLINT"),
    "uint4": _kind("int", "bigint", "int(10) unsigned", "INTEGER", "UINTEGER"),
    "uint8": _kind("int", "numeric(20,0)", "bigint(20) unsigned", "NUMERIC(20,0)", "UBIGINT"),
    "int16": _kind("int", "numeric(39,0)", "decimal(39,0)", "NUMERIC(39,0)", "HUGEINT"),
    "uint16": _kind("int", "numeric(39,0)", "decimal(39,0)", "NUMERIC(39,0)", "UHUGEINT"),
    # Bit strings narrower than 64 bits: the number they spell.
    "bits": _kind("int", "bigint", "bigint(20)", "INTEGER", "BIGINT"),
    # No decimal of DuckDB's holds it: its digits, as text.
    "bignum": _kind("dec", "text", "longtext", "TEXT", SAME),
    # Exact numbers: SQLite keeps 15 digits in a NUMERIC column, more as their text.
    "dec": _kind("dec", "numeric({p},{s})", "decimal({p},{s})", "NUMERIC({p},{s})", "DECIMAL({p},{s})"),
    "dec_wide": _kind("dec", "numeric({p},{s})", "decimal({p},{s})", "TEXT", "DECIMAL({p},{s})"),
    "dec_huge": _kind("dec", "numeric({p},{s})", "decimal({p},{s})", "TEXT", REFUSED),
    # Through the crucible, the DuckDB decimal its values decide.
    "dec_free": _kind("dec", "numeric", "decimal(65,30)", "TEXT", "DECIMAL(38,*",
                      {"postgres": "numeric(38,*", "mariadb": "decimal(38,*"}),
    "f4": _kind("float", "real", "float", "REAL", "FLOAT"),
    "f8": _kind("float", "double precision", "double", "REAL", "DOUBLE"),
    "text": _kind("text", "text", "longtext", "TEXT", "VARCHAR"),
    "bytes": _kind("bytes", "bytea", "longblob", "BLOB", "BLOB"),
    "date": _kind("moment", "date", "date", "DATE", "DATE"),
    "ts": _kind("moment", "timestamp(6) without time zone", "datetime(6)", "TIMESTAMP", "TIMESTAMP"),
    "ts_s": _kind("moment", "timestamp(0) without time zone", "datetime", "TIMESTAMP", "TIMESTAMP_S"),
    "ts_ms": _kind("moment", "timestamp(3) without time zone", "datetime(3)", "TIMESTAMP", "TIMESTAMP_MS"),
    "ts_ns": _kind("moment", "timestamp(6) without time zone", "datetime(6)", "TIMESTAMP", "TIMESTAMP_NS"),
    # MariaDB has no zoned type: the instant lands as its UTC wall time.
    "tstz": _kind("moment", "timestamp with time zone", "datetime(6)", "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"),
    "time": _kind("moment", "time(6) without time zone", "time(6)", "TIME", "TIME"),
    # Nanoseconds no other engine keeps: its text.
    "time_ns": _kind("moment", "text", "longtext", "TEXT", "TIME_NS"),
    "timetz": _kind("moment", "time with time zone", REFUSED, "TIMETZ", "TIME WITH TIME ZONE"),
    # JSON by its text: json keeps the text as written, jsonb its own normal form.
    "json": _kind("text", "json", "longtext", "TEXT", "JSON"),
    "jsonb": _kind("text", "jsonb", "longtext", "TEXT", "JSON", {"postgres": "json"}),
    "uuid": _kind("text", "uuid", "char(36)", "TEXT", "UUID"),
    # A type of one engine with no counterpart elsewhere travels as its own text.
    "as_text": _kind("text", "text", "longtext", "TEXT", "VARCHAR"),
    # SQLite numbers beside text: text, each number as its digits.
    "digits": _kind("digits", "text", "longtext", "TEXT", "VARCHAR"),
    "duck_text": _kind("text", "text", "longtext", "TEXT", SAME),
    # Geometries: MariaDB's own bytes (SRID and WKB).
    "geometry": _kind("bytes", "bytea", "longblob", "BLOB", "BLOB"),
    # Types whose values mean nothing outside their database, or hold no exact form elsewhere.
    "refused": _kind("text", REFUSED, REFUSED, REFUSED, REFUSED),
    "duck_only": _kind("text", REFUSED, REFUSED, REFUSED, SAME),
}

CRUCIBLE = "crucible"  # in `refused`: every target of the crucible route (DuckDB cannot hold it)


@dataclass(frozen=True)
class Probe:
    """One source column: a type, the values it holds (SQL literals of the source; NULL is
    added), how it arrives, and the targets that refuse these values though they take the type."""

    engine: str
    type: str
    values: tuple[str, ...]
    kind: str
    label: str = ""
    refused: tuple[str, ...] = ()
    p: int | None = None
    s: int | None = None
    table: str = "probe"
    setup: tuple[str, ...] = ()  # statements run on the source before the table is made
    session: tuple[str, ...] = ()  # statements run before its values are written
    catalogue: str = ""  # the catalogue's name of the type, when not the first word of `type`

    @property
    def name(self) -> str:
        return f"{self.engine}-{self.type or 'untyped'}" + (f":{self.label}" if self.label else "")

    @property
    def column(self) -> str:
        spelled = f"{self.type} {self.label}".lower().replace("[]", " array").replace('"', " q ").replace("-", " m ")
        slug = re.sub(r"[^a-z0-9]+", "_", spelled).strip("_")
        return f"v_{slug}"[:48]

    def lands(self, target: str, route: str) -> str | None:
        if target in self.refused or (route == CRUCIBLE and CRUCIBLE in self.refused):
            return REFUSED
        kind = KINDS[self.kind]
        landing = kind.through_duckdb.get(target, kind.lands[target]) if route == CRUCIBLE else kind.lands[target]
        if landing is None or landing == SAME:
            return landing
        if route == CRUCIBLE and KINDS[self.kind].lands["duckdb"] is REFUSED:
            return REFUSED
        return landing.format(p=self.p, s=self.s)


def P(engine: str, type_: str, values, kind: str, label: str = "", **more) -> Probe:
    return Probe(engine, type_, tuple(values), kind, label, **more)


EVERY_BYTE = "".join(f"{b:02x}" for b in range(256))
LONG = "long " + "x" * 70_000 + " end"
TEXTS = ("''", "'NULL'", "'null'", "'\\N'", "'a' || chr(13) || chr(10) || 'b' || chr(13) || 'c' || chr(9)",
         "'Zoë ☃ 日本 😀 e\u0301 שלום back\\slash ''single'' \"double\" ; --'", f"'{LONG}'")


def pg(type_, values, kind, label="", **more) -> Probe:
    return P("postgres", type_, values, kind, label, **more)


_PG_INTERNAL = [
    ("aclitem", "'postgres=arwdDxt/postgres'"), ("cid", "'1'"), ("xid", "'1'"), ("xid8", "'1'"), ("tid", "'(0,1)'"),
    ("pg_lsn", "'16/B374D848'"), ("pg_snapshot", "'10:20:10,14,15'"), ("txid_snapshot", "'10:20:10,14,15'"),
    ("refcursor", "'c'"), ("int2vector", "'1 2'"), ("oidvector", "'1 2'"), ("regclass", "'pg_class'"),
    ("regtype", "'int4'"), ("regproc", "'now'"), ("regprocedure", "'now()'"), ("regoper", "'||/'"),
    ("regoperator", "'+(int4,int4)'"), ("regnamespace", "'public'"), ("regrole", "'postgres'"),
    ("regconfig", "'english'"), ("regdictionary", "'simple'"), ("regcollation", "'\"C\"'"),
    ("money", "'12.34'"), ("hstore", "'a=>1'"),  # another extension's type than citext
]
_PG_AS_TEXT = [
    ("interval", ("'1 year 2 mons 3 days 04:05:06.789'", "'-1 days'", "'0'")),
    ("varbit", ("B'101'", "B''")),
    ("inet", ("'192.168.0.1/24'", "'::1'")), ("cidr", ("'10.0.0.0/8'",)), ("macaddr", ("'08:00:2b:01:02:03'",)),
    ("macaddr8", ("'08:00:2b:01:02:03:04:05'",)), ("point", ("'(1,2)'",)), ("line", ("'{1,2,3}'",)),
    ("lseg", ("'[(0,0),(1,1)]'",)), ("box", ("'(1,1),(0,0)'",)), ("path", ("'[(0,0),(1,1)]'",)),
    ("polygon", ("'((0,0),(1,1),(1,0))'",)), ("circle", ("'<(0,0),1>'",)), ("xml", ("'<a>x</a>'",)),
    ("tsvector", ("'a fat cat'",)), ("tsquery", ("'fat & rat'",)), ("jsonpath", ("'$.a[*] ? (@ > 1)'",)),
    ('"char"', ("'a'",)), ("name", ("'a name'",)),
    ("int4[]", ("'{1,2,NULL}'", "'{}'")), ("int4range", ("'[1,10)'", "'empty'")),
    ("matrix_mood", ("'sad'", "'ok'")), ("matrix_pair", ("ROW(1, 'x')",)),
    # Composites with NULL fields are not NULL: "(,)", "(1,)", nested, in arrays, under a domain.
    ("matrix_nest", ("ROW(ROW(NULL, NULL), NULL)", "ROW(NULL, NULL)", "ROW(ROW(1, NULL), 2)")),
    ("matrix_pair[]", ("ARRAY[ROW(NULL, NULL)::matrix_pair, NULL]", "ARRAY[ROW(1, NULL)::matrix_pair]")),
    ("matrix_pair_domain", ("ROW(NULL, NULL)", "ROW(1, NULL)")),
    ("citext", ("'AbC'", "'abc'", "'Zoë ☃'", "''")), ("citext[]", ("'{AbC,NULL}'",)),
]
PG_SETUP = ("DROP TYPE IF EXISTS matrix_mood", "CREATE TYPE matrix_mood AS ENUM ('sad', 'ok')",
            "DROP DOMAIN IF EXISTS matrix_pair_domain", "DROP TYPE IF EXISTS matrix_nest",
            "DROP TYPE IF EXISTS matrix_pair", "CREATE TYPE matrix_pair AS (a int, b text)",
            "CREATE TYPE matrix_nest AS (p matrix_pair, n int)", "CREATE DOMAIN matrix_pair_domain AS matrix_pair",
            "DROP DOMAIN IF EXISTS matrix_money", "CREATE DOMAIN matrix_money AS numeric(10,2) CHECK (VALUE >= 0)",
            "CREATE EXTENSION IF NOT EXISTS citext", "CREATE EXTENSION IF NOT EXISTS hstore")

POSTGRES = [
    pg("int2", ["-32768", "32767", "0", "-1"], "int2"),
    pg("int4", ["-2147483648", "2147483647", "0", "-1"], "int4"),
    pg("int8", ["-9223372036854775808", "9223372036854775807", "0", "-1"], "int8"),
    pg("oid", ["0", "4294967295", "1"], "int8"),
    pg("numeric", ["0", "-1.5", "12345678901234567890.123456789", "-0.000001"], "dec_free"),
    pg("numeric", ["1e-20", "-123456789012345678.5"], "dec_free", "20-places"),
    pg("numeric", ["'NaN'"], "dec_free", "nan", refused=("mariadb", "sqlite", "duckdb", CRUCIBLE)),
    pg("numeric", ["'Infinity'", "'-Infinity'"], "dec_free", "infinity", refused=("mariadb", "sqlite", "duckdb", CRUCIBLE)),
    pg("numeric", ["1e-36"], "dec_free", "36-places", refused=("mariadb",)),
    pg("numeric", ["1e40"], "dec_free", "41-digits", refused=("mariadb", "duckdb", CRUCIBLE)),
    pg("numeric(10,2)", ["12345678.91", "-0.01", "0"], "dec", p=10, s=2),
    pg("numeric(38,10)", ["9999999999999999999999999999.9999999999", "-0.0000000001", "0"], "dec_wide", p=38, s=10),
    pg("numeric(50,10)", ["1234567890123456789012345678901234567890.0123456789"], "dec_huge", p=50, s=10),
    pg("numeric(3,-3)", ["999000", "-1000", "0"], "dec", p=6, s=0),
    pg("numeric(3,5)", ["0.00999", "-0.00001"], "dec", p=5, s=5),
    pg("matrix_money", ["12345678.91", "0"], "dec", p=10, s=2, catalogue="domain"),
    pg("float8", ["0", "-1.5", "1.7976931348623157e308", "-2.2250738585072014e-308", "0.1", "4.9e-324"], "f8"),
    pg("float8", ["'NaN'"], "f8", "nan", refused=("mariadb", "sqlite")),
    pg("float8", ["'Infinity'", "'-Infinity'"], "f8", "infinity", refused=("mariadb",)),
    pg("float8", ["'-0'"], "f8", "minus-zero", refused=("mariadb", "sqlite")),
    # Both zeros in one column, either first: beside other numbers a DuckDB file keeps both signs;
    # alone (with NULLs) it keeps one sign for both, so every DuckDB file refuses them.
    pg("float8", ["'-0'", "0", "1.5"], "f8", "zeros-then-number", refused=("mariadb", "sqlite")),
    pg("float8", ["0", "'-0'", "1.5"], "f8", "zero-minus-zero-number", refused=("mariadb", "sqlite")),
    pg("float8", ["'-0'", "0"], "f8", "both-zeros", refused=("mariadb", "sqlite", "duckdb", CRUCIBLE)),
    pg("float8", ["0", "'-0'"], "f8", "zero-then-minus-zero", refused=("mariadb", "sqlite", "duckdb", CRUCIBLE)),
    pg("float4", ["0", "-1.5", "3.4028235e38", "1.4e-45", "0.1", "16777217"], "f4"),
    pg("float4", ["'NaN'"], "f4", "nan", refused=("mariadb", "sqlite")),
    pg("float4", ["'Infinity'", "'-Infinity'"], "f4", "infinity", refused=("mariadb",)),
    pg("float4", ["'-0'"], "f4", "minus-zero", refused=("mariadb", "sqlite")),
    pg("float4", ["0", "'-0'", "1.5"], "f4", "zeros-then-number", refused=("mariadb", "sqlite")),
    pg("float4", ["0", "'-0'"], "f4", "both-zeros", refused=("mariadb", "sqlite", "duckdb", CRUCIBLE)),
    pg("bool", ["true", "false"], "bool"),
    pg("bit(1)", ["B'1'", "B'0'"], "bool"),
    pg("bit(10)", ["B'1010101010'", "B'0000000001'"], "bits"),
    pg("text", TEXTS, "text"),
    pg("text", ["repeat('ab☃', 400000)"], "text", "over-1-mib"),
    pg("varchar(10)", ["'abcdefghij'", "''"], "text"),
    pg("bpchar(5)", ["'ab'", "'abcde'"], "text", catalogue="bpchar"),
    pg("bytea", [f"'\\x{EVERY_BYTE}'", "''", "'\\x00'"], "bytes"),
    pg("date", ["'2020-01-02'", "'0001-01-01'", "'9999-12-31'", "'1969-12-31'"], "date"),
    pg("date", ["'0044-03-15 BC'"], "date", "bc", refused=("mariadb",)),
    pg("date", ["'10000-01-01'"], "date", "year-10000", refused=("mariadb",)),
    pg("date", ["'infinity'", "'-infinity'"], "date", "infinity", refused=("mariadb",)),
    pg("timestamp", ["'2020-01-02 03:04:05.123456'", "'0001-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'",
                     "'1969-12-31 23:59:59.999999'"], "ts"),
    pg("timestamp", ["'0044-03-15 12:34:56.789 BC'"], "ts", "bc", refused=("mariadb",)),
    pg("timestamp", ["'infinity'", "'-infinity'"], "ts", "infinity", refused=("mariadb",)),
    pg("timestamptz", ["'2020-01-02 03:04:05.123456+05:30'", "'1900-01-01 00:00:00+00'",
                       "'9999-12-31 23:59:59.999999+00'"], "tstz"),
    pg("timestamptz", ["'0044-03-15 12:34:56.789+00 BC'"], "tstz", "bc", refused=("mariadb",)),
    pg("time", ["'00:00:00'", "'23:59:59.999999'", "'24:00:00'", "'12:34:56.789012'"], "time"),
    pg("timetz", ["'10:00:00+02'", "'00:00:00-15:59'", "'23:59:59.999999+00'"], "timetz"),
    pg("json", ["'{\"a\":1, \"a\":2}'", "'{\"n\": 12345678901234567890123, \"f\": 1.10}'", "'null'",
                "'\"\\u00e9\"'"], "json"),
    pg("jsonb", ["'{\"b\": 1, \"a\": [1, 2.50]}'", "'null'"], "jsonb"),
    pg("uuid", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'"], "uuid"),
    *[pg(type_, [value], "refused") for type_, value in _PG_INTERNAL],
    *[pg(type_, values, "as_text", catalogue={"matrix_mood": "enum", "matrix_pair": "composite", "int4[]": "array",
                                              "citext[]": "array", "int4range": "range", "matrix_nest": "composite",
                                              "matrix_pair[]": "array", "matrix_pair_domain": "domain"}.get(type_, ""))
      for type_, values in _PG_AS_TEXT],
    pg("matrix_pair", ["ROW(NULL, NULL)", "ROW(1, NULL)", "ROW(NULL, '')"], "as_text", "null-fields",
       catalogue="composite"),
]
# Base types no one can write a value of.
PG_UNWRITABLE = {"gtsvector", "pg_node_tree", "pg_ndistinct", "pg_dependencies", "pg_mcv_list",
                 "pg_brin_bloom_summary", "pg_brin_minmax_multi_summary"}


def my(type_, values, kind, label="", **more) -> Probe:
    return P("mariadb", type_, values, kind, label, **more)


MY_TEXTS = ("''", "'NULL'", "'null'", "'\\\\N'", "CONCAT('a', CHAR(13), CHAR(10), 'b', CHAR(13), 'c', CHAR(9))",
            "'Zoë ☃ 日本 😀 e\u0301 שלום back\\\\slash ''single'' \"double\" ; --'")
ZERO_DATES = ("SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION'",)
_MY_GEOMETRIES = [
    ("geometry", "ST_GeomFromText('POINT(1 2)')"), ("point", "ST_GeomFromText('POINT(1.5 -2)')"),
    ("linestring", "ST_GeomFromText('LINESTRING(0 0, 1 1)')"),
    ("polygon", "ST_GeomFromText('POLYGON((0 0, 1 1, 1 0, 0 0))')"),
    ("multipoint", "ST_GeomFromText('MULTIPOINT(0 0, 1 1)')"),
    ("multilinestring", "ST_GeomFromText('MULTILINESTRING((0 0, 1 1))')"),
    ("multipolygon", "ST_GeomFromText('MULTIPOLYGON(((0 0, 1 1, 1 0, 0 0)))')"),
    ("geometrycollection", "ST_GeomFromText('GEOMETRYCOLLECTION(POINT(0 0))')"),
]

MARIADB = [
    my("tinyint", ["-128", "127", "0"], "int1"),
    my("tinyint unsigned", ["0", "255"], "uint1"),
    my("smallint", ["-32768", "32767", "0"], "int2"),
    my("smallint unsigned", ["0", "65535"], "uint2"),
    my("mediumint", ["-8388608", "8388607", "0"], "int4"),
    my("mediumint unsigned", ["0", "16777215"], "uint4"),
    my("int", ["-2147483648", "2147483647", "0"], "int4"),
    my("int unsigned", ["0", "4294967295"], "uint4"),
    my("bigint", ["-9223372036854775808", "9223372036854775807", "0", "-1"], "int8"),
    my("bigint unsigned", ["0", "9223372036854775807"], "uint8"),
    my("bigint unsigned", ["18446744073709551615", "9223372036854775808"], "uint8", "past-int64", refused=("sqlite",)),
    my("tinyint(1)", ["1", "0"], "bool"),
    my("tinyint(1)", ["2", "-1"], "bool", "wide", refused=("postgres", "duckdb", CRUCIBLE)),
    my("decimal(10,2)", ["12345678.91", "-0.01", "0"], "dec", p=10, s=2),
    my("decimal(38,10)", ["9999999999999999999999999999.9999999999", "-0.0000000001"], "dec_wide", p=38, s=10),
    my("decimal(65,30)", ["12345678901234567890123456789012345.123456789012345678901234567890"], "dec_huge",
       p=65, s=30),
    my("float", ["123456789", "16777217", "-1.5", "0", "3.40282e38", "0.1"], "f4"),
    my("double", ["1.7976931348623157e308", "-1.5", "0", "2.2250738585072014e-308", "0.1"], "f8"),
    my("bit(1)", ["b'1'", "b'0'"], "bool"),
    my("bit(12)", ["b'101010101010'", "b'0'"], "bits"),
    my("bit(64)", ["b'0111111111111111111111111111111111111111111111111111111111111111'"], "uint8"),
    my("bit(64)", ["b'1111111111111111111111111111111111111111111111111111111111111111'"], "uint8", "past-int64",
       refused=("sqlite",)),
    my("char(5)", ["'ab'", "'abcde'", "''"], "text"),
    my("varchar(20)", ["'abcdefghijklmnopqrst'", "''"], "text"),
    my("varchar(20) character set latin1", ["'Zoë ÿ ©'", "''"], "text"),
    my("tinytext", MY_TEXTS, "text"),
    my("text", MY_TEXTS, "text"),
    my("mediumtext", MY_TEXTS, "text"),
    my("longtext", (*MY_TEXTS, f"'{LONG}'"), "text"),
    my("binary(4)", ["X'00FF0001'", "X'00000000'"], "bytes"),
    my("varbinary(300)", [f"X'{EVERY_BYTE}'", "X''"], "bytes"),
    my("tinyblob", ["X'00FF'"], "bytes"),
    my("blob", [f"X'{EVERY_BYTE}'"], "bytes"),
    my("mediumblob", [f"X'{EVERY_BYTE}'"], "bytes"),
    my("longblob", [f"X'{EVERY_BYTE}'", "X''"], "bytes"),
    my("date", ["'2020-01-02'", "'1000-01-01'", "'9999-12-31'", "'0001-01-01'"], "date"),
    my("date", ["'0000-00-00'"], "date", "zero", refused=(*ENGINES, CRUCIBLE), session=ZERO_DATES),
    my("datetime(6)", ["'2020-01-02 03:04:05.123456'", "'1000-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'",
                       "'0001-01-01 00:00:00'"], "ts"),
    my("datetime(6)", ["'0000-00-00 00:00:00'"], "ts", "zero", refused=(*ENGINES, CRUCIBLE),
       session=ZERO_DATES),
    my("datetime", ["'2020-01-02 03:04:05'"], "ts"),
    my("timestamp(6)", ["'2020-01-02 03:04:05.123456'", "'1970-01-01 00:00:01'", "'2038-01-19 03:14:07.999999'"], "ts"),
    my("time(6)", ["'00:00:00'", "'23:59:59.999999'", "'12:34:56.5'"], "time"),
    my("time(6)", ["'838:59:59'", "'-838:59:59'", "'-00:00:01'"], "time", "past-24h",
       refused=("postgres", "duckdb", CRUCIBLE)),
    my("year", ["1901", "2155", "0"], "int4"),
    my("enum('a','b c')", ["'a'", "'b c'"], "text"),
    my("set('a','b')", ["'a,b'", "''"], "text"),
    my("json", ["'{\"a\":1, \"a\":2}'", "'{\"n\": 12345678901234567890123, \"f\": 1.10}'", "'null'"], "json",
       catalogue="longtext"),
    my("uuid", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"], "as_text"),  # a string to the client
    my("inet4", ["'192.168.0.1'"], "as_text"),
    my("inet6", ["'::1'", "'2001:db8::ff00:42:8329'"], "as_text"),
    *[my(type_, [value], "geometry") for type_, value in _MY_GEOMETRIES],
]
# MariaDB's documented column types, as information_schema names them.
MY_TYPE_NAMES = {
    "tinyint", "smallint", "mediumint", "int", "bigint", "decimal", "float", "double", "bit", "char", "varchar",
    "tinytext", "text", "mediumtext", "longtext", "binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob",
    "date", "datetime", "timestamp", "time", "year", "enum", "set", "uuid", "inet4", "inet6", *dict(_MY_GEOMETRIES),
}


def lite(type_, values, kind, label="", **more) -> Probe:
    return P("sqlite", type_, values, kind, label, **more)


# SQLite: each affinity holding each storage class, the declared types that say more, and STRICT.
SQLITE = [
    *[lite(decl, ["0", "-1", "9223372036854775807", "-9223372036854775808"], "int8", "integers")
      for decl in ("INTEGER", "NUMERIC", "BLOB", "")],
    *[lite(decl, ["0.5", "-1.5", "1.7976931348623157e308", "4.9e-324", "0.1"], "f8", "reals")
      for decl in ("REAL", "INTEGER", "NUMERIC", "BLOB", "")],
    lite("REAL", ["9e999", "-9e999"], "f8", "infinity", refused=("mariadb",)),
    *[lite(decl, ["''", "'abc'", "'007'", "'NULL'", "'Zoë ☃ 😀'", "'a' || char(13, 10) || 'b'"], "text", "texts")
      for decl in ("TEXT", "BLOB", "")],
    lite("INTEGER", ["'abc'", "''"], "text", "texts"),
    lite("NUMERIC", ["'abc'", "''"], "text", "texts"),
    lite("REAL", ["'abc'", "''"], "text", "texts"),
    *[lite(decl, [f"X'{EVERY_BYTE}'", "X''"], "bytes", "blobs") for decl in ("BLOB", "TEXT", "INTEGER", "REAL", "NUMERIC", "")],
    # Refused on a SQLite target too: the value lands the same by every route.
    lite("TEXT", ["CAST(X'C3FF41' AS TEXT)"], "text", "invalid-utf8",
         refused=("postgres", "mariadb", "sqlite", "duckdb", CRUCIBLE)),
    # Numbers beside text are text, each number as its digits; blobs beside text: no one type holds both.
    lite("", ["7", "'007'"], "digits", "mixed"),
    lite("NUMERIC", ["1", "'x'"], "digits", "mixed"),
    lite("TEXT", ["'a'", "X'F0'"], "text", "mixed", refused=("postgres", "mariadb", "sqlite", "duckdb", CRUCIBLE)),
    # A declared type decides only when every value fits it; other values decide by their storage classes.
    lite("BOOLEAN", ["1", "0"], "bool"),
    lite("BOOLEAN", ["-1", "2"], "int8", "wide"),
    lite("BOOLEAN", ["'true'", "'yes'", "'TRUE'", "'t'", "'on'"], "text", "words"),
    lite("DATE", ["'2020-01-02'", "'0001-01-01'", "'9999-12-31'"], "date"),
    lite("DATE", ["20200102"], "int8", "integer"),
    lite("DATE", ["'2024/01/02'", "'02-01-2024'"], "as_text", "other-form"),
    lite("DATETIME", ["'2020-01-02 03:04:05.123456'", "'1969-12-31 23:59:59'"], "ts"),
    lite("DATETIME", ["1700000000"], "int8", "integer"),
    lite("JSON", ["'{\"n\": 12345678901234567890123, \"f\": 1.10}'", "'[]'"], "json"),
    # A declared precision and scale are kept; a number past them is refused.
    lite("DECIMAL(10,2)", ["12345678.91", "-0.01", "'1.10'"], "dec", p=10, s=2),
    lite("DECIMAL(5,2)", ["1.005"], "dec", "past-scale", p=5, s=2,
         refused=("postgres", "mariadb", "sqlite", "duckdb", CRUCIBLE)),
    lite("VARCHAR(10)", ["'abc'", "'longer than ten'"], "text"),
    *[lite(f"STRICT {decl}", values, kind, table="strict") for decl, values, kind in (
        ("INT", ["9223372036854775807", "-9223372036854775808", "0"], "int8"),
        ("INTEGER", ["1", "-1"], "int8"),
        ("REAL", ["0.1", "-1.5", "1.7976931348623157e308"], "f8"),
        ("TEXT", ["'abc'", "''", "'007'"], "text"),
        ("BLOB", [f"X'{EVERY_BYTE}'"], "bytes"),
    )],
    lite("STRICT ANY", ["1", "-9223372036854775808"], "int8", "integers", table="strict"),
    lite("STRICT ANY", ["'abc'", "'007'"], "text", "texts", table="strict"),
    lite("STRICT ANY", ["7", "'007'"], "digits", "mixed", table="strict"),
    lite("STRICT ANY", ["'a'", "X'F0'"], "text", "blob-beside-text",
         refused=("postgres", "mariadb", "sqlite", "duckdb", CRUCIBLE), table="strict"),
]


def duck(type_, values, kind, label="", **more) -> Probe:
    return P("duckdb", type_, values, kind, label, **more)


DUCKDB = [
    duck("BOOLEAN", ["true", "false"], "bool"),
    duck("TINYINT", ["-128", "127", "0"], "int1"),
    duck("SMALLINT", ["-32768", "32767", "0"], "int2"),
    duck("INTEGER", ["-2147483648", "2147483647", "0"], "int4"),
    duck("BIGINT", ["-9223372036854775808", "9223372036854775807", "0"], "int8"),
    duck("HUGEINT", ["-9223372036854775808", "9223372036854775807", "0"], "int16"),
    duck("HUGEINT", ["-170141183460469231731687303715884105728", "170141183460469231731687303715884105727"],
         "int16", "past-int64", refused=("sqlite",)),
    duck("UTINYINT", ["0", "255"], "uint1"),
    duck("USMALLINT", ["0", "65535"], "uint2"),
    duck("UINTEGER", ["0", "4294967295"], "uint4"),
    duck("UBIGINT", ["0", "9223372036854775807"], "uint8"),
    duck("UBIGINT", ["18446744073709551615"], "uint8", "past-int64", refused=("sqlite",)),
    duck("UHUGEINT", ["0", "9223372036854775807"], "uint16"),
    duck("UHUGEINT", ["340282366920938463463374607431768211455"], "uint16", "past-int64", refused=("sqlite",)),
    duck("BIGNUM", ["'123456789012345678901234567890123456789012345'", "'-1'"], "bignum"),
    duck("DECIMAL(4,1)", ["999.9", "-999.9", "0"], "dec", p=4, s=1),
    duck("DECIMAL(18,3)", ["999999999999999.999", "-0.001"], "dec_wide", p=18, s=3),
    duck("DECIMAL(38,37)", ["9.9999999999999999999999999999999999999", "-0.0000000000000000000000000000000000001"],
         "dec_wide", p=38, s=37, refused=("mariadb",)),
    duck("FLOAT", ["0", "-1.5", "3.4028235e38", "1.4e-45", "0.1", "16777217"], "f4"),
    duck("FLOAT", ["'nan'"], "f4", "nan", refused=("mariadb", "sqlite")),
    duck("FLOAT", ["'inf'", "'-inf'"], "f4", "infinity", refused=("mariadb",)),
    duck("DOUBLE", ["0", "-1.5", "1.7976931348623157e308", "4.9e-324", "0.1"], "f8"),
    duck("DOUBLE", ["'nan'"], "f8", "nan", refused=("mariadb", "sqlite")),
    duck("DOUBLE", ["'inf'", "'-inf'"], "f8", "infinity", refused=("mariadb",)),
    duck("DOUBLE", ["'-0.0'"], "f8", "minus-zero", refused=("mariadb", "sqlite")),
    duck("DOUBLE", ["'-0.0'", "0.0", "1.5"], "f8", "zeros-then-number", refused=("mariadb", "sqlite")),
    duck("DOUBLE", ["0.0", "'-0.0'", "1.5"], "f8", "zero-minus-zero-number", refused=("mariadb", "sqlite")),
    duck("FLOAT", ["'-0.0'", "0.0", "1.5"], "f4", "zeros-then-number", refused=("mariadb", "sqlite")),
    duck("VARCHAR", TEXTS, "text"),
    duck("VARCHAR", ["'a' || chr(0) || 'b'"], "text", "nul", refused=("postgres",)),
    duck("BLOB", [f"from_hex('{EVERY_BYTE}')", "''::BLOB"], "bytes"),
    duck("DATE", ["'2020-01-02'", "'0001-01-01'", "'9999-12-31'", "'1969-12-31'"], "date"),
    duck("DATE", ["'0044-03-15 (BC)'"], "date", "bc", refused=("mariadb",)),
    duck("DATE", ["'infinity'", "'-infinity'"], "date", "infinity", refused=("mariadb",)),
    # DuckDB's dates reach past PostgreSQL's (4714-11-24 BC to 5874897-12-31) both ways
    duck("DATE", ["'4714-11-24 (BC)'", "'5874897-12-31'"], "date", "postgres-ends", refused=("mariadb",)),
    duck("DATE", ["'5877642-06-25 (BC)'"], "date", "duckdb-first", refused=("mariadb", "postgres")),
    duck("DATE", ["'5881580-07-10'"], "date", "duckdb-last", refused=("mariadb", "postgres")),
    duck("DATE", ["'4714-11-23 (BC)'"], "date", "before-postgres", refused=("mariadb", "postgres")),
    duck("TIME", ["'00:00:00'", "'23:59:59.999999'", "'24:00:00'"], "time"),
    duck("TIME_NS", ["'12:34:56.123456'"], "time_ns"),
    duck("TIME_NS", ["'12:34:56.123456789'"], "time_ns", "nanoseconds"),
    duck("TIMESTAMP", ["'2020-01-02 03:04:05.123456'", "'0001-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'"], "ts"),
    duck("TIMESTAMP", ["'infinity'", "'-infinity'"], "ts", "infinity", refused=("mariadb",)),
    duck("TIMESTAMP", ["'4714-11-24 (BC) 00:00:00'", "'294247-01-10 04:00:54.775806'"], "ts", "postgres-ends",
         refused=("mariadb",)),
    duck("TIMESTAMP", ["'290309-12-22 (BC) 00:00:00'"], "ts", "duckdb-first", refused=("mariadb", "postgres")),
    duck("TIMESTAMP_S", ["'290309-12-22 (BC) 00:00:00'"], "ts_s", "duckdb-first", refused=("mariadb", "postgres")),
    duck("TIMESTAMP_MS", ["'290309-12-22 (BC) 00:00:00'"], "ts_ms", "duckdb-first", refused=("mariadb", "postgres")),
    duck("TIMESTAMP_S", ["'2020-01-02 03:04:05'"], "ts_s"),
    duck("TIMESTAMP_MS", ["'2020-01-02 03:04:05.123'"], "ts_ms"),
    duck("TIMESTAMP_NS", ["'2020-01-02 03:04:05.123456'"], "ts_ns"),
    duck("TIMESTAMP_NS", ["'2020-01-02 03:04:05.123456789'"], "ts_ns", "nanoseconds", refused=("postgres", "mariadb")),
    duck("TIMESTAMPTZ", ["'2020-01-02 03:04:05.123456+05:30'", "'1900-01-01 00:00:00+00'"], "tstz",
         catalogue="timestamp with time zone"),
    duck("TIMESTAMPTZ", ["'4714-11-23 (BC) 23:59:59+00'"], "tstz", "before-postgres", refused=("mariadb", "postgres"),
         catalogue="timestamp with time zone"),
    duck("TIMETZ", ["'10:00:00+02'", "'00:00:00-15:59'"], "timetz", catalogue="time with time zone"),
    duck("INTERVAL", ["INTERVAL '1 year 2 months 3 days 04:05:06.789'", "INTERVAL '-1 day'"], "duck_text"),
    duck("UUID", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"], "uuid"),
    duck("JSON", ["'{\"a\":1, \"a\":2}'", "'{\"n\": 12345678901234567890123, \"f\": 1.10}'", "'null'"], "json"),
    duck("BIT", ["'1010'::BIT", "'0'::BIT"], "duck_text"),
    duck("ENUM('sad', 'ok')", ["'sad'"], "duck_text"),
    duck("INTEGER[]", ["[1, 2, NULL]", "[]"], "duck_text", catalogue="list"),
    duck("DOUBLE[]", ["['-0.0'::DOUBLE, 0.0, 1.5]", "[0.0, '-0.0'::DOUBLE]"], "duck_text", "zeros", catalogue="list"),
    duck("INTEGER[2]", ["[1, 2]"], "duck_text", catalogue="array"),
    duck("STRUCT(a INTEGER, b VARCHAR)", ["{'a': 1, 'b': 'x'}"], "duck_text", catalogue="struct"),
    duck("MAP(VARCHAR, INTEGER)", ["MAP {'k': 1}"], "duck_text", catalogue="map"),
    duck("UNION(n INTEGER, t VARCHAR)", ["union_value(t := 'x')"], "duck_text", catalogue="union"),
    duck("VARIANT", ["1::VARIANT"], "refused"),
    duck("GEOMETRY", ["'POINT(1 2)'::GEOMETRY"], "duck_only"),
]
# DuckDB's logical types that name no column type.
DUCK_NOT_COLUMNS = {"NULL", "TYPE"}

PROBES: list[Probe] = [*POSTGRES, *MARIADB, *SQLITE, *DUCKDB]
assert len({(p.engine, p.column) for p in PROBES}) == len(PROBES), "two probes share a column"
SETUP = {"postgres": PG_SETUP}


# --- reading back ----------------------------------------------------------------------------

# Types each client reads as they are; every other column is read as the engine's text.
_PG_AS_IS = ("smallint", "integer", "bigint", "numeric", "double precision", "boolean", "bytea", "text",
             "character varying", "character", "oid")


def read_sql(engine: str, type_text: str, column: str) -> str:
    """The expression that reads a column with the engine's own client, exactly."""
    low = type_text.lower()
    if engine == "postgres":
        if low == "real":
            return f'"{column}"::float8'
        if low.startswith("bit("):
            return f'"{column}"::bigint'
        if low.split("(")[0].strip() in _PG_AS_IS or low.startswith(("numeric", "character")):
            return f'"{column}"'
        # The type's own output (inet's cast to text adds its mask).
        # "IS NOT NULL" is false for a composite with a NULL field.
        return f"CASE WHEN \"{column}\" IS DISTINCT FROM NULL THEN format('%s', \"{column}\") END"
    if engine == "mariadb":
        if low.startswith("float"):
            return f"CAST(`{column}` AS DOUBLE)"
        if low.startswith(("date", "time")):
            return f"CAST(`{column}` AS CHAR)"
        if low.startswith("bit"):
            return f"`{column}` + 0"
        return f"`{column}`"
    if engine == "sqlite":
        return f'"{column}"'
    if low == "float":
        return f'CAST("{column}" AS DOUBLE)'
    if low in ("boolean", "tinyint", "smallint", "integer", "bigint", "hugeint", "utinyint", "usmallint",
               "uinteger", "ubigint", "uhugeint", "double", "varchar", "blob") or low.startswith("decimal"):
        return f'"{column}"'
    return f'CAST("{column}" AS VARCHAR)'


_OFFSET = re.compile(r"(Z|[+-]\d\d(?::?\d\d){0,2})$")


def _moment(value) -> str:
    """A moment's text in one form: 'T' as a blank, the fraction without trailing zeros, the
    offset as +hh:mm (none for a UTC timestamp), BC years marked."""
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        value = value.isoformat()
    text = str(value).strip().replace("T", " ")
    bc = text.endswith(" BC") or " (BC)" in text
    text = text.replace(" (BC)", "").removesuffix(" BC")
    offset = ""
    if ":" in text:
        found = _OFFSET.search(text)
        if found:
            offset, text = found.group(1), text[: found.start()]
            offset = "+00:00" if offset == "Z" else offset
            offset = offset if ":" in offset or len(offset) == 3 else f"{offset[:3]}:{offset[3:5]}"
            offset = offset if len(offset) > 3 else offset + ":00"
    if "." in text:
        whole, fraction = text.rsplit(".", 1)
        text = whole + ("." + fraction.rstrip("0") if fraction.rstrip("0") else "")
    if offset and " " in text:  # a timestamp: as its UTC wall time
        if offset != "+00:00":
            try:
                stamp = datetime.datetime.fromisoformat(text + offset)
                text = _moment(stamp.astimezone(datetime.timezone.utc).replace(tzinfo=None))
            except ValueError:
                return text + offset + (" BC" if bc else "")
        offset = ""
    return text + offset + (" BC" if bc else "")


_EXACT = decimal.Context(prec=1000)


def canon(compare: str, value):
    """A value as it compares: exact by kind, tagged when it is of another kind than expected."""
    if value is None:
        return None
    odd = ("unexpected", type(value).__name__, repr(value)[:80])
    if compare == "int":
        if isinstance(value, bool):
            return odd
        if isinstance(value, int):
            return value
        if isinstance(value, Decimal) and value == value.to_integral_value():
            return int(value)
        return odd
    if compare == "dec":
        if isinstance(value, (int, Decimal)) and not isinstance(value, bool):
            return Decimal(value).normalize(_EXACT) if Decimal(value).is_finite() else str(value)
        if isinstance(value, float):
            return Decimal(repr(value)).normalize(_EXACT)
        if isinstance(value, str):
            try:
                return Decimal(value).normalize(_EXACT)
            except ArithmeticError:
                return odd
        return odd
    if compare == "float":
        return struct.pack(">d", value) if isinstance(value, float) else odd
    if compare == "bool":
        return int(value) if isinstance(value, (bool, int)) else odd
    if compare == "text":
        return value if isinstance(value, str) else odd
    if compare == "digits":  # a source's number as the text of its digits
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return format(Decimal(repr(value)), "f")
        return value if isinstance(value, str) else odd
    if compare == "bytes":
        return bytes(value) if isinstance(value, (bytes, bytearray, memoryview)) else odd
    if compare == "moment":
        return _moment(value) if isinstance(value, (str, datetime.date, datetime.time)) else odd
    raise AssertionError(compare)


# --- the movements ---------------------------------------------------------------------------


@dataclass
class Movement:
    """Where one probe went over one route into one target: the model and its outcome."""

    model: str
    outcome: Outcome


@dataclass
class EngineRun:
    """One source engine's probes, moved everywhere: each (probe, route, target)'s movement, and
    the source's values by probe."""

    source: dict[str, list] = field(default_factory=dict)
    moved: dict[tuple[str, str, str], Movement] = field(default_factory=dict)
    landed: dict[tuple[str, str], dict | None] = field(default_factory=dict)  # target tables as read back

    def read_back(self, place: Place, target: str, model: str) -> dict | None:
        if (target, model) not in self.landed:
            types = place.types(target, "target", model)
            self.landed[target, model] = types and _read(place, target, "target", model, list(types))
        return self.landed[target, model]


def _source_table(place: Place, engine: str, table: str, probes: list[Probe]) -> None:
    place.tables[engine].add(table)
    # Every table of an engine has as many rows, the last ones NULL.
    rows = max(len(probe.values) for probe in PROBES if probe.engine == engine) + 1
    if engine == "sqlite" and probes[0].table == "strict":
        columns = ", ".join(f'"{p.column}" {p.type.removeprefix("STRICT ")}' for p in probes)
        create = f'CREATE TABLE "{table}" (id INTEGER, {columns}) STRICT'
    else:
        columns = ", ".join(f"{place.quote(engine, p.column)} {p.type}" for p in probes)
        create = f"CREATE TABLE {place.quote(engine, table)} (id integer, {columns})"
    statements = [create, *(f"INSERT INTO {place.quote(engine, table)} (id) VALUES ({i})" for i in range(1, rows + 1))]
    for probe in probes:
        statements += probe.session
        statements += [f"UPDATE {place.quote(engine, table)} SET {place.quote(engine, probe.column)} = {value}"
                       f" WHERE id = {i}" for i, value in enumerate(probe.values, 1)]
        if probe.session and engine == "mariadb":
            statements.append("SET SESSION sql_mode = DEFAULT")
    place.execute(engine, "source", statements)


def _read(place: Place, engine: str, side: str, table: str, columns: list[str]) -> dict[str, list] | None:
    types = place.types(engine, side, table)
    if types is None:
        return None
    wanted = [c for c in columns if c in types]
    listed = ", ".join(["id", *(read_sql(engine, types[c], c) for c in wanted)])
    rows = place.fetch(engine, side, f"SELECT {listed} FROM {place.quote(engine, table)} ORDER BY id")
    values = {c: [row[i + 1] for row in rows] for i, c in enumerate(wanted)}
    values["id"] = [row[0] for row in rows]
    values["__types__"] = types
    return values


def _model_name(engine: str, route: str, target: str, number: int) -> str:
    return f"{SHORT[engine]}_{route[0]}_{SHORT[target]}_{number}"


def move_everything(place: Place, engine: str) -> EngineRun:
    """Writes the engine's probes into its source, then moves them: per route and target one
    model carries every column expected to arrive, and each column expected to be refused goes
    alone. A model that fails is split in halves until the failing columns stand alone."""
    run = EngineRun()
    probes = [p for p in PROBES if p.engine == engine]
    place.execute(engine, "source", SETUP.get(engine, ()))
    for table in sorted({p.table for p in probes}):
        on_table = [p for p in probes if p.table == table]
        _source_table(place, engine, table, on_table)
        read = _read(place, engine, "source", table, [p.column for p in on_table])
        for probe in on_table:
            run.source[probe.name] = read[probe.column]

    numbers = itertools.count()
    pending: dict[str, tuple[str, str, str, list[Probe]]] = {}
    for route in ROUTES:
        for target in ENGINES:
            for table in sorted({p.table for p in probes}):
                on_table = [p for p in probes if p.table == table]
                carried = [p for p in on_table if p.lands(target, route) is not REFUSED]
                if carried:
                    pending[_model_name(engine, route, target, next(numbers))] = (table, route, target, carried)
                for probe in (p for p in on_table if p.lands(target, route) is REFUSED):
                    pending[_model_name(engine, route, target, next(numbers))] = (table, route, target, [probe])
    while pending:
        for name, (table, route, target, carried) in pending.items():
            if route == CRUCIBLE:  # the crucible extracts every column of its inputs: a table of its own
                _source_table(place, engine, name, carried)
        outcomes = place.build({
            name: model_sql(engine, name if route == CRUCIBLE else table, route, target, [p.column for p in carried])
            for name, (table, route, target, carried) in pending.items()})
        split: dict[str, tuple[str, str, str, list[Probe]]] = {}
        for name, (table, route, target, carried) in pending.items():
            outcome = outcomes[name]
            if outcome.ok or len(carried) == 1:
                for probe in carried:
                    run.moved[probe.name, route, target] = Movement(name, outcome)
                continue
            named = [p for p in carried if re.search(rf"(?<![A-Za-z0-9_]){p.column}(?![A-Za-z0-9_])", outcome.message)]
            parts = [named[:1], [p for p in carried if p is not named[0]]] if named else [
                carried[: len(carried) // 2], carried[len(carried) // 2:]]
            for part in parts:
                split[_model_name(engine, route, target, next(numbers))] = (table, route, target, part)
        pending = split
    return run


@pytest.fixture(scope="module")
def matrix(tmp_path_factory, postgres_db, mariadb_db):
    """Databases of the matrix's own on the local servers, and each engine's movements once a row
    asks for them."""
    with Place.created(tmp_path_factory.mktemp("matrix"), postgres_db, mariadb_db) as place:
        runs: dict[str, EngineRun] = {}

        def movements(engine: str) -> EngineRun:
            if engine not in runs:
                runs[engine] = move_everything(place, engine)
            return runs[engine]

        yield place, movements


def _short(value) -> str:
    text = repr(value)
    return text if len(text) <= 120 else f"{text[:100]}...({len(text)} characters)"


# Other names of a type that a refusal may give it.
TYPE_NAMES = {
    "numeric": ("decimal",), "float8": ("double",), "float4": ("float", "real"), "bool": ("boolean",),
    "int2": ("smallint",), "int4": ("integer",), "int8": ("bigint",), "bpchar": ("character", "char"),
    "timestamptz": ("timestamp with time zone",), "timetz": ("time with time zone",),
    "timestamp": ("datetime",), "datetime": ("timestamp",), "tinyint(1)": ("boolean",), "varbit": ("bit varying",),
    "real": ("double", "float"),
    "bigint unsigned": ("ubigint",), "bit": ("ubigint",),
}


# SQLite's REAL is a double; a column without a declared type is named so.
SQLITE_TYPE_NAMES = {"real": ("double",), "untyped": ("without a declared type",)}


def _type_words(probe: Probe) -> set[str]:
    """The names a refusal may give the probe's type."""
    first = probe.type.removeprefix("STRICT ").split("(")[0].strip('"').lower() or "untyped"
    words = {first, probe.type.lower(), (probe.catalogue or first).lower()}
    names = {**TYPE_NAMES, **SQLITE_TYPE_NAMES} if probe.engine == "sqlite" else TYPE_NAMES
    for word in list(words):
        words.update(names.get(word, ()))
    return {word for word in words if word}


def _type_matches(landed: str, want: str, probe: Probe) -> bool:
    if want == SAME:
        return landed.lower() == probe.type.lower()
    if want.endswith("*"):
        return landed.startswith(want[:-1])
    return landed == want


ROWS = [(probe, route, target) for probe in PROBES for route in ROUTES for target in ENGINES]
# One engine's movements run once per process and serve all of its rows: side by side, its rows
# go to one worker (scripts/test.sh runs xdist with --dist loadgroup).
PARAMS = [pytest.param(probe, route, target, id=f"{probe.name}-{route}-{target}",
                       marks=pytest.mark.xdist_group(f"type-matrix-{probe.engine}")) for probe, route, target in ROWS]


# The first row of an engine moves that engine's whole matrix: 90 s and more on a busy machine.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("probe, route, target", PARAMS)
def test_type_arrives_exactly_or_is_refused(matrix, probe, route, target):
    place, movements = matrix
    run = movements(probe.engine)
    movement = run.moved[probe.name, route, target]
    want = probe.lands(target, route)
    outcome = movement.outcome
    landed = run.read_back(place, target, movement.model)
    if want is REFUSED:
        assert not outcome.ok, f"moved with exit 0, expected a refusal; landed as {landed and landed['__types__']}"
        assert "\n" not in outcome.message and probe.column in outcome.message, outcome.message
        assert any(word in outcome.message.replace(probe.column, "").lower() for word in _type_words(probe)), (
            f"the refusal does not name the type: {outcome.message}")
        assert landed is None, f"refused, but the target table {movement.model} was made"
        return
    assert outcome.ok, outcome.message
    assert landed is not None, f"the build succeeded but made no table {movement.model}"
    assert probe.column in landed["__types__"], f"no column {probe.column} among {list(landed['__types__'])}"
    landed_type = landed["__types__"][probe.column]
    want = want if want != SAME else probe.type
    compare = KINDS[probe.kind].compare
    got = [canon(compare, value) for value in landed[probe.column]]
    expected = [canon(compare, value) for value in run.source[probe.name]]
    assert landed["id"] == list(range(1, len(expected) + 1))
    mismatched = [(_short(e), _short(g)) for e, g in zip(expected, got) if e != g]
    assert not mismatched, f"landed as {landed_type}: expected vs got {mismatched[:3]}"
    assert _type_matches(landed_type, want, probe), f"landed as {landed_type}, expected {want}"


# --- a refused column beside ordinary ones ---------------------------------------------------
#
# Through the crucible a column that cannot arrive fails exactly the models that read it, by name
# or through a star; a model reading only its neighbours builds from them, exactly.

NEIGHBOUR_TABLE = "neighbour"
# By engine: the refused column's type and value, and words of its refusal.
NEIGHBOURS = {
    "postgres": ("numeric", "1" + "0" * 59, "holds a number that DuckDB's widest decimal"),
    "mariadb": ("time", "'-838:59:59'", "of type TIME holds a time of day outside 00:00:00 to 24:00:00"),
    "sqlite": ("DECIMAL(5,2)", "1.005", "of type DECIMAL(5,2) holds numbers with more digits"),
    "duckdb": ("VARIANT", "1::VARIANT", "of type VARIANT cannot be moved"),
}
NEIGHBOUR_ROWS = [(1, 7, "a"), (2, -1, "Zoë ☃"), (3, None, None)]
NEIGHBOUR_READS = {
    "unread": "s.id, s.n_int, s.n_text",
    "by_name": "s.id, s.n_bad",
    "star": "s.*",
    "star_excluding": "s.* exclude (n_bad)",
}


def _neighbour_table(place: Place, engine: str) -> None:
    bad_type, bad_value, _ = NEIGHBOURS[engine]
    table, text = place.quote(engine, NEIGHBOUR_TABLE), "varchar(20)" if engine == "mariadb" else "text"
    statements = [f"CREATE TABLE {table} (id integer, n_int integer, n_bad {bad_type}, n_text {text})"]
    for id_, number, word in NEIGHBOUR_ROWS:
        bad = bad_value if id_ == 1 else "NULL"
        quoted = "NULL" if word is None else "'" + word + "'"
        statements.append(f"INSERT INTO {table} VALUES ({id_}, {'NULL' if number is None else number}, {bad}, {quoted})")
    place.execute(engine, "source", statements)
    place.tables[engine].add(NEIGHBOUR_TABLE)


@pytest.fixture(scope="module")
def neighbours(matrix):
    """Each engine's neighbour table, read every way through the crucible into every target, in one run."""
    place, _ = matrix
    for engine in ENGINES:
        _neighbour_table(place, engine)
    models = {}
    for engine, target, reading in itertools.product(ENGINES, ENGINES, NEIGHBOUR_READS):
        listed = NEIGHBOUR_READS[reading]
        models[f"nb_{SHORT[engine]}_{SHORT[target]}_{reading}"] = (
            f"{{{{ config(target='{TARGET_OUTPUT[target]}') }}}}\n"
            f"select {listed} from {{{{ source('{SHORT[engine]}', '{NEIGHBOUR_TABLE}') }}}} s\n"
            "cross join {{ source('aux', 'one') }} o")
    return place, place.build(models)


NEIGHBOUR_CASES = list(itertools.product(ENGINES, ENGINES, NEIGHBOUR_READS))


@pytest.mark.parametrize("engine, target, reading", NEIGHBOUR_CASES,
                         ids=[f"{engine}-into-{target}-{reading}" for engine, target, reading in NEIGHBOUR_CASES])
def test_a_refused_column_fails_only_the_models_that_read_it(neighbours, engine, target, reading):
    place, outcomes = neighbours
    name = f"nb_{SHORT[engine]}_{SHORT[target]}_{reading}"
    outcome = outcomes[name]
    if reading in ("by_name", "star"):
        assert not outcome.ok, "built, though it reads the refused column"
        assert "\n" not in outcome.message and "'n_bad'" in outcome.message, outcome.message
        assert NEIGHBOURS[engine][2] in outcome.message, outcome.message
        assert place.types(target, "target", name) is None, "refused, but the target table was made"
        return
    assert outcome.ok, outcome.message
    assert list(place.types(target, "target", name) or {}) == ["id", "n_int", "n_text"]
    landed = place.fetch(target, "target", f"SELECT id, n_int, n_text FROM {place.quote(target, name)} ORDER BY id")
    assert [tuple(row) for row in landed] == NEIGHBOUR_ROWS


# --- the catalogues --------------------------------------------------------------------------


def _catalogued(place: Place, engine: str) -> set[str]:
    """The column types the engine's own catalogue lists."""
    if engine == "postgres":
        rows = place.fetch(engine, "source", """
            SELECT t.typname FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
            WHERE n.nspname = 'pg_catalog' AND t.typtype = 'b' AND t.typisdefined
              AND NOT EXISTS (SELECT 1 FROM pg_type a WHERE a.typarray = t.oid)""")
        return {name for (name,) in rows} | {"array", "range", "domain", "enum", "composite"}
    if engine == "mariadb":
        rows = place.fetch(engine, "source", "SELECT lower(plugin_name) FROM information_schema.plugins"
                                             " WHERE plugin_type = 'DATA TYPE' AND plugin_status = 'ACTIVE'")
        return set(MY_TYPE_NAMES) | {name for (name,) in rows}
    if engine == "sqlite":
        # Each affinity with each storage class it keeps: a value of every class written into it.
        import sqlite3

        con = sqlite3.connect(":memory:")
        affinities = ("INTEGER", "TEXT", "BLOB", "REAL", "NUMERIC", "")
        con.execute("CREATE TABLE t (" + ", ".join(f"c{i} {decl}" for i, decl in enumerate(affinities)) + ")")
        for value in ("1", "1.5", "'x'", "X'00'"):
            con.execute(f"INSERT INTO t VALUES ({', '.join([value] * len(affinities))})")
        kept = {f"{decl} {held}".strip() for i, decl in enumerate(affinities)
                for (held,) in con.execute(f"SELECT DISTINCT typeof(c{i}) FROM t")}
        con.close()
        return kept | {f"STRICT {t}" for t in SQLITE_STRICT_TYPES}
    rows = place.fetch(engine, "source", "SELECT DISTINCT logical_type FROM duckdb_types()")
    return {name.lower() for (name,) in rows if name not in DUCK_NOT_COLUMNS} | {"json"}


def _probed(engine: str) -> set[str]:
    """The catalogue names that the probes cover."""
    probes = [p for p in PROBES if p.engine == engine]
    if engine == "postgres":
        return {PG_NAMES.get(p.type, p.catalogue or p.type.split("(")[0].strip('"')) for p in probes}
    if engine == "mariadb":
        return {re.split(r"[( ]", p.type)[0] for p in probes}
    if engine == "sqlite":
        return {p.type if p.type.startswith("STRICT") else f"{p.type} {STORED.get(p.kind, '')}".strip()
                for p in probes}
    return {(p.catalogue or p.type.split("(")[0]).lower() for p in probes}


PG_NAMES = {"varbit": "varbit", "bpchar(5)": "bpchar", "varchar(10)": "varchar", "bit(1)": "bit", "bit(10)": "bit"}
STORED = {"int8": "integer", "f8": "real", "text": "text", "bytes": "blob"}
SQLITE_STRICT_TYPES = ("INT", "INTEGER", "REAL", "TEXT", "BLOB", "ANY")


@pytest.mark.parametrize("engine", ENGINES)
def test_every_catalogued_type_is_probed(matrix, engine):
    place, _ = matrix
    unwritable = PG_UNWRITABLE if engine == "postgres" else set()
    missing = sorted(_catalogued(place, engine) - _probed(engine) - unwritable)
    assert not missing, f"types of {engine} with no probe in the matrix: {', '.join(missing)}"
