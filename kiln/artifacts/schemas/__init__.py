"""Stands in for kiln's artifact schemas, kept to what wend uses."""
