"""The conditions a source engine evaluates so that it keeps at least the rows DuckDB keeps over
the copy of its rows: exactly those rows, or a superset of them.

DuckDB evaluates the model's whole WHERE again over what arrives, so a condition may go to a
source as written when the engine keeps exactly DuckDB's rows, or in a wider form that keeps every
one of them and more. A narrower set never goes. Each engine's table says, per column family and
shape, which of the two the source gives and why; a shape missing from it stays in DuckDB, and the
reason is logged at debug level. Under NOT (and in the negated shapes NOT IN, NOT LIKE, <> over a
superset) a wider form would keep fewer rows, so only exact shapes go there.
"""

from __future__ import annotations

import enum
import logging
from collections.abc import Callable, Mapping
from dataclasses import dataclass

from sqlglot import exp

from wend.federation import literals
from wend.federation.families import Family, Fitted, Form, Rule, Shape, SourceColumn, Unproven

__all__ = ["BYTE_ORDER", "PROVEN", "ByteOrder", "Family", "Fitted", "Form", "Rule", "Shape", "SourceColumn",
           "Unproven", "byte_order", "fit"]

logger = logging.getLogger(__name__)


_SAME = Rule(True, Form.AS_WRITTEN, "compared as DuckDB compares")
_EVERY = {shape: _SAME for shape in (Shape.EQUALITY, Shape.INEQUALITY, Shape.ORDER, Shape.NULL_TEST,
                                     Shape.COLUMN_EQUALITY, Shape.COLUMN_ORDER)}
_NULL_TEST = {Shape.NULL_TEST: _SAME}
_WIDER_EQUAL = Rule(False, Form.AS_WRITTEN, "the collation finds equal every byte-equal value, and more")
_WIDER_TEXT = {Shape.EQUALITY: _WIDER_EQUAL, Shape.NULL_TEST: _SAME}
_INSTANTS = {
    **{shape: Rule(True, Form.INSTANT, "an instant compared with an instant") for shape in (
        Shape.EQUALITY, Shape.INEQUALITY, Shape.ORDER)},
    Shape.NULL_TEST: _SAME, Shape.COLUMN_EQUALITY: _SAME, Shape.COLUMN_ORDER: _SAME,
}
_NUMBERS = Rule(False, Form.NUMBERS, "values other than 0 and 1 arrive too, for DuckDB to refuse or compare")
_LIKE_BYTES = Rule(True, Form.AS_WRITTEN, "LIKE matches by characters, as DuckDB's does")

