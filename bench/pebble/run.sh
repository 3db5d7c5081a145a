#!/usr/bin/env bash
# Addresses-by-name lookups through the lightweight resolver service
# against the same A and AAAA questions over DNS, asked of the same daemon
# and of Unbound (same zone, rate limiting off), side by side in one run.
# $1: a release build directory.  Environment: PEBBLE_SECONDS (10),
# PEBBLE_NAMES (10000), PEBBLE_PROCS (load processes, 4), PEBBLE_WINDOW
# (requests outstanding per process, 32).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/compare.py" "$build"
