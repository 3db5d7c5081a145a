#!/usr/bin/env bash
# Recursive service against Unbound and knot-resolver over a local
# hierarchy in a network namespace (needs root): cache hits, cache misses,
# latency at a fixed rate and memory per cached name, at 4 and 8 workers.
# $1: a release build directory; further arguments: thread counts.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/compare.py" "$build" "${@:2}"
