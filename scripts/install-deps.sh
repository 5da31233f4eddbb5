#!/usr/bin/env bash
# Brings a fresh Debian machine to a state where Pixmoor builds and every test runs.
# Idempotent: installs only what is missing and says nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config python3
  libasio-dev nlohmann-json3-dev libssl-dev libsqlite3-dev libpugixml-dev zlib1g-dev
  libbrotli-dev libhowardhinnant-date-dev libfmt-dev libcurl4-openssl-dev minisign
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxdamage-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  chromium xvfb xauth fonts-noto-cjk
  libimage-exiftool-perl imagemagick libheif-examples ffmpeg
  iso-codes
  rsync
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

command -v node >/dev/null || { echo "node is required (Node.js 20 or later)" >&2; exit 1; }

# npm ci only when the lock file is newer than what is installed. The geo pack
# builder's data packages are large and only needed to rebuild the pack by hand.
for dir in ui tests/e2e; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done
