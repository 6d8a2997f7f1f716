"""Extraction queries for a model computed in DuckDB: one per source table, with the WHERE
conditions and the row limit that can go to the source without changing the model's result,
written in the source's dialect."""

from __future__ import annotations

import enum
import logging
from collections import deque
from dataclasses import dataclass, field
from datetime import date, datetime, timedelta

import sqlglot
from sqlglot import exp
from sqlglot.dialects.dialect import Dialect

logger = logging.getLogger(__name__)

ADAPTER_TO_SQLGLOT_DIALECT: dict[str, str] = {
    "postgres": "postgres",
    "redshift": "redshift",
    "mysql": "mysql",
    "mariadb": "mysql",
    "mysql5": "mysql",
    "sqlserver": "tsql",
    "oracle": "oracle",
    "snowflake": "snowflake",
    "bigquery": "bigquery",
    "databricks": "databricks",
    "spark": "spark",
    "clickhouse": "clickhouse",
    "trino": "trino",
    "duckdb": "duckdb",
    "sqlite": "sqlite",
}

# Top nodes of a condition that any source engine evaluates alike.
_SAFE_PREDICATE_TYPES = (
    exp.GT,
    exp.GTE,
    exp.LT,
    exp.LTE,
    exp.EQ,
    exp.NEQ,
    exp.Is,
    exp.In,
    exp.Between,
    exp.Like,
    exp.Not,
)

# Nodes that tie a condition to something besides one row of one table.
_UNPUSHABLE_IN_CONDITION = (exp.Query, exp.Placeholder, exp.Parameter, exp.SessionParameter)

# Nodes of a select list under which a row limit no longer counts source rows one for one.
_LIMIT_BLOCKERS = (exp.AggFunc, exp.Window, exp.UDTF, exp.Anonymous, exp.Query)

# Clauses of the statement itself that make it more than a plain read of its FROM rows.
_LIMIT_BLOCKING_CLAUSES = (
    "with_", "joins", "laterals", "pivots", "sample", "connect", "prewhere", "distinct", "group",
    "having", "qualify", "windows", "order", "offset", "distribute", "sort", "cluster",
)
_WHERE_BLOCKING_CLAUSES = ("laterals", "pivots", "sample", "connect", "prewhere")
_TABLE_BLOCKING_ARGS = ("joins", "laterals", "pivots", "sample", "changes", "rows_from", "when", "version")

_DUCKDB = Dialect.get_or_raise("duckdb")


class Fit(enum.IntEnum):
    """How the rows a source keeps for a condition relate to the rows DuckDB keeps for it."""

    EXACT = 0  # the same rows
    SUPERSET = 1  # those rows and perhaps more; the model's WHERE drops the rest again
    UNSOUND = 2  # rows may be lost, so the condition stays in DuckDB


@dataclass(frozen=True)
class PushdownRule:
    """What one source engine does with the conditions whose meaning depends on the engine.

    Number ranges, booleans and NULL tests mean the same everywhere and are exact. A column
    compared with a text literal, or with another column, is a text comparison; a column
    compared with a date or timestamp literal ('YYYY-MM-DD...') a temporal one. A column of
    unknown type compared with a number by =, <> or IN, or with a text that reads as a number,
    is a mixed comparison.
    """

    text_equality: Fit  # = and IN
    text_order: Fit  # <>, <, <=, >, >=, BETWEEN (NOT IN is NOT over IN)
    text_like: Fit
    # EXACT: pushed as written; SUPERSET: pushed with the bounds widened by TEMPORAL_MARGIN,
    # which outweighs any session time zone and any format of the time of day
    temporal: Fit
    backslash_text: bool = False  # a '\' in a text literal means itself (not an escape)
    empty_text: bool = True  # '' is a text like any other (not NULL)
    mixed: Fit = Fit.UNSOUND  # a mixed comparison (see above)


