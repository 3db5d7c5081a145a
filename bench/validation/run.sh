#!/usr/bin/env bash
# Validating recursive service against Unbound and knot-resolver over the
# validation tests' signed hierarchy in a network namespace (needs root):
# cache misses over unique signed names, cache hits, CPU per validated
# answer.  $1: a release build directory; further arguments: thread counts.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/compare.py" "$build" "${@:2}"
