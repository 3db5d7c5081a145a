#!/usr/bin/env bash
# Instructions per query of a zone served from the SQLite module, counted
# by callgrind on one worker while dnsperf asks the external-database
# bench's mix once (the module's own work, SQLite's included, counts).
# $1: a release build directory; $2: a second one (say, the base build)
# counted the same way in the same run.  DLZ_QUERIES: queries (3000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
. "$here/../peers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$here/gen.py" "$work" 5000 "${DLZ_QUERIES:-3000}"
for build in "${1:-build/release}" ${2:+"$2"}; do
  build=$(cd "$build" && pwd)
  dir="$work/run-$(basename "$(dirname "$build")")-$RANDOM"
  mkdir -p "$dir"
  port=$(free_port)
  cat > "$dir/kestrel.conf" <<CONF
options { directory "$dir"; pid-file none; listen-on port $port { 127.0.0.1; };
  listen-on-v6 { none; }; recursion no; };
dlz "bench" { database "dlopen $build/modules/dlz_sqlite.so $work/records.db"; };
CONF
  read -r per answered codes < <("$here/../request/count.sh" "$build/bin/kestrel" "$dir" \
    "$dir/kestrel.conf" "$work/queries" "$port" "$dir/daemon.out" -g)
  echo "RESULT dlz query: $per instructions per query ($answered answered; $codes) $build"
done