# Per source dialect. A text comparison is exact only on an engine that compares text byte for
# byte in every column. Case- or accent-insensitive collations (MariaDB/MySQL by default with
# trailing-blank padding, SQL Server by default; PostgreSQL nondeterministic collations; SQLite
# NOCASE and RTRIM columns; column collations of Snowflake, BigQuery, Databricks, Redshift)
# keep more rows for = and IN but may lose rows for <> and ranges, and so do linguistic orders
# (PostgreSQL ICU and libc collations). LIKE: PostgreSQL and MySQL read '\' as an escape and
# PostgreSQL rejects LIKE on a nondeterministic column; SQL Server reads [ ] as a class; SQLite's
# LIKE only ignores the case of ASCII letters. Temporal literals: PostgreSQL, Redshift and
# MySQL/MariaDB read them in the session time zone for zoned columns, SQLite compares the stored
# text; SQL Server (DATEFORMAT) and Oracle (NLS_DATE_FORMAT) may read them in another order or
# reject them, and the rest are not tried here. Oracle stores '' as NULL. DuckDB is the engine
# whose rules the model's own WHERE follows.
# Mixed comparisons: DuckDB casts a text column to the type of the number it meets with = and
# <> ('4.9' = 5 and '05' = 5 hold, as '4.9' becomes the integer 5; '5x' fails the query) and
# refuses < > BETWEEN between text and numbers; it casts a text literal to the type of a number
# column ('4.9' to 5, '0x5' to 5). SQLite compares a TEXT column with a number as text ('05' <> 5),
# MySQL/MariaDB compare both as doubles ('4.9' <> 5, '5x' = 5), PostgreSQL refuses text = integer
# and a decimal text for an integer column. Unknown column types make these unsure everywhere
# but in DuckDB.
_VERBATIM = PushdownRule(Fit.EXACT, Fit.EXACT, Fit.EXACT, Fit.EXACT, backslash_text=True, mixed=Fit.EXACT)
_EQUALITY_ONLY = PushdownRule(Fit.SUPERSET, Fit.UNSOUND, Fit.UNSOUND, Fit.UNSOUND)
PUSHDOWN_RULES: dict[str, PushdownRule] = {
    "duckdb": _VERBATIM,
    "postgres": PushdownRule(Fit.SUPERSET, Fit.UNSOUND, Fit.UNSOUND, Fit.SUPERSET),
    "redshift": PushdownRule(Fit.SUPERSET, Fit.UNSOUND, Fit.UNSOUND, Fit.SUPERSET),
    "mysql": PushdownRule(Fit.SUPERSET, Fit.UNSOUND, Fit.UNSOUND, Fit.SUPERSET),
    "sqlite": PushdownRule(Fit.SUPERSET, Fit.UNSOUND, Fit.SUPERSET, Fit.SUPERSET),
    "tsql": _EQUALITY_ONLY,
    "oracle": PushdownRule(Fit.SUPERSET, Fit.UNSOUND, Fit.UNSOUND, Fit.UNSOUND, empty_text=False),
    "snowflake": _EQUALITY_ONLY,
    "bigquery": _EQUALITY_ONLY,
    "databricks": _EQUALITY_ONLY,
    "spark": _EQUALITY_ONLY,
    "clickhouse": _EQUALITY_ONLY,
    "trino": _EQUALITY_ONLY,
}
# A dialect without an entry keeps only the conditions that mean the same on every engine.
_UNKNOWN_ENGINE = PushdownRule(Fit.UNSOUND, Fit.UNSOUND, Fit.UNSOUND, Fit.UNSOUND, empty_text=False)
TEMPORAL_MARGIN = timedelta(days=2)

# Leaves and near-leaves that never hold a table reference; the table walk skips them.
_TABLELESS = frozenset({exp.Identifier, exp.Column, exp.Literal, exp.DataType, exp.Star, exp.Null, exp.Boolean})

_NATURAL = "NATURAL"
_ASOF = "ASOF"
_INNER_KINDS = {"", "INNER", "CROSS", "OUTER"}
_FILTERING_KINDS = {"SEMI", "ANTI"}


