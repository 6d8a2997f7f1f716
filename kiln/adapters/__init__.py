"""Stands in for kiln's database adapters, kept to what wend uses: DuckDB, PostgreSQL, MySQL/MariaDB, SQLite."""

from kiln.adapters.connections import SUPPORTED_TYPES, check_source_file, connect, connect_source
from kiln.adapters.sql import AdapterResponse, SQLAdapter, get_adapter

__all__ = [
    "SUPPORTED_TYPES", "AdapterResponse", "SQLAdapter", "check_source_file", "connect", "connect_source", "get_adapter",
]
