"""Stands in for kiln_common's contracts package, kept to what the system uses."""