# The shapes each engine evaluates, by column family. AND, OR and parentheses over fitting
# conditions fit too; a NOT over exact ones: every engine here follows SQL's three-valued logic.
POSTGRES_PROVEN: dict[Family, dict[Shape, Rule]] = {
    Family.INTEGER: _EVERY,
    Family.DECIMAL: _EVERY,
    Family.NUMERIC: _NULL_TEST,
    Family.DATE: _EVERY,
    Family.TIMESTAMP: _EVERY,
    Family.INSTANT: _INSTANTS,
    Family.TEXT: {**_EVERY, Shape.LIKE: _LIKE_BYTES},
    # LIKE ignores a deterministic collation.
    Family.TEXT_EQUALITY: {Shape.EQUALITY: _SAME, Shape.INEQUALITY: _SAME, Shape.NULL_TEST: _SAME,
                           Shape.COLUMN_EQUALITY: _SAME, Shape.LIKE: _LIKE_BYTES},
    Family.TEXT_WIDER: _WIDER_TEXT,  # nondeterministic collations; char(n), whose blanks do not count
    Family.TEXT_OTHER: _NULL_TEST,
    Family.BOOLEAN: {Shape.TRUTH: _SAME, Shape.NULL_TEST: _SAME},
    # float8: a literal of at most 15 digits is the same double on both sides, and NaN sorts above
    # every number and equals itself in both.
    Family.FLOAT: {shape: _SAME for shape in (Shape.EQUALITY, Shape.INEQUALITY, Shape.ORDER, Shape.NULL_TEST)},
}
MARIADB_PROVEN: dict[Family, dict[Shape, Rule]] = {
    Family.INTEGER: _EVERY,
    Family.DECIMAL: _EVERY,
    Family.DATE: _EVERY,
    Family.TIMESTAMP: _EVERY,
    Family.TEXT: {**_EVERY, Shape.LIKE: _LIKE_BYTES},
    # utf8mb4 under any other collation, char(n) under a PAD SPACE one.
    Family.TEXT_WIDER: {**_WIDER_TEXT,
                        Shape.LIKE: Rule(False, Form.AS_WRITTEN, "LIKE under the collation matches more")},
    Family.TEXT_OTHER: _NULL_TEST,
    Family.BOOLEAN_NUMBER: {**_EVERY, Shape.TRUTH: _NUMBERS},  # tinyint(1)
    Family.FLOAT: _NULL_TEST,
}
# SQLite keeps any value in any column: the catalogue reader gives INTEGER, TEXT and
# BOOLEAN_NUMBER only to columns whose stored values are all of that kind.
SQLITE_PROVEN: dict[Family, dict[Shape, Rule]] = {
    Family.INTEGER: _EVERY,
    # ISO days in text order are in date order, whether they arrive as dates or as text.
    Family.DATE: {shape: _SAME for shape in (Shape.EQUALITY, Shape.INEQUALITY, Shape.ORDER, Shape.NULL_TEST)},
    Family.MOMENT_TEXT: {
        **{shape: Rule(False, Form.DAY_RANGE, "a moment's text begins with its day, whichever separator follows")
           for shape in (Shape.EQUALITY, Shape.ORDER)},
        Shape.NULL_TEST: _SAME,
    },
    Family.TEXT: {**_EVERY, Shape.LIKE: Rule(True, Form.PREFIX_RANGE, "text ordered by code points")},
    # NOCASE and RTRIM; LIKE ignores the collation and the case of ASCII letters.
    Family.TEXT_WIDER: {**_WIDER_TEXT, Shape.LIKE: Rule(False, Form.AS_WRITTEN, "LIKE ignores ASCII case")},
    # BINARY text of a UTF-16 database: its bytes are in no code point order.
    Family.TEXT_EQUALITY: {Shape.EQUALITY: _SAME, Shape.INEQUALITY: _SAME, Shape.NULL_TEST: _SAME,
                           Shape.COLUMN_EQUALITY: _SAME,
                           Shape.LIKE: Rule(False, Form.AS_WRITTEN, "LIKE ignores ASCII case")},
    Family.BOOLEAN_NUMBER: {**_EVERY, Shape.TRUTH: _NUMBERS},
    Family.TEXT_OTHER: _NULL_TEST,  # under a collation of the application's own
    Family.OTHER: _NULL_TEST,
}
# A DuckDB file compares as the model does, but a condition taken apart from the rest of the
# WHERE may meet values that fail a cast the whole WHERE never makes: literals of the column's
# own family only there too.
DUCKDB_PROVEN: dict[Family, dict[Shape, Rule]] = {
    Family.INTEGER: _EVERY,
    Family.DECIMAL: _EVERY,
    Family.DATE: _EVERY,
    Family.TIMESTAMP: _EVERY,
    # TIMESTAMPTZ: each literal goes with its UTC offset, an instant whatever the reader's TimeZone.
    Family.INSTANT: _INSTANTS,
    Family.TEXT: {**_EVERY, Shape.LIKE: _LIKE_BYTES},
    Family.TEXT_WIDER: _WIDER_TEXT,  # a collation named in the table's statement
    Family.BOOLEAN: {Shape.TRUTH: _SAME, Shape.NULL_TEST: _SAME},
    Family.FLOAT: {shape: _SAME for shape in (Shape.EQUALITY, Shape.INEQUALITY, Shape.ORDER, Shape.NULL_TEST)},
    Family.OTHER: _NULL_TEST,
}
# Per sqlglot dialect.
PROVEN: dict[str, dict[Family, dict[Shape, Rule]]] = {
    "postgres": POSTGRES_PROVEN,
    "mysql": MARIADB_PROVEN,
    "sqlite": SQLITE_PROVEN,
    "duckdb": DUCKDB_PROVEN,
}



