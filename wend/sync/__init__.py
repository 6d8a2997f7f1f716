"""Profiles and environment: profiles file, Sling executable, DuckDB extensions."""
