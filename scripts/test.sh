#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite.
# Usage: scripts/test.sh [build-dir]   (VORLEK_SANITIZE=ON for the ASan/UBSan build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
sanitize=${VORLEK_SANITIZE:-OFF}
build=${1:-$root/build/$([ "$sanitize" = ON ] && echo sanitize || echo default)}
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DVORLEK_SANITIZE="$sanitize"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
