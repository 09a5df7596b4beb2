#!/usr/bin/env bash
# Runs host_names_test (where each host text sends a message) in a network
# namespace of this test's own. ip netns exec puts the files of
# /etc/netns/NAMESPACE over /etc's for what runs there: a hosts file with
# names that start with digits, and a name server on the namespace's
# loopback that writes down every name it is asked for and answers that no
# such name exists. Needs root for the namespace; skipped without.
# Usage: host_names_test.sh HOST_NAMES_TEST_BINARY
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 HOST_NAMES_TEST_BINARY" >&2
  exit 2
fi
binary=$1
here=$(cd "$(dirname "$0")" && pwd)

if ((EUID != 0)); then
  echo "SKIP: network namespaces need root"
  exit 77
fi

work=$(mktemp -d)
ns=host-names-$$ namespace_made="" resolver_pid=""
source "$here/../support/shell.sh"

cleanup() {
  [[ -z $resolver_pid ]] || stop "$resolver_pid"
  if [[ -n $namespace_made ]]; then
    local pid
    # Whatever still runs in the namespace was started by this test.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop "$pid"; done
    ip netns delete "$ns" 2>/dev/null || true
  fi
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

mkdir -p "/etc/netns/$ns"
cat >"/etc/netns/$ns/hosts" <<'EOF'
127.0.0.1	localhost
127.0.0.3	3com-printer
127.0.0.4	1e100.net
127.0.0.5	007-agent
127.0.0.6	192.168.001.020 2130706433 127.1
EOF
printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"
printf 'nameserver 127.0.0.1\nsearch invalid\noptions timeout:5 attempts:1 ndots:1\n' >"/etc/netns/$ns/resolv.conf"
ip netns add "$ns" || fail "cannot create the network namespace $ns"
namespace_made=yes
ip -n "$ns" link set lo up

# Answers every question with "no such name" (NXDOMAIN) after writing the
# name down. ip netns exec becomes the program it runs, so $! is its id.
ip netns exec "$ns" /usr/bin/python3 -c '
import socket, sys
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
log = open(sys.argv[1], "a", buffering=1)
log.write("ready\n")
while True:
    question, peer = server.recvfrom(4096)
    labels, at = [], 12
    while at < len(question) and question[at]:
        labels.append(question[at + 1:at + 1 + question[at]].decode("ascii", "replace"))
        at += 1 + question[at]
    log.write(".".join(labels) + "\n")
    # Same id and question; flags: a response, recursion desired and
    # available, NXDOMAIN; no answers.
    header = question[:2] + bytes([0x81 | (question[2] & 0x01), 0x83]) + question[4:6] + bytes(6)
    server.sendto(header + question[12:at + 5], peer)
' "$work/questions" >"$work/resolver.log" 2>&1 &
resolver_pid=$!
wait_for 10 grep -sqx ready "$work/questions" || fail "the name server did not start within 10 s"
ip netns exec "$ns" grep -q '3com-printer' /etc/hosts || fail "the namespace's hosts file is not in place"

HOST_NAMES_QUESTIONS=$work/questions ip netns exec "$ns" "$binary"