@dataclass
class OptimizedExtraction:
    """The extraction query of one source table."""

    cache_table: str
    columns: list[str]
    predicates: list[str]
    limit: int | None

    def build_query(self, source_schema: str, source_table: str, source_dialect: str | None = "duckdb") -> str:
        source_dialect = source_dialect or "duckdb"
        predicates, limit = self._fitted_to(PUSHDOWN_RULES.get(source_dialect, _UNKNOWN_ENGINE))
        table_ref = f"{source_schema}.{source_table}" if source_schema else source_table
        select_list = ", ".join(self.columns) if self.columns else "*"
        query = f"SELECT {select_list} FROM {table_ref}"
        if predicates:
            query += " WHERE " + " AND ".join(predicates)
        if limit is not None:
            query += f" LIMIT {limit}"
        if source_dialect == "duckdb":
            return query
        try:
            return sqlglot.transpile(query, read="duckdb", write=source_dialect)[0]
        except Exception as e:
            logger.debug("Optimizer: transpilation failed (%s), using DuckDB SQL as-is", e)
            return query

    def _fitted_to(self, rule: PushdownRule) -> tuple[list[str], int | None]:
        """The predicates that keep every row DuckDB keeps on that engine (some widened), and the
        limit when each of them keeps exactly those rows."""
        if rule is _VERBATIM:
            return list(self.predicates), self.limit
        kept: list[str] = []
        exact = True
        for text in self.predicates:
            try:
                condition = sqlglot.parse_one(text, read=_DUCKDB)
            except Exception:
                exact = False
                continue
            fit, fitted = _fit(condition, rule)
            exact = exact and fit is Fit.EXACT
            if fit is not Fit.UNSOUND:
                kept.append(text if fitted is condition else _DUCKDB.generate(fitted, copy=False))
        return kept, self.limit if exact else None


def optimize_extractions(compiled_sql: str, source_table_map: dict[str, str]) -> dict[str, OptimizedExtraction]:
    """One extraction per key of `source_table_map`; empty when nothing can be derived."""
    try:
        parsed = sqlglot.parse_one(compiled_sql, read=_DUCKDB)
    except Exception as e:
        logger.debug("Federation optimizer: SQL parse failed: %s", e)
        return {}
    if not isinstance(parsed, exp.Select):
        return {}
    tables, cte_names = _tables_and_ctes(parsed)
    alias_to_cache = _alias_map_of(tables, source_table_map)
    if not alias_to_cache:
        return {}

    scope = _top_level_scope(parsed, set(alias_to_cache.values()), tables, cte_names)
    predicates_per_table, where_fully_pushed = _pushdown(parsed, scope)
    limit_value = None
    if len(source_table_map) == 1 and where_fully_pushed and _limit_is_pushable(parsed, scope):
        limit_value = _extract_limit(parsed)

    return {
        key: OptimizedExtraction(
            cache_table=key,
            columns=[],
            predicates=list(predicates_per_table.get(key, [])),
            limit=limit_value,
        )
        for key in source_table_map
    }


def _clean_name(name: str) -> str:
    return name.strip('"').strip("'").strip("`")


def _match_source(name: str, sources) -> str | None:
    """The key of `sources` that a table name stands for: the cleaned name wins over the raw one."""
    cleaned = _clean_name(name)
    if cleaned in sources:
        return cleaned
    if name in sources:
        return name
    return None


def _tables_and_ctes(parsed: exp.Expression) -> tuple[list[exp.Table], list[str]]:
    """Every table reference of the statement in breadth-first order, and the names of its CTEs,
    gathered in one walk (the order of sqlglot's own breadth-first search)."""
    tables: list[exp.Table] = []
    cte_names: list[str] = []
    queue = deque([parsed])
    while queue:
        node = queue.popleft()
        if isinstance(node, exp.Table):
            tables.append(node)
        elif isinstance(node, exp.CTE):
            cte_names.append(node.alias)
        for value in node.args.values():
            if type(value) is list:
                queue.extend(item for item in value if isinstance(item, exp.Expr) and type(item) not in _TABLELESS)
            elif isinstance(value, exp.Expr) and type(value) not in _TABLELESS:
                queue.append(value)
    return tables, cte_names


