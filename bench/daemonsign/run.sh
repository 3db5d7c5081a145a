#!/usr/bin/env bash
# Signing in the daemon against knotd's automatic signing (see bench.py).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in knotd kdig knsupdate kzonecheck ldns-keygen; do
  command -v "$tool" >/dev/null || { echo "daemonsign: $tool is not installed"; exit 0; }
done
exec /usr/bin/python3 "$here/bench.py" "${1:-build/release}"
