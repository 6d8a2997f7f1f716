"""Extraction queries for a model computed in DuckDB: one per source table, with the WHERE
conditions and the row limit that can go to the source without changing the model's result,
written in the source's dialect."""

from __future__ import annotations

import functools
import logging
from collections import deque
from collections.abc import Mapping
from dataclasses import dataclass, field

import sqlglot
from sqlglot import exp
from sqlglot.dialects.dialect import Dialect

from wend.federation.proven import SourceColumn, fit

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

# Top nodes of a condition that may go to a source; `proven` decides which engine takes it.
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
# Further tops that `proven` weighs: OR and brackets, which go when the source keeps at least
# their rows, and a bare boolean column.
_COMPOUND_TYPES = (exp.Or, exp.Paren, exp.Column)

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


@functools.cache
def _duckdb() -> Dialect:
    """DuckDB's dialect, loaded with the first statement read."""
    return Dialect.get_or_raise("duckdb")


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

    def build_query(self, source_schema: str, source_table: str, source_dialect: str | None = "duckdb",
                    source_columns: Mapping[str, SourceColumn] | None = None) -> str:
        """The extraction query in the source's dialect: with the predicates proven on that engine
        for the columns its catalogue reports (`source_columns`), and the limit only when every
        predicate goes."""
        source_dialect = source_dialect or "duckdb"
        predicates, limit = self._fitted_to(source_dialect, source_columns or {})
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

    def _fitted_to(self, dialect: str, source_columns: Mapping[str, SourceColumn]) -> tuple[list[str], int | None]:
        """The predicates proven on the engine, each as written or as a superset of its rows, and the
        limit when all of them go exactly."""
        kept: list[str] = []
        exact = True
        for text in self.predicates:
            try:
                condition = sqlglot.parse_one(text, read=_duckdb())
            except Exception:
                logger.debug("Pushdown: %s stays in DuckDB (unreadable)", text)
                exact = False
                continue
            fitted = fit(condition, dialect, source_columns)
            if fitted is None:
                exact = False
                continue
            exact = exact and fitted.exact
            if fitted.condition == condition and not isinstance(condition, exp.Connector):
                kept.append(text)
            else:
                # An OR among the joined conditions keeps its own brackets.
                kept.append(_duckdb().generate(exp.paren(fitted.condition, copy=False)
                                             if isinstance(fitted.condition, exp.Connector) else fitted.condition))
        return kept, self.limit if exact else None


def optimize_extractions(compiled_sql: str, source_table_map: dict[str, str]) -> dict[str, OptimizedExtraction]:
    """One extraction per key of `source_table_map`; empty when nothing can be derived."""
    try:
        parsed = sqlglot.parse_one(compiled_sql, read=_duckdb())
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
        reason = _kept_back(condition, scope)
        if reason is None:
            pushed.setdefault(_condition_source(condition, scope), []).append(_strip_table_alias(condition))
        else:
            if logger.isEnabledFor(logging.DEBUG):
                logger.debug("Pushdown: %s stays in DuckDB (%s)", _duckdb().generate(condition), reason)
            all_pushed = False
    return pushed, all_pushed


def _kept_back(condition: exp.Expression, scope: _Scope) -> str | None:
    """Why a condition of the statement's WHERE cannot go to one source table; None when it can."""
    if not scope.by_qualifier:
        return "the statement reads no source table where a filter may move into its extraction"
    if not isinstance(condition, _SAFE_PREDICATE_TYPES + _COMPOUND_TYPES):
        return f"the shape {type(condition).__name__}"
    if _condition_source(condition, scope) is None:
        return "it does not read the columns of exactly one source table that may be filtered"
    if not _is_safe_predicate(condition):
        return "it calls a function"
    return None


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
    # sqlglot counts AND as a function; it is none here.
    if any(not isinstance(node, exp.Connector) for node in condition.find_all(exp.Func)):
        return False
    return isinstance(condition, _SAFE_PREDICATE_TYPES + _COMPOUND_TYPES)


def _strip_table_alias(condition: exp.Expression) -> str:
    copy = condition.copy()
    for column in copy.find_all(exp.Column):
        if column.args.get("table"):
            column.set("table", None)
    return _duckdb().generate(copy, copy=False)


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
