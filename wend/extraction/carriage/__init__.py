"""What each source column travels as and lands as on each target, or why it is refused.

One module per source engine (postgres, mysql, sqlite, duckdb) holds that engine's rules: the
DuckDB type each of its column types arrives as, the text form Sling is handed a value in where
its own reading would change it, and how a value a target cannot store is found there.
target_types gives each DuckDB type's column type on each database target, target_limits what
a target cannot store; casts, columns and the checks apply them.
"""
