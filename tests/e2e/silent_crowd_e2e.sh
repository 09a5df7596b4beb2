#!/usr/bin/env bash
# A silent crowd and one message: the real harbor in a network namespace of
# the test's own. 1,000 connections from 127.0.0.1 that never write hold every
# worker and fill the watched set; a message from 127.0.0.2 must then be read
# by harbor's handler (which closes the connection after its one receive)
# within the silent limit plus the grace, with room for a loaded machine.
# harbor runs on Qt's offscreen platform. Needs root for the namespace.
# Usage: silent_crowd_e2e.sh HARBOR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/shell.sh"
arguments "HARBOR" "$@"
harbor=$1
port=12345
skip_unless_root

ns=harbor-crowd-$$
harbor_pid=""
cleanup() {
  stop "$harbor_pid"
  remove_namespaces
}
trap cleanup EXIT

make_namespace "$ns"
ip netns exec "$ns" env QT_QPA_PLATFORM=offscreen "$harbor" >/dev/null 2>&1 &
harbor_pid=$!
wait_for 20 eval "[[ -n \$(ss -N $ns -Hltn 'sport = :$port') ]]" || fail "harbor does not listen within 20 s"

# The silent limit is 10 s and the grace 250 ms; the bound leaves 10 s more.
ip netns exec "$ns" python3 - "$port" <<'PY' || fail "the message was not read in time"
import resource, socket, sys, time
port = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), min(hard, 4096)))
crowd = []
for _ in range(1000):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    crowd.append(s)
time.sleep(0.5)
honest = socket.socket()
honest.bind(("127.0.0.2", 0))
honest.settimeout(20.5)
start = time.monotonic()
honest.connect(("127.0.0.1", port))
honest.sendall(b"past the crowd")
try:
    closed = honest.recv(16) == b""
except socket.timeout:
    closed = False
took = time.monotonic() - start
print(f"read after {took:.2f} s behind 1000 silent connections")
sys.exit(0 if closed and took <= 20.5 else 1)
PY
kill -0 "$harbor_pid" 2>/dev/null || fail "harbor ended under the crowd"
echo "PASS"
