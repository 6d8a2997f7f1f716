"""Stand-in for the kiln framework's artifacts package, kept to what wend uses."""
