"""Stands in for kiln's tasks, kept to what wend uses."""