def _alias_map_of(tables: list[exp.Table], source_table_map) -> dict[str, str]:
    alias_to_cache: dict[str, str] = {}
    for table in tables:
        name = table.name
        matched = _match_source(name, source_table_map)
        if matched is not None:
            alias_to_cache[table.alias or name] = matched
    return alias_to_cache


def _build_alias_map(parsed: exp.Expression, source_table_map: dict[str, str]) -> dict[str, str]:
    return _alias_map_of(_tables_and_ctes(parsed)[0], source_table_map)


@dataclass
class _Scope:
    """The source tables that the statement's own FROM and JOINs read, as far as a filter on
    them in the statement's own WHERE can move into their extraction."""

    by_qualifier: dict[str, str] = field(default_factory=dict)
    # The cache table of the only FROM item, when the statement reads nothing else at its level.
    sole: str | None = None
    select_aliases: frozenset[str] = frozenset()


def _top_level_scope(parsed: exp.Select, sources: set[str], tables: list[exp.Table], cte_names: list[str]) -> _Scope:
    from_clause = parsed.args.get("from_")
    if from_clause is None or any(parsed.args.get(name) for name in _WHERE_BLOCKING_CLAUSES):
        return _Scope()

    # A source may only be filtered when the statement reads its rows in exactly one place
    # (DuckDB matches names regardless of letter case).
    lowered = {source.lower(): source for source in sources}
    references: dict[str, int] = {}
    for table in tables:
        name = table.name
        hit = lowered.get(_clean_name(name).lower()) or lowered.get(name.lower())
        if hit is not None:
            references[hit] = references.get(hit, 0) + 1
    shadowed = {lowered[name.lower()] for name in cte_names if name.lower() in lowered}

    joins = parsed.args.get("joins") or []
    items = [from_clause.this] + [join.this for join in joins]
    excluded = _nullable_or_unknown(joins)
    if excluded is None:
        return _Scope()

    keys: dict[str, int] = {}
    candidates: list[tuple[str, str]] = []
    for index, item in enumerate(items):
        key = item.alias_or_name
        keys[key] = keys.get(key, 0) + 1
        if index in excluded or not isinstance(item, exp.Table):
            continue
        if any(item.args.get(name) for name in _TABLE_BLOCKING_ARGS):
            continue
        cache = _match_source(item.name, sources)
        if cache is None or references.get(cache) != 1 or cache in shadowed:
            continue
        candidates.append((key, cache))

    scope = _Scope()
    for key, cache in candidates:
        if key and keys[key] == 1:
            scope.by_qualifier[key] = cache
    if len(items) == 1 and scope.by_qualifier:
        scope.sole = next(iter(scope.by_qualifier.values()))
        scope.select_aliases = frozenset(
            projection.alias.lower() for projection in parsed.expressions if isinstance(projection, exp.Alias)
        )
    return scope


def _nullable_or_unknown(joins: list[exp.Join]) -> set[int] | None:
    """Positions of FROM items whose rows a filter must not thin out before the join: the
    nullable sides of outer joins, the filtering side of SEMI and ANTI joins, the matched side
    of an ASOF join. None when a join of a kind not listed here makes every item unsafe."""
    excluded: set[int] = set()
    for position, join in enumerate(joins, start=1):
        method = (join.args.get("method") or "").upper()
        side = (join.side or "").upper()
        kind = (join.kind or "").upper()
        if method not in ("", _NATURAL, _ASOF):
            return None
        if method == _ASOF or kind in _FILTERING_KINDS:
            excluded.add(position)
        elif kind not in _INNER_KINDS:
            return None
        if side in ("LEFT", "FULL"):
            excluded.add(position)
        if side in ("RIGHT", "FULL"):
            excluded.update(range(position))
        elif side not in ("", "LEFT"):
            return None
    return excluded


