#!/usr/bin/env bash
# Zone signing and verification against the signers and verifiers
# operators use (see bench.py).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in kzonesign ldns-signzone ldns-keygen ldns-verify-zone kzonecheck; do
  command -v "$tool" >/dev/null || { echo "sign: $tool is not installed"; exit 0; }
done
exec /usr/bin/python3 "$here/bench.py" "${1:-build/release}"
