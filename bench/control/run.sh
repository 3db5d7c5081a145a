#!/usr/bin/env bash
# The control-channel benchmarks: status and addzone/delzone round trips,
# then reload with 10,000 zones, each against the peers in one run.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
/usr/bin/python3 control.py "$build" 30
/usr/bin/python3 reload.py "$build" 10000 2000