class ByteOrder(enum.Enum):
    """How an engine compares a text column in the order of its UTF-8 bytes, which is DuckDB's
    order of text."""

    OWN = "the column's own comparison"  # its collation orders it byte for byte
    CONVERTED = "the column's value as UTF-8 bytes"
    NONE = "no byte order proven"


# By dialect and column family. A blank-padded column has none: its engine compares it without
# the trailing blanks that it keeps, and DuckDB compares them too.
BYTE_ORDER: dict[str, dict[Family, ByteOrder]] = {
    "postgres": {Family.TEXT: ByteOrder.OWN, Family.TEXT_EQUALITY: ByteOrder.CONVERTED,
                 Family.TEXT_WIDER: ByteOrder.CONVERTED, Family.TEXT_OTHER: ByteOrder.CONVERTED},
    # A CHAR column is read without its trailing blanks, and converted so too.
    "mysql": {Family.TEXT: ByteOrder.OWN, Family.TEXT_WIDER: ByteOrder.CONVERTED,
              Family.TEXT_OTHER: ByteOrder.CONVERTED},
    "sqlite": {Family.TEXT: ByteOrder.OWN, Family.TEXT_WIDER: ByteOrder.CONVERTED,
               Family.TEXT_OTHER: ByteOrder.CONVERTED},
    # A view keeps the collations of its tables' columns, which no catalogue of DuckDB tells.
    "duckdb": {Family.TEXT: ByteOrder.CONVERTED, Family.TEXT_WIDER: ByteOrder.CONVERTED,
               Family.TEXT_OTHER: ByteOrder.CONVERTED},
}


def byte_order(dialect: str, column: SourceColumn | None) -> ByteOrder:
    """How the engine of `dialect` orders the text column by its bytes; NONE for a column the
    catalogue does not describe."""
    if column is None or column.padded:
        return ByteOrder.NONE
    return BYTE_ORDER.get(dialect, {}).get(column.family, ByteOrder.NONE)


# The literals each family takes: one the engines read as the same value of that family.
_LITERALS: dict[Family, Callable[..., bool]] = {
    Family.INTEGER: literals.integer,
    Family.BOOLEAN_NUMBER: literals.integer,
    Family.DECIMAL: literals.decimal,
    Family.DATE: literals.day,
    Family.TIMESTAMP: literals.moment,
    Family.TEXT: literals.plain_text,
    Family.TEXT_EQUALITY: literals.plain_text,
    Family.TEXT_WIDER: literals.plain_text,
    Family.FLOAT: literals.double,
}

MAX_DECIMAL_DIGITS = 38
_COMPARISONS = {exp.EQ: Shape.EQUALITY, exp.NEQ: Shape.INEQUALITY, exp.GT: Shape.ORDER, exp.GTE: Shape.ORDER,
                exp.LT: Shape.ORDER, exp.LTE: Shape.ORDER}
_COLUMN_SHAPES = {Shape.EQUALITY: Shape.COLUMN_EQUALITY, Shape.INEQUALITY: Shape.COLUMN_EQUALITY,
                  Shape.ORDER: Shape.COLUMN_ORDER}
_MIRRORED = {exp.EQ: exp.EQ, exp.NEQ: exp.NEQ, exp.GT: exp.LT, exp.GTE: exp.LTE, exp.LT: exp.GT, exp.LTE: exp.GTE}
_TEXT_FAMILIES = (Family.TEXT, Family.TEXT_EQUALITY, Family.TEXT_WIDER)
_TRUTHS = (Family.BOOLEAN, Family.BOOLEAN_NUMBER)
# Engines that read an unquoted column name in lower case; the others ignore its case.
_FOLDS_TO_LOWER = frozenset({"postgres"})


