#!/usr/bin/env bash
# Makes the reader's sample book (its tables in code page 1256 under the
# Persian locale, and back.jpg) in a data directory.
# Usage: scripts/make_book.sh [data-dir] [build-dir]
#   data-dir defaults to the Data/ folder beside the built reader program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/default}
data=${1:-$build/app/reader/Data}
if [ ! -x "$build/app/book/vorlek_make_book" ]; then
  cmake -S "$root" -B "$build" -G Ninja
  cmake --build "$build" --target vorlek_make_book
fi
"$build/app/book/vorlek_make_book" "$root/app/book/sample_book.txt" "$data"
