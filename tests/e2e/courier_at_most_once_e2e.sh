#!/usr/bin/env bash
# The real courier against receivers of this test's own, in a network
# namespace whose loopback delays every packet (a real round trip, so an
# acknowledgement and a reset behind it come together):
#   - a receiver that reads part of the message and closes (a reset), and
#     one that reads all of it and resets: the message arrives once, and the
#     status line never says "Not sent";
#   - the path goes away during the send (the loopback taken down, brought
#     back after the failure): after "Not confirmed: Connection timed out"
#     the message never arrives;
#   - a press during the start-up attempt to a machine that never answers
#     gets its own full limit.
# Each courier presses on its kept-idle start-up connection. RUNS (default 1)
# repeats the two receivers' cases and prints what each run showed; with
# MEASURE=1 those runs only record (for comparing two builds) and the script
# ends after them.
# Needs root for the namespace. Status lines are read through AT-SPI.
# Usage: courier_at_most_once_e2e.sh COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/status_line.sh"
arguments "COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" "$@"
courier=$1 x_close_window=$2 artifacts=$3
skip_unless_root

port=12345    # courier's design-time destination, where its start-up connection goes
limit=10      # courier's answer limit, in seconds
margin=8      # room for a loaded machine and a sanitizer build
runs=${RUNS:-1} measure=${MEASURE:-0}

work=$(mktemp -d)
ns=courier-once-$$
receiver_pid="" courier_pid="" xvfb_pid=""

cleanup() {
  stop "$courier_pid" "$receiver_pid"
  remove_namespaces
  stop_status_reader
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

make_namespace "$ns"
if ! tc -n "$ns" qdisc add dev lo root netem delay 20ms 2>"$work/tc.log"; then
  echo "note: no netem here; the loopback has no delay"
fi

mkdir -p "$artifacts"
export XDG_RUNTIME_DIR=$work
start_xvfb
start_status_reader

# receiver MODE: (re)starts the receiver; its log is $work/received.
receiver() {
  stop "$receiver_pid"
  : >"$work/received"
  ip netns exec "$ns" /usr/bin/python3 "$here/receivers_that_reset.py" "$work/received" "$port" "$1" \
    >>"$work/receiver.log" 2>&1 &
  receiver_pid=$!
  wait_for 10 grep -sqx ready "$work/received" || fail "the $1 receiver did not start within 10 s"
}
# copies TEXT: connections on which the message (or its start) arrived.
copies() { grep -cx -e "$1" -e "${1:0:3}" "$work/received" || true; }

start_courier() {
  ip netns exec "$ns" "$courier" >>"$work/courier.log" 2>&1 &
  courier_pid=$!
  sender=$(find_window Form1)
}
stop_courier() {
  close_and_expect_exit "$sender" "$courier_pid" courier
  courier_pid=""
}
press() {
  send_from "$sender" 127.0.0.1 "$port" "$1"
  pressed=$(date +%s.%N)
}
since_press() { awk -v from="$pressed" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }'; }
# result TEXT: waits for the press's result; prints it.
result() {
  local sending="Sending ${#1} bytes to 127.0.0.1 port $port..." got=""
  wait_for $((limit + margin)) eval 'got=$(status_line "$courier_pid"); [[ -n $got && $got != "$sending" ]]' ||
    fail "no result within $((limit + margin)) s of the press"
  echo "$got"
}

# --- receivers that reset ----------------------------------------------------------
text="hello, once"
for mode in part reset; do
  for ((run = 1; run <= runs; run++)); do
    receiver "$mode"
    start_courier
    wait_for 10 eval '[[ -n $(ip netns exec "$ns" ss -Htn state established "dport = :$port") ]]' ||
      fail "courier's start-up connection did not come up"
    press "$text"
    status=$(result "$text")
    took=$(since_press)
    # Anything sent again would have come by now.
    sleep 2
    n=$(copies "$text")
    echo "run $run, receiver '$mode': $n copies, '$status' after $took s"
    if ((measure)); then
      stop_courier
      continue
    fi
    ((n == 1)) || fail "receiver '$mode' got the message $n times (status '$status')"
    [[ $status == "${#text} bytes sent!" || $status == "Not confirmed: "* ]] ||
      fail "receiver '$mode': status '$status' for a message that arrived"
    stop_courier
  done
done
((measure)) && exit 0
echo "ok: receivers that reset get each message once, and no status says 'Not sent'"

# --- the path goes away during the send ------------------------------------------------
receiver plain
start_courier
wait_for 10 eval '[[ -n $(ip netns exec "$ns" ss -Htn state established "dport = :$port") ]]' ||
  fail "courier's start-up connection did not come up"
ip -n "$ns" link set lo down
text="lost on the way"
press "$text"
status=$(result "$text")
took=$(since_press)
[[ $status == "Not confirmed: Connection timed out" ]] || fail "status '$status' after the path went away"
echo "ok: '$status' $took s after the press"
ip -n "$ns" link set lo up
tc -n "$ns" qdisc add dev lo root netem delay 20ms 2>/dev/null || true
# Long enough for a retransmission of anything still queued (they back off
# to a few seconds while the path is down).
sleep 12
(($(copies "$text") == 0)) || fail "the message arrived after '$status'"
echo "ok: nothing arrived in the 12 s after the path came back"
stop_courier

# --- a press during the start-up attempt to a machine that never answers ---------------
receiver silent
start_courier
sleep 6  # the start-up attempt has had 6 of its 10 s
text="to nobody"
press "$text"
status=$(result "$text")
took=$(since_press)
echo "$took" >"$artifacts/courier_at_most_once_press_limit_seconds"
[[ $status == "Not sent: Connection timed out" ]] || fail "status '$status' for a press to a silent machine"
awk -v took="$took" -v limit="$limit" 'BEGIN { exit !(took >= limit - 0.5) }' ||
  fail "the press pressed 6 s into the start-up attempt ended after $took s, short of its own $limit s"
echo "ok: '$status' $took s after a press made 6 s into the start-up attempt"
stop_courier
echo "courier_at_most_once_e2e: all checks passed"
