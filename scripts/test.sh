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

CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPIXMOOR_FUZZ=ON >/dev/null
fuzzers=$(ninja -C build/fuzz -t targets all | grep -oE '^fuzz_[a-z0-9_]+' | sort -u)
if [ -n "$fuzzers" ]; then
  cmake --build build/fuzz -j "$jobs" --target $fuzzers
  ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure
fi
