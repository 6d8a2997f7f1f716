"""Stands in for kiln's run-results schemas, kept to what wend uses."""