def fit(condition: exp.Expression, dialect: str, columns: Mapping[str, SourceColumn]) -> Fitted | None:
    """The condition, or the narrowest superset of it proven here, that the engine of `dialect`
    may evaluate; None (with a debug line) when it stays in DuckDB."""
    table = PROVEN.get(dialect)
    if table is None:
        _log("Pushdown: %s stays in DuckDB (no conditions are proven on %s)", condition, dialect)
        return None
    try:
        fitted = _fit(condition, _Scope(table, columns, dialect in _FOLDS_TO_LOWER), exact_only=False)
    except (Unproven, RecursionError) as miss:
        reason = miss if isinstance(miss, Unproven) else "nested too deeply"
        _log("Pushdown: %s stays in DuckDB (%s on %s)", condition, reason, dialect)
        return None
    if not fitted.exact:
        _log("Pushdown: %s goes to %s as %s (%s)", condition, dialect, fitted.condition, "; ".join(fitted.widened))
    return fitted


def _log(message: str, *args: object) -> None:
    """A debug line, conditions written as DuckDB SQL only when it is shown."""
    if logger.isEnabledFor(logging.DEBUG):
        logger.debug(message, *(arg.sql("duckdb") if isinstance(arg, exp.Expression) else arg for arg in args))


@dataclass(frozen=True)
class _Scope:
    table: Mapping[Family, Mapping[Shape, Rule]]
    columns: Mapping[str, SourceColumn]
    folds: bool  # unquoted names are read in lower case


def _fit(node: exp.Expression, scope: _Scope, exact_only: bool) -> Fitted:
    if isinstance(node, exp.Paren):
        inner = _fit(node.this, scope, exact_only)
        condition = exp.Paren(this=inner.condition) if isinstance(inner.condition, exp.Connector) else inner.condition
        return Fitted(condition, inner.exact, inner.widened)
    truth = _truth(node, scope)
    if truth is not None:
        return _truth_test(node, *truth, scope, exact_only)
    if isinstance(node, exp.Not) or node.args.get("negate"):
        positive = node.this if isinstance(node, exp.Not) else _without_negate(node)
        inner = _fit(positive, scope, exact_only=True)
        return Fitted(node.copy() if inner.condition == positive else exp.Not(this=inner.condition), True)
    if isinstance(node, exp.Or):
        parts = [_fit(part, scope, exact_only) for part in node.flatten()]
        return Fitted(_joined(exp.Or, [part.condition for part in parts]), all(part.exact for part in parts),
                      tuple(reason for part in parts for reason in part.widened))
    if isinstance(node, exp.And):
        return _conjunction(list(node.flatten()), scope, exact_only)
    return _atom(node, scope, exact_only)


def _conjunction(parts: list[exp.Expression], scope: _Scope, exact_only: bool) -> Fitted:
    """Every part that fits; outside NOT a part that does not is left to DuckDB (a superset)."""
    fitted: list[Fitted] = []
    dropped: list[str] = []
    for part in parts:
        try:
            fitted.append(_fit(part, scope, exact_only))
        except Unproven as miss:
            if exact_only or len(dropped) + 1 == len(parts):
                raise
            dropped.append(f"{part.sql('duckdb')} left to DuckDB ({miss})")
    return Fitted(_joined(exp.And, [part.condition for part in fitted]),
                  not dropped and all(part.exact for part in fitted),
                  tuple(dropped) + tuple(reason for part in fitted for reason in part.widened))


def _joined(kind: type[exp.Connector], conditions: list[exp.Expression]) -> exp.Expression:
    bracketed = [exp.Paren(this=condition) if isinstance(condition, exp.Connector) and not isinstance(condition, kind)
                 else condition for condition in conditions]
    joined = bracketed[0]
    for condition in bracketed[1:]:
        joined = kind(this=joined, expression=condition)
    return joined


def _without_negate(node: exp.Expression) -> exp.Expression:
    copy = node.copy()
    copy.set("negate", None)
    return copy


