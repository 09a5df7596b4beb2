#!/usr/bin/env bash
# Runs host_names_test (where each host text sends a message) in a network
# namespace of this test's own. ip netns exec puts the files of
# /etc/netns/NAMESPACE over /etc's for what runs there: a hosts file with
# names that start with digits, and a name server on the namespace's
# loopback that writes down every name it is asked for and answers that no
# such name exists. Needs root for the namespace; skipped without.
# Usage: host_names_test.sh HOST_NAMES_TEST_BINARY
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../support/shell.sh"
arguments "HOST_NAMES_TEST_BINARY" "$@"
binary=$1
skip_unless_root

work=$(mktemp -d)
ns=host-names-$$

cleanup() {
  remove_namespaces
  rm -rf "$work"
}
trap cleanup EXIT

make_namespace "$ns"
cat >"/etc/netns/$ns/hosts" <<'EOF'
127.0.0.1	localhost
127.0.0.3	3com-printer
127.0.0.4	1e100.net
127.0.0.5	007-agent
127.0.0.6	192.168.001.020 2130706433 127.1
EOF
printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"
printf 'nameserver 127.0.0.1\nsearch invalid\noptions timeout:5 attempts:1 ndots:1\n' >"/etc/netns/$ns/resolv.conf"
start_name_server "$ns" "$work/questions" nxdomain
ip netns exec "$ns" grep -q '3com-printer' /etc/hosts || fail "the namespace's hosts file is not in place"

HOST_NAMES_QUESTIONS=$work/questions ip netns exec "$ns" "$binary"
