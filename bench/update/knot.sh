# knotd as the master of update.bench taking updates signed with the
# bench's key; sourced, not run.  knot_update_conf dir port secret journal
# (journal: the journal-content value, none or changes) writes dir/knot.conf.
knot_update_conf() {
  local dir=$1 port=$2 secret=$3 journal=$4
  cat > "$dir/knot.conf" <<EOF
server:
    rundir: "$dir"
    listen: 127.0.0.1@$port
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
database:
    storage: "$dir/db"
log:
  - target: stderr
    any: warning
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
}