def _rule(scope: _Scope, column: SourceColumn, shape: Shape, exact_only: bool) -> Rule:
    rule = scope.table.get(column.family, {}).get(shape)
    if rule is None:
        raise Unproven(f"{shape.value} over a column of {column.family.value} ({column.name})")
    if exact_only and not rule.exact:
        raise Unproven(f"{shape.value} over a column of {column.family.value} ({column.name}) is only"
                       f" a superset ({rule.reason}), and it stands under NOT")
    return rule


def _atom(node: exp.Expression, scope: _Scope, exact_only: bool) -> Fitted:
    if isinstance(node, exp.Is) and isinstance(node.expression, exp.Null):
        _rule(scope, _column(node.this, scope), Shape.NULL_TEST, exact_only)
        return Fitted(node.copy(), True)
    if type(node) in _COMPARISONS:
        kind, left, right = type(node), node.this, node.expression
        if isinstance(left, exp.Column) and isinstance(right, exp.Column):
            first, second = _column(left, scope), _column(right, scope)
            _same_family(first, second)
            _rule(scope, first, _COLUMN_SHAPES[_COMPARISONS[kind]], exact_only)
            _rule(scope, second, _COLUMN_SHAPES[_COMPARISONS[kind]], exact_only)
            return Fitted(node.copy(), True)
        if not isinstance(left, exp.Column):
            kind, left, right = _MIRRORED[kind], right, left
        column = _column(left, scope)
        rule = _rule(scope, column, _COMPARISONS[kind], exact_only)
        return _compared(kind, left, [right], column, rule, node, exact_only)
    if isinstance(node, exp.In) and not node.args.get("query") and not node.args.get("unnest"):
        column = _column(node.this, scope)
        rule = _rule(scope, column, Shape.EQUALITY, exact_only)
        if not node.expressions:
            raise Unproven("an empty IN list")
        return _compared(exp.In, node.this, node.expressions, column, rule, node, exact_only)
    if isinstance(node, exp.Between) and not node.args.get("symmetric"):
        column = _column(node.this, scope)
        rule = _rule(scope, column, Shape.ORDER, exact_only)
        return _compared(exp.Between, node.this, [node.args.get("low"), node.args.get("high")], column, rule, node,
                         exact_only)
    if isinstance(node, exp.Like) and not node.args.get("escape"):
        column = _column(node.this, scope)
        return _like(node, column, _rule(scope, column, Shape.LIKE, exact_only), exact_only)
    raise Unproven(f"the shape {type(node).__name__}")


def _compared(kind: type, column_node: exp.Expression, values: list, column: SourceColumn, rule: Rule,
              node: exp.Expression, exact_only: bool) -> Fitted:
    if rule.form is Form.INSTANT:
        return _instants(kind, column_node, values, column, exact_only)
    if rule.form is Form.DAY_RANGE:
        return _days(kind, column_node, values, column)
    check = _LITERALS.get(column.family)
    for value in values:
        if value is None or check is None or not check(value, scale=column.scale, precision=column.precision):
            raise _unfit_literal(value, column)
    return Fitted(node.copy(), rule.exact, () if rule.exact else (f"{column.name}: {rule.reason}",))


def _unfit_literal(value: exp.Expression | None, column: SourceColumn) -> Unproven:
    shown = value.sql("duckdb") if value is not None else "nothing"
    return Unproven(f"the literal {shown} for a column of {column.family.value} ({column.name})")


def _instants(kind: type, column_node: exp.Expression, values: list, column: SourceColumn,
              exact_only: bool) -> Fitted:
    """A comparison with moments, each written as the instant it names, or as the day's width of
    instants it may name in DuckDB's time zone."""
    instants = []
    for value in values:
        found = literals.instant(value)
        if found is None:
            raise _unfit_literal(value, column)
        instants.append(found)
    exact = all(found.exact for found in instants)
    if not exact and (exact_only or kind is exp.NEQ):
        raise Unproven(f"a moment without a time zone compared with {column.name} stands under NOT or <>")
    col = column_node.copy()
    if kind is exp.Between:
        low, high = instants
        condition: exp.Expression = exp.Between(this=col, low=literals.instant_text(low.earliest),
                                                high=literals.instant_text(high.latest))
    elif kind in (exp.EQ, exp.In):
        ranges = [exp.EQ(this=col.copy(), expression=literals.instant_text(found.earliest)) if found.exact
                  else exp.Between(this=col.copy(), low=literals.instant_text(found.earliest),
                                   high=literals.instant_text(found.latest)) for found in instants]
        condition = exp.Paren(this=_joined(exp.Or, ranges)) if len(ranges) > 1 else ranges[0]
    else:
        [found] = instants
        bound = found.latest if kind in (exp.LT, exp.LTE) else found.earliest
        wide = {exp.LT: exp.LTE, exp.GT: exp.GTE}.get(kind, kind) if not found.exact else kind
        condition = wide(this=col, expression=literals.instant_text(bound))
    widened = () if exact else (f"{column.name}: a moment without a zone is read in DuckDB's time zone",)
    return Fitted(condition, exact, widened)


