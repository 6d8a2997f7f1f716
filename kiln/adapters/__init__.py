"""Stands in for kiln's database adapters, kept to what wend uses: DuckDB, PostgreSQL, MySQL/MariaDB, SQLite."""

from kiln.adapters.connections import SUPPORTED_TYPES, connect
from kiln.adapters.sql import AdapterResponse, SQLAdapter, get_adapter

__all__ = ["SUPPORTED_TYPES", "AdapterResponse", "SQLAdapter", "connect", "get_adapter"]
