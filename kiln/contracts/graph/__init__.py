"""Stand-in for kiln's graph contracts, kept to what wend uses."""
