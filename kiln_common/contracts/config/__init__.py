"""Stands in for kiln_common's configuration contracts, kept to what the system uses."""
