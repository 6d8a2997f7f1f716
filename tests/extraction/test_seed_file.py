"""Reading a seed file: column names, NULL, and the type its values decide per target."""

from __future__ import annotations

import pytest

from wend.extraction.seed_file import column_name, column_types, read_seed


@pytest.mark.parametrize("header, name", [
    ("Label Text", "label_text"), ("2nd", "_2nd"), ("Zoë", "zoe"), ("a-b", "a_b"), ("camelCase", "camelcase"),
    (" id ", "id"), ("x__y", "x__y"),
])
def test_column_names(header, name):
    assert column_name(header) == name


def _seed(tmp_path, text):
    path = tmp_path / "s.csv"
    path.write_bytes(text.encode("utf-8"))
    return read_seed(str(path))


def test_only_an_empty_unquoted_field_is_null_and_blank_lines_are_skipped(tmp_path):
    seed = _seed(tmp_path, '\ufeff\r\na,b,c\r\n,"",NULL\r\n\r\n"NULL",null,\\N\r\n"x\r\ny",\n')
    assert (seed.headers, seed.names) == (["a", "b", "c"], ["a", "b", "c"])
    assert seed.rows == [[None, "", "NULL"], ["NULL", "null", "\\N"], ["x\r\ny", None, None]]


TYPES = {
    "booleans-any-case": (["true", "FALSE", "True"], {}, "BOOLEAN"),
    "bigints": (["-9223372036854775808", "+7", "0"], {}, "BIGINT"),
    "past-bigint": (["9223372036854775808"], {"sqlite": "DECIMAL(19,0)"}, "DECIMAL(38,0)"),
    "decimals": (["1.5", "-.25", "3."], {"sqlite": "DECIMAL(3,2)"}, "DECIMAL(38,2)"),
    "25-places": (["0.1234567890123456789012345"], {"sqlite": "DECIMAL(25,25)"}, "DECIMAL(38,25)"),
    "wider-than-38": (["1234567890123456789012345678901234567890.5"],
                      {"postgres": "DECIMAL(41,1)", "mariadb": "DECIMAL(41,1)", "sqlite": "DECIMAL(41,1)"}, "VARCHAR"),
    "scale-past-30": (["0." + "1" * 31], {"mariadb": "VARCHAR", "sqlite": "DECIMAL(31,31)"}, "DECIMAL(38,31)"),
    "exponent": (["1e5", "2.5"], {}, "DOUBLE"),
    "dates": (["0001-01-01", "9999-12-31"], {}, "DATE"),
    "not-a-date": (["2023-02-29"], {}, "VARCHAR"),
    "dates-and-timestamps": (["2020-01-01", "2020-01-01T10:00:00.5"], {}, "TIMESTAMP"),
    "zoned": (["2020-01-01 10:00:00+02:00", "2020-01-01 10:00:00Z"], {}, "TIMESTAMP WITH TIME ZONE"),
    "zoned-before-year-1": (["0001-01-01 00:00:00+02:00"], {}, "VARCHAR"),
    "mixed": (["1", "x"], {}, "VARCHAR"),
    "leading-blank": ([" 1"], {}, "VARCHAR"),
}


@pytest.mark.parametrize("values, per_target, default", TYPES.values(), ids=TYPES.keys())
def test_values_decide_the_type_that_holds_them_exactly(tmp_path, values, per_target, default):
    seed = _seed(tmp_path, "v,empty\n" + "".join(f'"{value}",\n' for value in values))
    for target in ("duckdb", "postgres", "mariadb", "sqlite"):
        assert column_types(seed, target) == [per_target.get(target, default), "VARCHAR"], target


def test_a_header_without_a_column_name_is_refused(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        _seed(tmp_path, "id,,name\n1,2,3\n")
    assert str(raised.value) == f"Seed CSV {tmp_path / 's.csv'} line 1: the header '' gives no column name"



_EVERY = ("duckdb", "postgres", "mariadb", "sqlite")
# Doubles no target column holds as written: the refusal per target; kept (as the double the
# digits name) on the others.
DOUBLES = {
    "past-a-double": ("1E400", dict.fromkeys(_EVERY, "past the largest double")),
    "negative-past-a-double": ("-1E400", dict.fromkeys(_EVERY, "past the largest double")),
    "underflow": ("1e-400", dict.fromkeys(_EVERY, "nearer 0 than the smallest double, which would make it 0")),
    "negative-zero": ("-0.0e0", {"mariadb": "which MariaDB cannot store", "sqlite": "which SQLite cannot store"}),
    "smallest-subnormal": ("4.9e-324", {}),
    "zero-with-exponent": ("0.0e5", {}),
}


@pytest.mark.parametrize("value, refusals", DOUBLES.values(), ids=DOUBLES.keys())
def test_a_double_the_target_cannot_hold_is_refused_naming_file_and_column(tmp_path, value, refusals):
    seed = _seed(tmp_path, f"id,v\n1,2.5e0\n2,{value}\n")
    for target in _EVERY:
        if target not in refusals:
            assert column_types(seed, target) == ["BIGINT", "DOUBLE"], target
            continue
        with pytest.raises(RuntimeError) as raised:
            column_types(seed, target)
        assert str(raised.value) == (
            f"Seed CSV {tmp_path / 's.csv'}: column 'v' of type DOUBLE holds {value}, {refusals[target]}"
        )
