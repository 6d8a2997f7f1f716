#!/usr/bin/env bash
# Runs the whole test suite against the local PostgreSQL and MariaDB servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/services.sh
exec .venv/bin/python -m pytest "$@"
