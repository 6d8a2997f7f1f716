"""Stand-in for kiln_common, kept to what wend uses."""
