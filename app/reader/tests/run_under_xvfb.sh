#!/bin/sh
# Runs a program in a virtual X server; exit 77 (skipped) when there is none.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run not found: the screen check is skipped"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
