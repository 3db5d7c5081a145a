#!/usr/bin/env bash
# Key generation: plover against ldns-keygen and keymgr generate, RSA 2048
# (RSASHA256) and ECDSA P-256, one key per process as an operator makes
# them.  The three tools take turns, round after round, so that a busy
# moment of the machine hits them alike; each run makes KEYGEN_COUNT keys
# into a directory of its own, and the table gives milliseconds per key,
# the medians and the ratios plover/ldns-keygen and plover/keymgr.
#
# Environment: KEYGEN_COUNT (keys per run: 10), KEYGEN_ROUNDS (3),
# KEYGEN_KEEP (keep the temporary directory).
set -uo pipefail
build=${1:-build/release}
count=${KEYGEN_COUNT:-10}
rounds=${KEYGEN_ROUNDS:-3}
plover="$build/bin/plover"

[ -x "$plover" ] || { echo "keygen: plover is not built ($plover)"; exit 0; }
for c in ldns-keygen keymgr; do
  command -v "$c" >/dev/null || { echo "keygen: $c is not installed"; exit 0; }
done

tmp=$(mktemp -d)
cleanup() { [ -n "${KEYGEN_KEEP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"; }
trap cleanup EXIT

# Milliseconds for count keys of one tool, in a fresh directory.
run_tool() {
  local tool=$1 alg=$2 dir=$3
  mkdir -p "$dir"
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < count; i++)); do
    case "$tool" in
      plover)
        if [ "$alg" = rsa ]; then
          "$plover" -q -K "$dir" -a RSASHA256 -b 2048 bench. >/dev/null
        else
          "$plover" -q -K "$dir" -a ECDSAP256SHA256 bench. >/dev/null
        fi ;;
      ldns)
        if [ "$alg" = rsa ]; then
          (cd "$dir" && ldns-keygen -a RSASHA256 -b 2048 bench. >/dev/null)
        else
          (cd "$dir" && ldns-keygen -a ECDSAP256SHA256 bench. >/dev/null)
        fi ;;
      keymgr)
        if [ "$alg" = rsa ]; then
          keymgr -D "$dir" bench. generate algorithm=rsasha256 size=2048 >/dev/null
        else
          keymgr -D "$dir" bench. generate algorithm=ecdsap256sha256 >/dev/null
        fi ;;
    esac || { echo "keygen: $tool failed" >&2; return 1; }
  done
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "keygen: $count keys per run, $rounds rounds, ms per key (one process per key)"
printf "%-6s %-6s %10s %12s %10s\n" alg round plover ldns-keygen keymgr
for alg in rsa ecdsa; do
  : > "$tmp/$alg.plover"; : > "$tmp/$alg.ldns"; : > "$tmp/$alg.keymgr"
  for ((r = 1; r <= rounds; r++)); do
    line=()
    for tool in plover ldns keymgr; do
      ms=$(run_tool "$tool" "$alg" "$tmp/$alg-$tool-$r") || exit 1
      per=$(awk -v t="$ms" -v n="$count" 'BEGIN {printf "%.1f", t / n}')
      echo "$per" >> "$tmp/$alg.$tool"
      line+=("$per")
    done
    printf "%-6s %-6s %10s %12s %10s\n" "$alg" "$r" "${line[@]}"
  done
  p=$(median < "$tmp/$alg.plover"); l=$(median < "$tmp/$alg.ldns"); k=$(median < "$tmp/$alg.keymgr")
  printf "%-6s %-6s %10s %12s %10s\n" "$alg" median "$p" "$l" "$k"
  awk -v p="$p" -v l="$l" -v k="$k" -v a="$alg" \
    'BEGIN {printf "%s: plover/ldns-keygen %.2f, plover/keymgr %.2f\n", a, p / l, p / k}'
done