def _condition_source(condition: exp.Expression, scope: _Scope) -> str | None:
    """The one cache table whose columns alone a condition reads, or None."""
    columns = []
    for node in condition.walk():
        if isinstance(node, _UNPUSHABLE_IN_CONDITION):
            return None
        if isinstance(node, exp.Column):
            columns.append(node)
    target = None
    for column in columns:
        if column.args.get("db") or column.args.get("catalog"):
            return None
        qualifier = column.table
        if qualifier:
            cache = scope.by_qualifier.get(qualifier)
        elif column.name.lower() in scope.select_aliases:
            return None
        else:
            cache = scope.sole
        if cache is None or (target is not None and cache != target):
            return None
        target = cache
    return target


def _pushdown(parsed: exp.Select, scope: _Scope) -> tuple[dict[str, list[str]], bool]:
    """The pushable conditions, and whether every condition of the statement's WHERE was pushed
    (true without a WHERE)."""
    where = parsed.args.get("where")
    if where is None:
        return {}, True
    pushed: dict[str, list[str]] = {}
    all_pushed = True
    for condition in _split_and(where.this):
        cache = None
        if scope.by_qualifier and isinstance(condition, _SAFE_PREDICATE_TYPES):
            cache = _condition_source(condition, scope)
        if cache is not None and _is_safe_predicate(condition):
            pushed.setdefault(cache, []).append(_strip_table_alias(condition))
        else:
            all_pushed = False
    return pushed, all_pushed


def _extract_predicates(parsed: exp.Select, alias_to_cache: dict[str, str]) -> dict[str, list[str]]:
    tables, cte_names = _tables_and_ctes(parsed)
    scope = _top_level_scope(parsed, set(alias_to_cache.values()), tables, cte_names)
    return _pushdown(parsed, scope)[0]


def _split_and(expr: exp.Expression) -> list[exp.Expression]:
    parts: list[exp.Expression] = []
    pending = [expr]
    while pending:
        node = pending.pop()
        if isinstance(node, exp.And):
            pending.append(node.right)
            pending.append(node.left)
        else:
            parts.append(node)
    return parts


def _is_safe_predicate(condition: exp.Expression) -> bool:
    if condition.find(exp.Func) is not None:
        return False
    return isinstance(condition, _SAFE_PREDICATE_TYPES)


def _strip_table_alias(condition: exp.Expression) -> str:
    copy = condition.copy()
    for column in copy.find_all(exp.Column):
        if column.args.get("table"):
            column.set("table", None)
    return _DUCKDB.generate(copy, copy=False)


def _limit_is_pushable(parsed: exp.Select, scope: _Scope) -> bool:
    """True when the statement's own LIMIT counts rows of its one source table one for one."""
    limit = parsed.args.get("limit")
    if not isinstance(limit, exp.Limit) or scope.sole is None:
        return False
    if limit.args.get("offset") or limit.args.get("expressions"):
        return False
    options = limit.args.get("limit_options")
    if options is not None and (options.args.get("percent") or options.args.get("with_ties")):
        return False
    if any(parsed.args.get(name) for name in _LIMIT_BLOCKING_CLAUSES):
        return False
    return all(projection.find(*_LIMIT_BLOCKERS) is None for projection in parsed.expressions)


def _extract_limit(parsed: exp.Expression) -> int | None:
    limit = parsed.find(exp.Limit)
    if limit is None or limit.expression is None:
        return None
    try:
        return int(limit.expression.this)
    except (ValueError, AttributeError, TypeError):
        return None


# ---------------------------------------------------------------------------------------------
# How a pushed condition fares on one engine


class _Operand(enum.Enum):
    COLUMN = "column"
    NUMBER = "number"
    TEXT = "text"
    NUMERIC_TEXT = "numeric text"  # a text literal that a cast reads as a number
    TEMPORAL = "temporal"
    CONSTANT = "constant"  # NULL or a boolean
    OTHER = "other"


_COMPARISONS = (exp.EQ, exp.NEQ, exp.GT, exp.GTE, exp.LT, exp.LTE)
_MIRRORED = {exp.GT: exp.LT, exp.GTE: exp.LTE, exp.LT: exp.GT, exp.LTE: exp.GTE, exp.EQ: exp.EQ, exp.NEQ: exp.NEQ}