def _days(kind: type, column_node: exp.Expression, values: list, column: SourceColumn) -> Fitted:
    """A comparison with moments, as the range of the whole days they fall on, in text."""
    days = []
    for value in values:
        found = literals.day_span(value)
        if found is None:
            raise _unfit_literal(value, column)
        days.append(found)
    col = column_node.copy()

    def span(first: str, after: str) -> exp.Expression:
        return exp.Paren(this=exp.And(this=exp.GTE(this=col.copy(), expression=exp.Literal.string(first)),
                                      expression=exp.LT(this=col.copy(), expression=exp.Literal.string(after))))

    if kind is exp.Between:
        condition: exp.Expression = span(days[0][0], days[1][1])
    elif kind in (exp.EQ, exp.In):
        ranges = [span(*found) for found in days]
        condition = exp.Paren(this=_joined(exp.Or, ranges)) if len(ranges) > 1 else ranges[0]
    elif kind in (exp.GT, exp.GTE):
        condition = exp.GTE(this=col, expression=exp.Literal.string(days[0][0]))
    else:
        condition = exp.LT(this=col, expression=exp.Literal.string(days[0][1]))
    return Fitted(condition, False, (f"{column.name}: compared by the days of the literals",))


def _like(node: exp.Expression, column: SourceColumn, rule: Rule, exact_only: bool) -> Fitted:
    if not literals.plain_text(node.expression):
        raise Unproven(f"the pattern {node.expression.sql('duckdb')} for {column.name}")
    if rule.form is Form.AS_WRITTEN:
        return Fitted(node.copy(), rule.exact, () if rule.exact else (f"{column.name}: {rule.reason}",))
    prefix, whole = literals.pattern_prefix(literals.text_of(node.expression) or "")
    if not prefix:
        raise Unproven(f"the pattern {node.expression.sql('duckdb')} begins with a wildcard")
    if exact_only and not whole:
        raise Unproven(f"the pattern {node.expression.sql('duckdb')} is wider as a range, and it stands under NOT")
    col = node.this.copy()
    after = literals.successor(prefix)
    if prefix == literals.text_of(node.expression):
        condition: exp.Expression = exp.EQ(this=col, expression=exp.Literal.string(prefix))
    elif after is None:
        condition = exp.GTE(this=col, expression=exp.Literal.string(prefix))
    else:
        condition = exp.Paren(this=exp.And(this=exp.GTE(this=col, expression=exp.Literal.string(prefix)),
                                           expression=exp.LT(this=col.copy(), expression=exp.Literal.string(after))))
    widened = () if whole else (f"{column.name}: the range of the pattern's prefix {prefix!r}",)
    return Fitted(condition, whole, widened)


# ---------------------------------------------------------------------------------------------
# Boolean tests: the value a test gives for TRUE, FALSE and NULL

_TRUE, _FALSE, _NULL = "true", "false", "null"
_BARE = {_TRUE: True, _FALSE: False, _NULL: None}


