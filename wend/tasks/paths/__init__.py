"""The paths a model is built on: pushdown, Sling direct and the crucible, with incremental
builds beside them; `runner` dispatches one model to its path."""