def _operand(node: exp.Expression, rule: PushdownRule) -> _Operand:
    if isinstance(node, exp.Column):
        return _Operand.COLUMN
    if isinstance(node, (exp.Null, exp.Boolean)):
        return _Operand.CONSTANT
    if node.is_number:
        return _Operand.NUMBER
    if isinstance(node, exp.Literal) and node.is_string:
        text = node.this
        if ("\\" in text and not rule.backslash_text) or (text == "" and not rule.empty_text):
            return _Operand.OTHER
        if _moment(text) is not None:
            return _Operand.TEMPORAL
        return _Operand.NUMERIC_TEXT if _reads_as_number(text) else _Operand.TEXT
    return _Operand.OTHER


def _reads_as_number(text: str) -> bool:
    """True when a cast to a number may accept the text (DuckDB takes blanks around it,
    underscores between digits, hexadecimal and binary forms, nan and infinity)."""
    plain = text.strip().replace("_", "").lower()
    try:
        float(plain)
        return True
    except ValueError:
        pass
    try:
        int(plain, 0)
        return True
    except ValueError:
        return False


def _moment(text: str) -> datetime | None:
    """The date or timestamp that a literal spells in ISO form ('YYYY-MM-DD', then a time)."""
    if len(text) < 10 or text[4] != "-" or text[7] != "-" or not text[:4].isdigit():
        return None
    try:
        return datetime.fromisoformat(text).replace(tzinfo=None)
    except ValueError:
        return None


def _widened(moments: list[datetime]) -> tuple[exp.Literal, exp.Literal] | None:
    """Date literals that bound the moments with room to spare on both sides."""
    try:
        low = (min(moments) - TEMPORAL_MARGIN).date()
        high = (max(moments) + TEMPORAL_MARGIN).date() + timedelta(days=1)
    except OverflowError:
        return None
    if low < date(1, 1, 1) or high > date(9999, 12, 31):
        return None
    return exp.Literal.string(low.isoformat()), exp.Literal.string(high.isoformat())


def _temporal(column: exp.Expression, kind: type, literals: list[exp.Literal], rule: PushdownRule,
              condition: exp.Expression) -> tuple[Fit, exp.Expression]:
    """A column compared with date or timestamp literals, `kind` read with the column on the left."""
    if rule.temporal is not Fit.SUPERSET:
        return rule.temporal, condition
    bounds = _widened([_moment(literal.this) for literal in literals])
    if bounds is None or kind is exp.NEQ:
        return Fit.UNSOUND, condition
    low, high = bounds
    if kind in (exp.GT, exp.GTE):
        return Fit.SUPERSET, exp.GTE(this=column.copy(), expression=low)
    if kind in (exp.LT, exp.LTE):
        return Fit.SUPERSET, exp.LTE(this=column.copy(), expression=high)
    return Fit.SUPERSET, exp.Between(this=column.copy(), low=low, high=high)


def _fit(condition: exp.Expression, rule: PushdownRule) -> tuple[Fit, exp.Expression]:
    """How a condition fares on an engine of `rule`, and the form in which it goes there (the
    condition itself when it goes as written)."""
    if isinstance(condition, exp.Paren):
        fit, inner = _fit(condition.this, rule)
        return fit, condition if inner is condition.this else exp.Paren(this=inner)
    if isinstance(condition, (exp.And, exp.Or)):
        left_fit, left = _fit(condition.left, rule)
        right_fit, right = _fit(condition.right, rule)
        if left is condition.left and right is condition.right:
            return max(left_fit, right_fit), condition
        return max(left_fit, right_fit), type(condition)(this=left, expression=right)
    if isinstance(condition, exp.Not):
        # NOT over a superset loses rows.
        fit, _ = _fit(condition.this, rule)
        return (Fit.EXACT, condition) if fit is Fit.EXACT else (Fit.UNSOUND, condition)
    if isinstance(condition, (exp.Column, exp.Boolean)):
        return Fit.EXACT, condition
    if isinstance(condition, exp.Is):
        plain = _operand(condition.this, rule) in (_Operand.COLUMN, _Operand.NUMBER, _Operand.CONSTANT)
        return (Fit.EXACT if plain and isinstance(condition.expression, (exp.Null, exp.Boolean)) else Fit.UNSOUND,
                condition)
    if isinstance(condition, _COMPARISONS):
        return _fit_comparison(condition, rule)
    if isinstance(condition, exp.In):
        return _fit_in(condition, rule)
    if isinstance(condition, exp.Between):
        return _fit_between(condition, rule)
    if type(condition) is exp.Like:
        column, pattern = _operand(condition.this, rule), _operand(condition.expression, rule)
        if column is _Operand.COLUMN and pattern in (_Operand.TEXT, _Operand.TEMPORAL):
            return rule.text_like, condition
        if column is _Operand.COLUMN and pattern is _Operand.NUMERIC_TEXT:
            return max(rule.text_like, rule.mixed), condition
        return Fit.UNSOUND, condition
    return Fit.UNSOUND, condition


