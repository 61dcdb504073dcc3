#!/usr/bin/env bash
# Sets up a fresh machine, builds the reader program with its sample book
# (Data/ beside the program) and starts it.
# Usage: scripts/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${1:-$root/build/default}
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j "$(nproc)" --target vorlek_reader
program="$build/app/reader/vorlek_reader"
if [ ! -x "$program" ]; then
  echo "The reader was not built: Qt 6 (qt6-base-dev, qt6-webengine-dev) is missing." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display to show the reader on (DISPLAY is not set)." >&2
  echo "On a machine without one: xvfb-run -a $program" >&2
  exit 1
fi
# The web view's sandbox cannot run as root.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "$program"
