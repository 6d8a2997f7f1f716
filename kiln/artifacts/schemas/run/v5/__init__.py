"""Stands in for version 5 of kiln's run-results schema, kept to what wend uses."""
