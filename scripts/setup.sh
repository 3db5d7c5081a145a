#!/usr/bin/env bash
# Installs, only when missing, every Debian package that building and
# testing kestrel need.  Idempotent; must run as root on a fresh Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libssl-dev libxml2-dev libidn2-dev
  # the example external-database module
  libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # tests and fuzzing
  clang libclang-rt-14-dev
  python3 python3-dnspython python3-pytest python3-cryptography
  knot-dnsutils knot-dnssecutils ldnsutils
  softhsm2 libengine-pkcs11-openssl p11-kit-modules opensc
  # peers and load tools
  knot nsd unbound knot-resolver dnsperf
  # the external-database benchmark's peer
  pdns-server pdns-backend-sqlite3
  # the statistics page through its stylesheet, as a browser and xsltproc show it
  xsltproc firefox-esr
  iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Peer servers must not start as services on install: they would take port 53.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  created_policy=1
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ "$created_policy" -eq 1 ]; then
  rm -f "$policy"
fi
