"""Stand-in for kiln's contracts package, kept to what wend uses."""
