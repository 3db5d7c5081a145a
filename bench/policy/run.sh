#!/usr/bin/env bash
# Response policy and DNS64 against Unbound over the recursion tests'
# local hierarchy in a network namespace (needs root): answers per second
# for names a 1M-trigger QNAME policy zone rewrites, the policy zone's load
# time and memory, and DNS64-synthesized answers per second.
# $1: a release build directory; $2: worker threads (default 4).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/compare.py" "$build" "${@:2}"
