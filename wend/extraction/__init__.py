"""Extraction: Sling URLs, Sling movements, watermark literals."""
