"""Stands in for kiln's artifact resources package, kept to what the system uses."""
