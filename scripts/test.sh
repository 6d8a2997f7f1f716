#!/usr/bin/env bash
# Runs the whole test suite against the local PostgreSQL and MariaDB servers: first the tests that
# share nothing, side by side on every core (PYTEST_XDIST_AUTO_NUM_WORKERS=N sets how many), then
# the `serial` ones, which stop or pause servers of their own or measure time, one at a time.
# Arguments go to both pytest runs. Exits non-zero when any test failed; the last line adds both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/services.sh

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

run() {
  local name=$1 status=0
  shift
  .venv/bin/python -m pytest "$@" --junitxml="$reports/$name.xml" || status=$?
  echo "$status" >"$reports/$name.status"
}

# loadgroup: the tests of one xdist_group share a costly set-up, on one worker.
run parallel -n auto --dist loadgroup -m "not serial" "$@"
parallel=$(cat "$reports/parallel.status")
case $parallel in
  0 | 1 | 5) ;;
  *) exit "$parallel" ;; # interrupted, or pytest could not run
esac
run serial -m serial "$@" -n 0 # one at a time, whatever -n the arguments give
serial=$(cat "$reports/serial.status")

.venv/bin/python - "$reports" <<'EOF'
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

passed = failed = skipped = 0
for report in sorted(Path(sys.argv[1]).glob("*.xml")):
    for suite in ET.parse(report).getroot().iter("testsuite"):
        tests, skips = int(suite.get("tests", 0)), int(suite.get("skipped", 0))
        bad = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        passed, failed, skipped = passed + tests - bad - skips, failed + bad, skipped + skips
print(f"suite: {passed} passed, {failed} failed, {skipped} skipped")
EOF

# 5: no test selected in that run; fine while the other ran some.
if [ "$parallel" = 5 ] && [ "$serial" = 5 ]; then exit 5; fi
for status in "$parallel" "$serial"; do
  case $status in 0 | 5) ;; *) exit "$status" ;; esac
done
