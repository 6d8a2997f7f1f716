"""Federation engine: extraction optimizer, persistent cache, temporary compute database."""
