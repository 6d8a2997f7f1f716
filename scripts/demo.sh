#!/usr/bin/env bash
# The main job: load the example's seed CSV through Sling into an embedded DuckDB file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python scripts/demo.py "$@"
