"""Multi-engine federation for kiln projects."""