def _fit_comparison(condition: exp.Expression, rule: PushdownRule) -> tuple[Fit, exp.Expression]:
    left, right = condition.this, condition.expression
    kinds = (_operand(left, rule), _operand(right, rule))
    if _Operand.OTHER in kinds:
        return Fit.UNSOUND, condition
    if _Operand.CONSTANT in kinds or set(kinds) == {_Operand.NUMBER}:
        return Fit.EXACT, condition
    if set(kinds) == {_Operand.COLUMN, _Operand.NUMBER}:
        return (rule.mixed if isinstance(condition, (exp.EQ, exp.NEQ)) else Fit.EXACT), condition
    if _Operand.NUMERIC_TEXT in kinds and _Operand.COLUMN in kinds:
        text_fit = rule.text_equality if isinstance(condition, exp.EQ) else rule.text_order
        return max(text_fit, rule.mixed), condition
    if _Operand.TEMPORAL in kinds and _Operand.COLUMN in kinds:
        if kinds[0] is _Operand.COLUMN:
            return _temporal(left, type(condition), [right], rule, condition)
        return _temporal(right, _MIRRORED[type(condition)], [left], rule, condition)
    # Text against a column, or two columns of unknown type.
    return (rule.text_equality if isinstance(condition, exp.EQ) else rule.text_order), condition


def _fit_in(condition: exp.In, rule: PushdownRule) -> tuple[Fit, exp.Expression]:
    if condition.args.get("query"):
        return Fit.UNSOUND, condition
    return _fit_listed(condition, condition.expressions, exp.EQ, rule.text_equality, rule, rule.mixed)


def _fit_between(condition: exp.Between, rule: PushdownRule) -> tuple[Fit, exp.Expression]:
    if condition.args.get("symmetric"):
        return Fit.UNSOUND, condition
    bounds = [condition.args.get("low"), condition.args.get("high")]
    return _fit_listed(condition, bounds, exp.Between, rule.text_order, rule, Fit.EXACT)


def _fit_listed(condition: exp.Expression, values: list, kind: type, text_fit: Fit,
                rule: PushdownRule, number_fit: Fit) -> tuple[Fit, exp.Expression]:
    """A column against the literals of an IN list or the bounds of a BETWEEN; `number_fit` is
    how the engine fares with numbers there."""
    if _operand(condition.this, rule) is not _Operand.COLUMN or not values or None in values:
        return Fit.UNSOUND, condition
    kinds = [_operand(value, rule) for value in values]
    if _Operand.OTHER in kinds or _Operand.COLUMN in kinds:
        return Fit.UNSOUND, condition
    if set(kinds) <= {_Operand.NUMBER, _Operand.CONSTANT}:
        return (number_fit if _Operand.NUMBER in kinds else Fit.EXACT), condition
    if set(kinds) <= {_Operand.TEMPORAL, _Operand.CONSTANT}:
        moments = [value for value, value_kind in zip(values, kinds) if value_kind is _Operand.TEMPORAL]
        return _temporal(condition.this, kind, moments, rule, condition)
    if _Operand.NUMERIC_TEXT in kinds or _Operand.NUMBER in kinds:
        return max(text_fit, rule.mixed), condition
    return text_fit, condition
