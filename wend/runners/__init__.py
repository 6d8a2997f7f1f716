"""Node runners."""
