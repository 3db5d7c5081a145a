#!/usr/bin/env bash
# Runs every benchmark and prints its figures.  $1 is a release build
# directory (make bench passes build/release).  A folder of bench/ with a
# run.sh is run through it (given the build directory); otherwise its
# program bin/bench_<folder> is run with no arguments.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for dir in "$here"/*/; do
  name=$(basename "$dir")
  if [ -f "$dir/run.sh" ]; then
    echo "== $name"
    bash "$dir/run.sh" "$build" || { echo "$name: failed"; status=1; }
  elif [ -x "$build/bin/bench_$name" ]; then
    echo "== $name"
    "$build/bin/bench_$name" || { echo "$name: failed"; status=1; }
  fi
done
exit $status