def _truth(node: exp.Expression, scope: _Scope) -> tuple[SourceColumn, exp.Column, dict] | None:
    """A boolean column's test, NOTs over it included: the column and what the test gives for each
    value; None for any other condition."""
    if isinstance(node, exp.Not):
        inner = _truth(node.this, scope)
        if inner is None:
            return None
        column, col, outcome = inner
        return column, col, {value: None if result is None else not result for value, result in outcome.items()}
    if isinstance(node, exp.Paren):
        return _truth(node.this, scope)
    col, outcome = None, None
    if isinstance(node, exp.Column):
        col, outcome = node, dict(_BARE)
    elif isinstance(node, (exp.EQ, exp.NEQ, exp.Is)) and isinstance(node.expression, exp.Boolean):
        col, wanted = node.this, node.expression.this
        if isinstance(node, exp.NEQ):
            wanted = not wanted
        outcome = {value: (truth == wanted if truth is not None else
                           (False if isinstance(node, exp.Is) else None)) for value, truth in _BARE.items()}
    elif isinstance(node, exp.In) and node.expressions and all(isinstance(v, exp.Boolean) for v in node.expressions):
        col, wanted = node.this, {value.this for value in node.expressions}
        outcome = {value: (truth in wanted if truth is not None else None) for value, truth in _BARE.items()}
    if not isinstance(col, exp.Column):
        return None
    try:
        column = _column(col, scope)
    except Unproven:
        return None
    return (column, col, outcome) if column.family in _TRUTHS else None


def _truth_test(original: exp.Expression, column: SourceColumn, col: exp.Column, outcome: dict, scope: _Scope,
                exact_only: bool) -> Fitted:
    rule = _rule(scope, column, Shape.TRUTH, exact_only)
    kept = {value for value, result in outcome.items() if result}
    if not kept:
        raise Unproven(f"a test of {column.name} that keeps no row")
    if rule.form is Form.AS_WRITTEN:
        return Fitted(original.copy(), True)
    # As numbers: a true value is any but 0, a false one any but 1 (others reach DuckDB's check).
    tests = {_TRUE: exp.NEQ(this=col.copy(), expression=exp.Literal.number(0)),
             _FALSE: exp.NEQ(this=col.copy(), expression=exp.Literal.number(1)),
             _NULL: exp.Is(this=col.copy(), expression=exp.Null())}
    if kept == {_TRUE, _FALSE}:
        condition = exp.Not(this=exp.Is(this=col.copy(), expression=exp.Null()))
    else:
        condition = _joined(exp.Or, [tests[value] for value in sorted(kept)])
    if isinstance(condition, exp.Or):
        condition = exp.Paren(this=condition)
    return Fitted(condition, False, (f"{column.name}: {rule.reason}",))


def _column(node: exp.Expression, scope: _Scope) -> SourceColumn:
    """The source column that DuckDB and the source both read for a column name."""
    if not isinstance(node, exp.Column) or node.table or node.args.get("db"):
        raise Unproven(f"{node.sql('duckdb')} is no plain column")
    name = node.name
    found = [column for key, column in scope.columns.items() if key.lower() == name.lower()]
    if not found:
        raise Unproven(f"the catalogue reports no column {name} of a type listed here")
    if len(found) > 1:
        raise Unproven(f"the catalogue reports more than one column {name}")
    if scope.folds and found[0].name != (name if node.this.quoted else name.lower()):
        raise Unproven(f"the source reads {name} as another name than {found[0].name}")
    return found[0]


# Families whose values compare as one another's.
_KIN = {Family.BOOLEAN_NUMBER: Family.INTEGER}


def _same_family(first: SourceColumn, second: SourceColumn) -> None:
    if _KIN.get(first.family, first.family) is not _KIN.get(second.family, second.family):
        raise Unproven(f"columns {first.name} and {second.name} of different families")
    if first.family in _TEXT_FAMILIES and first.collation != second.collation:
        raise Unproven(f"columns {first.name} and {second.name} of different collations")
    if first.family is Family.DECIMAL:
        whole = max(first.precision - first.scale, second.precision - second.scale)
        if whole + max(first.scale, second.scale) > MAX_DECIMAL_DIGITS:
            raise Unproven(f"columns {first.name} and {second.name} meet past {MAX_DECIMAL_DIGITS} digits")
