"""Stands in for kiln's database adapters, kept to what wend uses: the run's adapter on its target."""

from kiln.adapters.sql import AdapterResponse, Connections, SQLAdapter, get_adapter

__all__ = ["AdapterResponse", "Connections", "SQLAdapter", "get_adapter"]
