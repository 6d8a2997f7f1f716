"""A model's SQL made fit to be embedded in other statements: what follows its last token (a
trailing line comment, a semicolon and the comments around it) is cut off, so that a wrapper such
as `SELECT ... FROM (<sql>) alias` is not swallowed by a comment or broken by a `;`."""

from __future__ import annotations

import logging

from sqlglot.dialects.dialect import Dialect
from sqlglot.tokens import TokenType

from wend.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT

logger = logging.getLogger(__name__)


def embeddable(sql: str, adapter_type: str) -> str:
    """`sql` up to the end of its last token that is not a semicolon.

    The text is read with the tokenizer of the engine that runs it, so quoted text, dollar-quoted
    bodies and the engine's own comment marks are told apart from the end. Text the tokenizer
    cannot read is kept whole, closed with a newline so that a wrapper's parenthesis starts a line
    of its own; the engine then says what is wrong with it.
    """
    dialect = ADAPTER_TO_SQLGLOT_DIALECT.get(adapter_type, "duckdb")
    try:
        tokens = Dialect.get_or_raise(dialect).tokenize(sql)
    except Exception as exc:
        logger.debug("Could not find the end of the model's SQL: %s", exc)
        return sql.strip() + "\n"
    while tokens and tokens[-1].token_type == TokenType.SEMICOLON:
        tokens.pop()
    if not tokens:
        return sql.strip() + "\n"
    return sql[: tokens[-1].end + 1].strip()


def statement_count(sql: str, adapter_type: str) -> int | None:
    """How many statements `sql` holds, read with the tokenizer of the engine that runs it:
    runs of tokens between semicolons. None when the tokenizer cannot read it."""
    dialect = ADAPTER_TO_SQLGLOT_DIALECT.get(adapter_type, "duckdb")
    try:
        tokens = Dialect.get_or_raise(dialect).tokenize(sql)
    except Exception as exc:
        logger.debug("Could not count the model's statements: %s", exc)
        return None
    count, open_statement = 0, False
    for token in tokens:
        if token.token_type == TokenType.SEMICOLON:
            open_statement = False
        elif not open_statement:
            count, open_statement = count + 1, True
    return count
