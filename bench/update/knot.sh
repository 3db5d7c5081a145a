# knotd as the master of update.bench taking updates signed with the
# bench's key; sourced after ../peers.sh, not run.  knot_update_conf dir
# port secret journal (journal: the journal-content value, none or
# changes) writes dir/knot.conf.
knot_update_conf() {
  local dir=$1 port=$2 secret=$3 journal=$4
  { knot_head "$dir" "$port" 1 warning; cat <<EOF
key:
  - id: bench.
    algorithm: hmac-sha256
    secret: $secret
acl:
  - id: upd
    key: bench.
    action: update
template:
  - id: default
    storage: "$dir"
    journal-content: $journal
    zonefile-sync: -1
    zonefile-load: whole
    semantic-checks: off
zone:
  - domain: update.bench
    file: update.bench.zone
    acl: upd
EOF
  } > "$dir/knot.conf"
}
