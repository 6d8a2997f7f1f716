"""Stand-in for the kiln framework, kept to what wend uses."""
