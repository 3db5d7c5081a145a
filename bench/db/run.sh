#!/usr/bin/env bash
# Loads a generated zone of about a million records into the zone
# database and into the peers' checkers, side by side; then lookups.
# $1: a release build directory.
set -euo pipefail
build=${1:-build/release}
bench=$build/bin/bench_db
records=${DB_BENCH_RECORDS:-1000000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
zone=$tmp/bench.zone
"$bench" gen "$zone" "$records"
out=$tmp/results
"$bench" load "$zone" | tee -a "$out"
if command -v kzonecheck >/dev/null; then
  "$bench" run kzonecheck kzonecheck -o bench. "$zone" | tee -a "$out"
fi
if command -v nsd-checkzone >/dev/null; then
  "$bench" run nsd-checkzone nsd-checkzone bench. "$zone" | tee -a "$out"
fi
awk '/^RESULT/ { t[$2] = $3; m[$2] = $4 }
     END {
       for (p in t) if (p != "kestrel")
         printf "vs %-14s load time %.2fx faster, memory %.2fx of theirs\n",
                p, t[p] / t["kestrel"], m["kestrel"] / m[p]
     }' "$out"
threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
"$bench" find "$zone" "$threads"
