"""Stand-in for kiln's version-1 resource records package; record modules are imported by name."""
