#!/usr/bin/env bash
# The real courier with a name server that never answers. courier runs in a
# network namespace of this test's own, whose resolv.conf names a UDP socket
# the test binds there and never answers from, and is sent to a host name:
# its window must go on answering while the name is looked up and show
# "Sending..." meanwhile, then the press's own time-out; closing the window
# during a lookup must end the program at once. Status lines are read through
# AT-SPI. Needs root for the namespace.
# Usage: courier_lookup_e2e.sh COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/status_line.sh"
arguments "COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" "$@"
courier=$1 x_close_window=$2 artifacts=$3
skip_unless_root

name=harbor.invalid port=12345 message=hello
# The resolver gives up after lookup_timeout seconds, later than a press's
# own limit of press_limit seconds, which ends the press first; the window
# must answer, and the program end on close, well within either (a frozen
# window shows nothing until the lookup has ended; a program that waits for
# its lookup at exit ends only then).
lookup_timeout=20 press_limit=10 answer_within=5 exit_within=10

work=$(mktemp -d)
ns=courier-lookup-$$ courier_pid="" xvfb_pid=""

cleanup() {
  stop "$courier_pid"
  remove_namespaces
  stop_status_reader
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# --- the namespace and its silent name server -----------------------------------
# The name is not in the namespace's hosts file, so it goes to DNS, which is
# a name server that never answers.
make_namespace "$ns"
printf '127.0.0.1\tlocalhost\n' >"/etc/netns/$ns/hosts"
printf 'hosts: files dns\n' >"/etc/netns/$ns/nsswitch.conf"
printf 'nameserver 127.0.0.1\noptions timeout:%s attempts:1\n' "$lookup_timeout" >"/etc/netns/$ns/resolv.conf"
start_name_server "$ns" "$work/questions" silent
ip netns exec "$ns" grep -qx 'nameserver 127.0.0.1' /etc/resolv.conf || fail "the namespace's resolv.conf is not in place"
questions_for() { grep -cx "$1" "$work/questions" || true; }

# --- display, status line reader, courier -------------------------------------------
courier_on_display "$ns"
initial=$(status_line "$courier_pid") || fail "courier's status line cannot be read through AT-SPI"
[[ -z $initial ]] || fail "courier's status line reads '$initial' at start"

# --- a press while the name server keeps silent -------------------------------------
asked=$(questions_for "$name")
send_from "$sender" "$name" "$port" "$message"
pressed=$SECONDS
sending="Sending ${#message} bytes to $name port $port..."
wait_for "$answer_within" status_is "$sending" ||
  fail "status line not '$sending' within $answer_within s of the press (it reads '$(status_line "$courier_pid")')"
seen_after=$((SECONDS - pressed))
import -window root "$artifacts/courier_lookup_sending.png" || fail "screenshot failed"
type_into "$sender" "${message_field[@]}" "typed meanwhile"
expect_field "$sender" "Message:" "${message_field[@]}" "typed meanwhile"
# Both seen while the lookup still ran, not after it.
status_is "$sending" || fail "the lookup ended before the window was typed into; cannot tell"
(($(questions_for "$name") > asked)) || fail "the silent name server was not asked for $name"
echo "ok: '$sending' shown ${seen_after} s after the press, and typing taken, while the name server keeps silent"

# Nothing can have gone out while the name was looked up: "Not sent".
not_sent="Not sent: Connection timed out"
wait_for $((lookup_timeout * 3)) status_is "$not_sent" ||
  fail "status line not '$not_sent' after the press's limit (it reads '$(status_line "$courier_pid")')"
took=$((SECONDS - pressed))
((took < lookup_timeout)) || fail "'$not_sent' only $took s after the press: the press waited for the resolver, not its own limit"
echo "ok: '$not_sent' $took s after the press (its limit is $press_limit s, the resolver's $lookup_timeout s)"
import -window root "$artifacts/courier_lookup_not_sent.png" || fail "screenshot failed"

# --- the window closed while a lookup runs ------------------------------------------
asked=$(questions_for "$name")
click "$sender" "${send_button[@]}"
wait_for "$answer_within" status_is "Sending 15 bytes to $name port $port..." ||
  fail "second press: status line reads '$(status_line "$courier_pid")'"
wait_for 5 eval '(($(questions_for "$name") > asked))' || fail "second press: $name was not asked for"
"$x_close_window" "$sender" 3>&- || fail "could not close courier's window"
closed=$SECONDS
wait_for "$exit_within" eval "! kill -0 $courier_pid 2>/dev/null" ||
  fail "courier still runs $exit_within s after its window was closed during a lookup"
exit_status=0
wait "$courier_pid" || exit_status=$?
courier_pid=""
((exit_status == 0)) || fail "courier exited with status $exit_status after its window was closed"
echo "ok: window closed during a lookup; courier ended within $((SECONDS - closed)) s with status 0"
echo "courier_lookup_e2e: all checks passed"
