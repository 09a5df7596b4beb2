#!/usr/bin/env bash
# End-to-end check of both real programs on a private Xvfb display: type a
# destination and a message into courier, press "Send" again and again, and
# read what harbor shows through the clipboard the way a person would. Then
# press "Send" with harbor closed (courier must keep running) and once more
# after harbor is back.
# Usage: courier_e2e.sh HARBOR_BINARY COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

source "$(dirname "$0")/lib.sh"
arguments "HARBOR_BINARY COURIER_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" "$@"
harbor=$1 courier=$2 x_close_window=$3 artifacts=$4
port=12345

work=$(mktemp -d)
xvfb_pid="" harbor_pid="" courier_pid=""

cleanup() {
  stop "$courier_pid" "$harbor_pid" "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

courier_alive() { kill -0 "$courier_pid" 2>/dev/null; }

start_harbor() {
  "$harbor" >>"$work/harbor.log" 2>&1 &
  harbor_pid=$!
  receiver=$(find_window Receiver)
  wait_for 10 listening "$port" || fail "harbor is not listening on 127.0.0.1:$port after 10 s"
}

close_harbor() {
  close_and_expect_exit "$receiver" "$harbor_pid" harbor
  harbor_pid=""
}

# press_and_expect TEXT: presses "Send" and waits until harbor shows TEXT from
# a connection it has not shown before (each message has its own connection).
press_and_expect() {
  local before
  before=$(copy_field "$receiver" "${shown_port[@]}")
  click "$sender" "${send_button[@]}"
  local deadline=$((SECONDS + 10))
  until [[ $(copy_field "$receiver" "${shown_port[@]}") != "$before" ]]; do
    ((SECONDS < deadline)) || fail "harbor showed no new message after a press of Send"
    sleep 0.1
  done
  expect_field "$receiver" "Message:" "${shown_message[@]}" "$1"
  expect_field "$receiver" "From:" "${shown_from[@]}" "127.0.0.1"
}

mkdir -p "$artifacts"
start_xvfb
export XDG_RUNTIME_DIR=$work
listening "$port" && fail "port $port is already in use by another program; stop it and rerun"
start_harbor
"$courier" >"$work/courier.log" 2>&1 &
courier_pid=$!
sender=$(find_window Form1)

type_into "$sender" "${to_field[@]}" 127.0.0.1
type_into "$sender" "${port_field[@]}" "$port"
type_into "$sender" "${message_field[@]}" hello
for press in $(seq 10); do
  press_and_expect hello
done
echo "ok: ten presses of Send, ten messages shown"
import -window root "$artifacts/courier_e2e.png" || fail "screenshot failed"

close_harbor
click "$sender" "${send_button[@]}"
# A press with nobody listening fails within milliseconds; courier must
# still be there a second later.
sleep 1
courier_alive || fail "courier died when Send was pressed with harbor closed"
import -window root "$artifacts/courier_e2e_refused.png" || true
echo "ok: courier keeps running after a press with harbor closed"

start_harbor
type_into "$sender" "${message_field[@]}" "back again"
press_and_expect "back again"
echo "ok: a press after harbor restarted is shown"

close_and_expect_exit "$sender" "$courier_pid" courier
courier_pid=""
echo "courier_e2e: all checks passed"
