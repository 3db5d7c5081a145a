#!/usr/bin/env bash
# What fetching statistics costs the name service: kestrel's statistics
# channel against the peers' control tools, on 10,000 zones under a
# fixed-rate load (see stats.py).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v dnsperf >/dev/null || { echo "stats: dnsperf is not installed"; exit 0; }
exec /usr/bin/python3 "$here/stats.py" "${1:-build/release}"
