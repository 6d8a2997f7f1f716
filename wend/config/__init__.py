"""Project configuration: source connections, model resolution, default-target ledger."""
