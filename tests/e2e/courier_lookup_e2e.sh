#!/usr/bin/env bash
# The real courier with a name server that never answers. In a network
# namespace of its own, whose resolv.conf names a UDP socket this script
# binds there and never answers from, courier is sent to a host name: its
# window must go on answering while the name is looked up, show "Sending..."
# meanwhile, then the lookup's failure; closing the window during a lookup
# must end the program at once.
# Usage: courier_lookup_e2e.sh COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

if [[ ${1:-} != --inside ]] && (($# != 3)); then
  echo "usage: $0 COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # Debian's, with the AT-SPI bindings

name=harbor.invalid port=12345 message=hello
# The resolver gives up after this many seconds; the window must answer, and
# close, well within it.
lookup_timeout=12 answer_within=4 exit_within=5

# --- outside: the namespace and its name service, removed on every exit ----------

if [[ ${1:-} != --inside ]]; then
  if ((EUID != 0)); then
    echo "SKIP: $0 needs root to make a network namespace (ip netns add)"
    exit 77
  fi
  work=$(mktemp -d)
  source "$here/lib.sh"
  ns=courier-lookup-$$
  resolver_pid=""
  cleanup() {
    [[ -z $resolver_pid ]] || stop "$resolver_pid"
    local pid
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns" "$work"
  }
  trap cleanup EXIT

  # ip netns exec puts these files over /etc's inside the namespace: the name
  # goes to DNS only, and DNS is the silent socket below.
  mkdir -p "/etc/netns/$ns"
  printf 'nameserver 127.0.0.1\noptions timeout:%s attempts:1\n' "$lookup_timeout" >"/etc/netns/$ns/resolv.conf"
  printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
  printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"
  ip netns add "$ns" || fail "could not create network namespace $ns"
  ip -n "$ns" link set lo up

  # The name server: reads every question, writes down the name, never answers.
  ip netns exec "$ns" "$python" -c '
import socket, sys
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
log = open(sys.argv[1], "a", buffering=1)
log.write("ready\n")
while True:
    question, _ = server.recvfrom(4096)
    labels, at = [], 12
    while at < len(question) and question[at]:
        labels.append(question[at + 1:at + 1 + question[at]].decode("ascii", "replace"))
        at += 1 + question[at]
    log.write(".".join(labels) + "\n")
' "$work/questions" >"$work/resolver.log" 2>&1 &
  resolver_pid=$!
  wait_for 10 grep -qsx ready "$work/questions" || fail "the silent name server did not start within 10 s"

  status=0
  timeout -k 5 100 ip netns exec "$ns" dbus-run-session -- "$0" --inside "$@" "$work" || status=$?
  ((status != 124)) || echo "FAIL: the checks inside the namespace did not finish within 100 s" >&2
  exit "$status"
fi

# --- inside the namespace, in a private D-Bus session -----------------------------

shift
courier=$1 x_close_window=$2 artifacts=$3 work=$4
xvfb_pid="" courier_pid=""
source "$here/lib.sh"
fail_context=inside
cleanup() {
  [[ -z $courier_pid ]] || stop "$courier_pid"
  [[ -z $xvfb_pid ]] || stop "$xvfb_pid"
}
trap cleanup EXIT

# status_line: courier's status line as a screen reader reads it (AT-SPI).
status_line() {
  "$python" - "$courier_pid" <<'EOF'
import sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib

def children(accessible):
    try:
        return [accessible.get_child_at_index(i) for i in range(accessible.get_child_count())]
    except GLib.Error:
        return []

for app in children(Atspi.get_desktop(0)):
    try:
        if app.get_process_id() != int(sys.argv[1]):
            continue
        for window in children(app):
            for child in children(window):
                if child.get_role_name() == "status bar":
                    print(child.get_name())
                    sys.exit(0)
    except GLib.Error:
        pass
sys.exit(1)
EOF
}

# status_is TEXT: whether courier's status line reads TEXT now.
status_is() { [[ $(status_line 2>/dev/null) == "$1" ]]; }

questions_for() { grep -cx "$1" "$work/questions" || true; }

start_courier() {
  "$courier" >>"$work/courier.log" 2>&1 &
  courier_pid=$!
  sender=$(find_window Form1)
  wait_for 15 status_is "" || fail "courier's status line cannot be read through AT-SPI"
}

mkdir -p "$artifacts"
start_xvfb
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
grep -q "$name" /etc/hosts && fail "/etc/hosts in the namespace names $name"
start_courier

to_field=(150 18) port_field=(150 42) message_field=(150 66) send_button=(133 95)
sending="Sending ${#message} bytes to $name port $port..."

type_into "$sender" "${to_field[@]}" "$name"
type_into "$sender" "${port_field[@]}" "$port"
type_into "$sender" "${message_field[@]}" "$message"
click "$sender" "${send_button[@]}"
pressed=$SECONDS

# While the name server keeps silent, the window shows the press and answers.
wait_for "$answer_within" status_is "$sending" ||
  fail "status line not '$sending' within $answer_within s of the press (it reads '$(status_line)')"
((SECONDS - pressed < lookup_timeout)) || fail "the lookup ended before its status was read; cannot tell"
import -window root "$artifacts/courier_lookup_sending.png" || fail "screenshot failed"
type_into "$sender" "${message_field[@]}" "typed meanwhile"
expect_field "$sender" "Message:" "${message_field[@]}" "typed meanwhile"
status_is "$sending" || fail "the lookup ended before the window was typed into; cannot tell"
(($(questions_for "$name") >= 1)) || fail "the silent name server was not asked for $name"
echo "ok: status '$sending' and typing answered while the name server keeps silent"

# The resolver gives up; its failure replaces the status.
not_sent="Not sent: Temporary failure in name resolution"
wait_for $((lookup_timeout * 3)) status_is "$not_sent" ||
  fail "status line not '$not_sent' after the lookup gave up (it reads '$(status_line)')"
echo "ok: '$not_sent' after $((SECONDS - pressed)) s (resolver timeout $lookup_timeout s)"
import -window root "$artifacts/courier_lookup_not_sent.png" || true

# A press, then the window is closed while that lookup runs: courier ends at once.
asked=$(questions_for "$name")
click "$sender" "${send_button[@]}"
wait_for "$answer_within" status_is "Sending 15 bytes to $name port $port..." ||
  fail "second press: status line reads '$(status_line)'"
wait_for 5 eval '(($(questions_for "$name") > asked))' || fail "second press: $name was not asked for"
"$x_close_window" "$sender" 3>&- || fail "could not close courier's window"
closed=$SECONDS
wait_for "$exit_within" eval "! kill -0 $courier_pid 2>/dev/null" ||
  fail "courier still runs $exit_within s after its window was closed during a lookup"
exit_status=0
wait "$courier_pid" || exit_status=$?
courier_pid=""
((exit_status == 0)) || fail "courier exited with status $exit_status after its window was closed"
echo "ok: closed during a lookup, courier ended after $((SECONDS - closed)) s"
echo "courier_lookup_e2e: all checks passed"
