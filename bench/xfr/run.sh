#!/usr/bin/env bash
# The transfer benchmark: kestrel, knotd and nsd side by side on the
# serving benchmark's zone of about a million records.  See xfr_bench.py.
# $1 is a release build directory.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
command -v kdig >/dev/null || { echo "xfr: kdig is not installed"; exit 0; }
[ -x "$build/bin/bench_xfr_drain" ] || { echo "xfr: $build/bin/bench_xfr_drain is not built"; exit 1; }
exec /usr/bin/python3 "$here/xfr_bench.py" "$build"
