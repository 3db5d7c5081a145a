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
# Each program three times, in turn, on a shared machine: the best time
# of each counts.  "kestrel" is the load into the database alone;
# kestrel-checkzone loads and checks, as the peers do.
runs=${DB_BENCH_RUNS:-3}
for _ in $(seq "$runs"); do
  "$bench" load "$zone" | tee -a "$out"
  "$bench" run kestrel-checkzone "$build/bin/kestrel-checkzone" bench. "$zone" | tee -a "$out"
  if command -v kzonecheck >/dev/null; then
    "$bench" run kzonecheck kzonecheck -o bench. "$zone" | tee -a "$out"
  fi
  if command -v nsd-checkzone >/dev/null; then
    "$bench" run nsd-checkzone nsd-checkzone bench. "$zone" | tee -a "$out"
  fi
done
awk '/^RESULT/ { if (!($2 in t) || $3 < t[$2]) t[$2] = $3; if ($4 > m[$2]) m[$2] = $4 }
     END {
       for (p in t) printf "best %-18s %.3f s, max RSS %d KiB\n", p, t[p], m[p]
       for (p in t) if (p != "kestrel" && p != "kestrel-checkzone")
         for (o in t) if (o == "kestrel" || o == "kestrel-checkzone")
           printf "%-17s vs %-14s %.2fx as fast, memory %.2fx of theirs\n",
                  o, p, t[p] / t[o], m[o] / m[p]
     }' "$out"
threads=$(( $(nproc) > 8 ? 8 : $(nproc) ))
"$bench" find "$zone" "$threads"
