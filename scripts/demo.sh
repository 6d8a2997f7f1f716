#!/usr/bin/env bash
# The main job (scripts/demo.py): seed the example shop project's source files (a DuckDB crm
# file, a SQLite legacy file), build every model on its own path into the DuckDB warehouse,
# show the results, then add one event in crm and build again: the incremental model
# extracts that row and the one at its watermark again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python scripts/demo.py "$@"
