"""Stand-in for kiln_semantic_interfaces, kept to what wend uses."""
