#!/usr/bin/env bash
# Runs one fuzz target a fixed number of times from its seeds, as a test:
# the seeds file holds one input a line in printf escapes (\xHH, \n, \t;
# lines starting with # are comments). Inputs the run finds go to a scratch
# folder under the work folder, never to the source tree.
# Usage: run_fuzz_target.sh <target binary> <seeds file> <work folder> <runs>
set -euo pipefail
target=$1 seeds=$2 work=$3 runs=$4
rm -rf "$work"
mkdir -p "$work/seeds" "$work/found"
if [[ -f "$seeds" ]]; then
  n=0
  while IFS= read -r line || [[ -n "$line" ]]; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    n=$((n + 1))
    printf '%b' "$line" >"$work/seeds/seed$n"
  done <"$seeds"
fi
# A fixed seed keeps a run repeatable; the report of a finding names the input
# file libFuzzer writes into the work folder.
exec "$target" -runs="$runs" -seed=1 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/found" "$work/seeds"
