#!/usr/bin/env bash
# Creates .venv with the pinned packages, and the Debian programs the toolchain uses.
# The packages are installed only when .venv is new or pyproject.toml changed since the last
# install (a stamp inside .venv records it), so a set-up machine needs no package index. A .venv
# whose python does not run, or that has no pip (a first run that failed half-way), is made again.
set -euo pipefail
cd "$(dirname "$0")/.."

STAMP=.venv/wend-installed.stamp

if ! command -v sqlite3 >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq sqlite3 >/dev/null
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq sqlite3 >/dev/null
  fi
fi

if [ -e .venv ] && ! .venv/bin/python -c 'import importlib.util, sys; sys.exit(not importlib.util.find_spec("pip"))' \
  >/dev/null 2>&1; then
  echo "setup.sh: .venv has no working python or pip; making it again" >&2
  rm -rf .venv
fi
if [ ! -x .venv/bin/python ]; then
  python3.11 -m venv .venv 2>/dev/null || python3 -m venv .venv
fi

# What the install depends on: the pinned packages, and where this checkout lives (editable).
wanted="$(sha256sum pyproject.toml | cut -d' ' -f1) $(pwd -P)"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$wanted" ]; then
  exit 0
fi
rm -f "$STAMP"
# pip's notes about absent local mirrors are noise here; real errors still show.
if ! .venv/bin/python -m pip install -q --disable-pip-version-check -e '.[test]' \
  2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2); then
  echo "setup.sh: installing the packages pinned in pyproject.toml failed (above); the first set-up," \
    "and each after pyproject.toml changes, needs the package index" >&2
  exit 1
fi
echo "$wanted" >"$STAMP"
