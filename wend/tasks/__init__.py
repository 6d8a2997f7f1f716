"""Command tasks: seed, build, retract."""
