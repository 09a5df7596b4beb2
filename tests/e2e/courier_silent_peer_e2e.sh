#!/usr/bin/env bash
# The real courier sending to a machine that never answers: in a network
# namespace of this test's own, 10.231.88.2 sits on a link whose neighbour
# entry names a hardware address nobody has, so every SYN to it is lost
# without a word, as at a machine that is switched off. A receiver of the
# test's own listens on the namespace's loopback. courier must say "Not
# sent: Connection timed out" within its 10 s limit plus a margin, answer
# typing meanwhile, deliver a later press, and, when a press to the silent
# machine ends after a later press has been delivered, name the silent
# destination rather than pass for the latest press. Status lines are read
# through AT-SPI. Needs root for the namespace.
# Usage: courier_silent_peer_e2e.sh COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/status_line.sh"
arguments "COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" "$@"
courier=$1 x_close_window=$2 artifacts=$3
skip_unless_root

silent=10.231.88.2 port=12345
limit=10   # courier's answer limit, in seconds
margin=8   # room for a loaded machine and a sanitizer build

work=$(mktemp -d)
ns=courier-silent-$$
receiver_pid="" courier_pid="" xvfb_pid="" watch_pid=""

cleanup() {
  stop "$watch_pid" "$courier_pid" "$receiver_pid"
  remove_namespaces
  stop_status_reader
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# --- the namespace: loopback, and a link on which nobody answers ----------------
make_namespace "$ns"
ip -n "$ns" link add quiet0 type veth peer name quiet1 || fail "cannot create a veth pair"
ip -n "$ns" address add 10.231.88.1/24 dev quiet0
ip -n "$ns" link set quiet0 up
ip -n "$ns" link set quiet1 up
# Frames for the silent address go to a hardware address that no interface
# has: quiet1 drops them, and no neighbour lookup fails ("no route to host").
ip -n "$ns" neigh replace "$silent" lladdr 02:00:00:00:00:99 dev quiet0 nud permanent

# The receiver: like harbor, one receive per connection; each message that
# brought bytes becomes a line of $work/received.
ip netns exec "$ns" /usr/bin/python3 -c '
import socket, sys, threading
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[2])))
server.listen(16)
log = open(sys.argv[1], "a", buffering=1)
log.write("ready\n")
def serve(connection):
    with connection:
        message = connection.recv(256)
        if message:
            log.write(message.decode("latin-1") + "\n")
while True:
    threading.Thread(target=serve, args=(server.accept()[0],), daemon=True).start()
' "$work/received" "$port" >"$work/receiver.log" 2>&1 &
receiver_pid=$!
wait_for 10 grep -sqx ready "$work/received" || fail "the receiver did not start within 10 s"
received() { grep -cxF "$1" "$work/received" || true; }

# --- display, status line reader, courier ---------------------------------------
courier_on_display "$ns"
watch_status "$courier_pid" "$work/steps"

press() { send_from "$sender" "$1" "$port" "$2"; }

# --- a press to the silent machine ------------------------------------------------
text="to a machine that is off"
press "$silent" "$text"
pressed=$(date +%s.%N)
sending="Sending ${#text} bytes to $silent port $port..."
wait_for 5 status_is "$sending" || fail "status line not '$sending' after the press"
type_into "$sender" "${message_field[@]}" "typed meanwhile"
expect_field "$sender" "Message:" "${message_field[@]}" "typed meanwhile"
status_is "$sending" || fail "the attempt ended before the window was typed into; cannot tell"
echo "ok: the window takes typing while the attempt waits"
timed_out="Not sent: Connection timed out"
wait_for $((limit + margin)) status_is "$timed_out" ||
  fail "status line not '$timed_out' within $((limit + margin)) s (it reads '$(status_line "$courier_pid")')"
took=$(awk -v from="$pressed" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }')
echo "$took" >"$artifacts/courier_silent_peer_seconds"
awk -v took="$took" -v limit="$limit" 'BEGIN { exit !(took >= limit - 0.5) }' || fail "gave up after $took s, before the $limit s limit"
echo "ok: '$timed_out' $took s after the press"
import -window root "$artifacts/courier_silent_peer_timed_out.png" || fail "screenshot failed"

# --- a later press to a live receiver ---------------------------------------------
press 127.0.0.1 "to the receiver"
expect_status "$courier_pid" courier "15 bytes sent!"
wait_for 10 eval '(($(received "to the receiver") == 1))' || fail "the receiver did not get the later press's message"
echo "ok: a later press to a live receiver delivered"

# --- two presses ending in the other order ------------------------------------------
press "$silent" "first press"
press 127.0.0.1 "second press"
expect_status "$courier_pid" courier "12 bytes sent!"
late="Not sent to $silent port $port: Connection timed out"
wait_for $((limit + margin)) status_is "$late" ||
  fail "status line not '$late' after the first press's attempt ended (it reads '$(status_line "$courier_pid")')"
(($(received "second press") == 1 && $(received "first press") == 0)) ||
  fail "the receiver got 'second press' $(received "second press") times and 'first press' $(received "first press") times"
echo "ok: the late failure names its destination; the latest press's message arrived once"
echo "status line, step by step:"
sed -n '2,$p' "$work/steps" | uniq | sed 's/^/  /'

close_and_expect_exit "$sender" "$courier_pid" courier
courier_pid=""
echo "courier_silent_peer_e2e: all checks passed"
