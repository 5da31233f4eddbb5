#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and integration
# tests, the unit tests again under ASan+UBSan, short fuzz runs, and the
# browser tests against the real program (run by ctest with the unit tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
