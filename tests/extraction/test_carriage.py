"""The carriage table's pure rules: sizes, the text carried types and refusals of unlisted types."""

from __future__ import annotations

import pytest

from wend.extraction.carriage import casts, duckdb, postgres, target_types
from wend.extraction.carriage.forms import SOURCE_TEXT, UncarriedType


@pytest.mark.parametrize("typmod, sizes", [
    ((3, -3), (6, 0)),  # holds 999000
    ((3, 5), (5, 5)),  # holds 0.00999
    ((10, 2), (10, 2)),
    ((38, 0), (38, 0)),
], ids=["negative-scale", "scale-past-precision", "plain", "integral"])
def test_a_numeric_typmod_becomes_a_decimal_holding_the_same_values(typmod, sizes):
    assert postgres._decimal_sizes(*typmod) == sizes


@pytest.mark.parametrize("type_text", ["INTERVAL", "INTEGER[]", "VARCHAR[3]", "STRUCT(a INTEGER)", "MAP(VARCHAR, INTEGER)",
                                       "ENUM('a', 'b')", "BIT", "UNION(a INTEGER)", "BIGNUM", "TIME_NS"])
def test_duckdb_types_without_a_column_type_travel_as_text(type_text):
    duckdb.check_as_text("v", type_text, "PostgreSQL")


@pytest.mark.parametrize("type_text, why", [
    ("FUTURE_TYPE", " into SQLite: only a DuckDB target holds its values exactly"),
    ("GEOMETRY", " into SQLite: only a DuckDB target holds its values exactly"),
    ("VARIANT", ": no target holds its values exactly"),  # a DuckDB file does not hold it either
], ids=["unknown", "geometry", "variant"])
def test_an_unlisted_duckdb_type_is_refused_naming_the_column_and_the_target(type_text, why):
    with pytest.raises(UncarriedType, match=rf"^column 'v' of type {type_text} cannot be moved{why}$"):
        duckdb.check_as_text("v", type_text, "SQLite")


@pytest.mark.parametrize("source", ["postgres", "mysql", "mariadb", "sqlite"])
def test_a_column_carried_as_text_is_cast_to_text_and_lands_in_a_text_column(source):
    assert casts.source_cast(source, SOURCE_TEXT).sql.startswith(("CAST(", "CASE", "+"))  # SQLite: as stored
    assert target_types.kind_of(SOURCE_TEXT) == target_types.kind_of("VARCHAR")


def test_json_keeps_its_kind_on_postgresql():
    assert (target_types.kind_of("JSON").postgres, target_types.kind_of("JSONB").postgres) == ("json", "jsonb")
