#!/usr/bin/env bash
# The query rate of a signed zone while background signing work runs on
# it, kestrel against knotd (see bench.py).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in knotd knotc keymgr kdig kzonecheck ldns-keygen dnsperf; do
  command -v "$tool" >/dev/null || { echo "bgsign: $tool is not installed"; exit 0; }
done
exec /usr/bin/python3 "$here/bench.py" "${1:-build/release}"
