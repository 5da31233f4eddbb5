#!/usr/bin/env bash
# Pictures of every UI screen in the real window under Xvfb, at the default and
# the minimum window size, in Chinese and English, light and dark; and, drawn in
# Chromium against the real program, the screens the window cannot be brought to
# (an update found on the release feed):
#   bash scripts/screenshots.sh [OUTPUT_FOLDER]   (default build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build/screenshots}"
cmake --preset default >/dev/null
cmake --build --preset default -j6 --target gtk_screenshots pixmoor >/dev/null
rm -rf "$out"
build/default/tests/gtk/gtk_screenshots "$out"
PIXMOOR_BIN="$PWD/build/default/src/app/pixmoor" node tests/e2e/screenshots.js "$out"
