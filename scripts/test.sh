#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite.
# Usage: scripts/test.sh [build-dir]   (VORLEK_SANITIZE=ON for the ASan/UBSan build,
# VORLEK_SANITIZE=thread for the ThreadSanitizer build)
# Compiles through ccache when it is installed. The long randomized and
# differential tests run a smaller default size; VORLEK_SLOW_TESTS=1 runs
# them at full size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
sanitize=${VORLEK_SANITIZE:-OFF}
case "$sanitize" in
  ON) build_name=sanitize ;;
  thread) build_name=thread ;;
  *) build_name=default ;;
esac
build=${1:-$root/build/$build_name}
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the source root in the cache keys, so that another
  # clone of the same sources hits the objects an earlier one left.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DVORLEK_SANITIZE="$sanitize" "${launcher[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
