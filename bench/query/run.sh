#!/usr/bin/env bash
# Query answering alone, on one thread: questions of a mix answered from a
# generated zone and rendered into a buffer nobody sends (no sockets).
# Reports answers per second and heap allocations per answer in the steady
# state, then answers per second on 4 and 8 threads.
# callgrind.sh beside this gives instructions per answer for each kind.
# $1: a release build directory.
set -euo pipefail
build=${1:-build/release}
names=${QUERY_BENCH_NAMES:-100000}
secs=${QUERY_BENCH_SECONDS:-5}
"$build/bin/bench_query" "$names" "$secs"
for t in 4 8; do "$build/bin/bench_query" "$names" "$secs" "$t"; done
