#!/usr/bin/env bash
# The UDP echo benchmark: kel sockets and tasks against a plain
# recvmmsg/sendmmsg loop at 1, 4 and 8 workers, loopback only.
set -euo pipefail
build=${1:-build/release}
exec "$build/bin/bench_echo" --seconds 2 --rounds 3 --workers 1,4,8
