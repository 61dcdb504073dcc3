#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in a build folder of their
# own and runs each a short fixed number of times from its seeds (ctest in
# that folder). The instrumented engine takes many minutes to build, so the
# ordinary test run only does this when VORLEK_FUZZ_TESTS=1 asks; without it,
# or without a clang that links -fsanitize=fuzzer, the check is skipped
# (exit 77, which ctest reports as skipped).
# Usage: scripts/fuzz_check.sh [build-dir]   (VORLEK_FUZZ_RUNS: runs per target, 2000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz}
skip=77
if [[ "${VORLEK_FUZZ_TESTS:-0}" != 1 ]]; then
  echo "fuzz targets not built: set VORLEK_FUZZ_TESTS=1 to build and run them"
  exit $skip
fi
cc=${VORLEK_FUZZ_CC:-} cxx=${VORLEK_FUZZ_CXX:-}
if [[ -z "$cxx" ]]; then
  for version in "" -14 -15 -16; do
    if command -v "clang++$version" >/dev/null 2>&1 && command -v "clang$version" >/dev/null 2>&1; then
      cc=clang$version cxx=clang++$version
      break
    fi
  done
fi
if [[ -z "$cxx" ]]; then
  echo "fuzz targets not built: no clang++ found"
  exit $skip
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1; then
  echo "fuzz targets not built: $cxx does not link -fsanitize=fuzzer (libFuzzer missing)"
  cat "$probe/log"
  exit $skip
fi
jobs=${VORLEK_FUZZ_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DVORLEK_FUZZ=ON -DVORLEK_BUILD_TESTS=OFF \
  -DVORLEK_BUILD_BENCH=OFF -DVORLEK_FUZZ_RUNS="${VORLEK_FUZZ_RUNS:-2000}" "${launcher[@]}"
cmake --build "$build" -j "$jobs" --target vorlek_fuzz_targets
cd "$build"
ctest --output-on-failure -j "$jobs" -L fuzz
