#!/usr/bin/env bash
# End-to-end check of the real harbor window on a private Xvfb display:
# send messages over TCP, read the fields back through the clipboard the way
# a person would, then close the window like a window manager does while an
# idle peer is still connected, and expect a clean exit.
# Usage: harbor_e2e.sh HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

source "$(dirname "$0")/lib.sh"
arguments "HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" "$@"
harbor=$1 x_close_window=$2 artifacts=$3
port=12345

work=$(mktemp -d)
xvfb_pid="" harbor_pid="" idle_open=0

cleanup() {
  ((idle_open == 0)) || exec 3>&-
  stop "$harbor_pid" "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

harbor_alive() { kill -0 "$harbor_pid" 2>/dev/null; }

start_xvfb
export XDG_RUNTIME_DIR=$work

# --- start harbor ------------------------------------------------------------
listening "$port" && fail "port $port is already in use by another program; stop it and rerun"
"$harbor" >"$work/harbor.log" 2>&1 &
harbor_pid=$!

window=$(find_window Receiver)
wait_for 10 listening "$port" || fail "harbor is not listening on 127.0.0.1:$port after 10 s"
harbor_alive || fail "harbor exited right after start"

port_x=150 port_y=18 message_x=150 message_y=42 from_x=150 from_y=66

# A local port for the client that nothing else uses right now.
free_client_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    [[ -z $(ss -Htan "sport = :$p or dport = :$p") ]] && { echo "$p"; return 0; }
  done
  return 1
}

# send TEXT: sends one message from a known local port; prints that port.
send_message() {
  local text=$1 src
  for _ in 1 2 3; do
    src=$(free_client_port) || break
    if printf '%s' "$text" | timeout 10 nc -N -q1 -w5 -p "$src" 127.0.0.1 "$port" 2>>"$work/nc.log"; then
      echo "$src"
      return 0
    fi
  done
  cat "$work/nc.log" >&2 || true
  fail "could not send '$text' to 127.0.0.1:$port"
}

mkdir -p "$artifacts"

# --- first message -----------------------------------------------------------
client_port=$(send_message hello)
expect_field "$window" "Message:" "$message_x" "$message_y" "hello"
expect_field "$window" "From:" "$from_x" "$from_y" "127.0.0.1"
expect_field "$window" "Port Number:" "$port_x" "$port_y" "$client_port"
import -window root "$artifacts/harbor_e2e.png" || fail "screenshot failed"
echo "ok: 'hello' from 127.0.0.1:$client_port shown; screenshot $artifacts/harbor_e2e.png"

# --- a second message replaces the first ----------------------------------------
client_port2=$(send_message "second note, with spaces")
[[ $client_port2 != "$client_port" ]] || client_port2=$(send_message "second note, with spaces")
expect_field "$window" "Message:" "$message_x" "$message_y" "second note, with spaces"
expect_field "$window" "Port Number:" "$port_x" "$port_y" "$client_port2"
expect_field "$window" "From:" "$from_x" "$from_y" "127.0.0.1"
echo "ok: second message from port $client_port2 replaced the first"
harbor_alive || fail "harbor exited while receiving"

# --- close the window while an idle peer stays connected -----------------------
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "idle connection to 127.0.0.1:$port failed"
idle_open=1
# harbor has taken the connection once the listener's accept queue is empty.
accepted() { [[ $(ss -Hltn "sport = :$port" | awk '{print $2}') == 0 ]]; }
wait_for 10 accepted || fail "harbor did not accept the idle connection within 10 s"

close_and_expect_exit "$window" "$harbor_pid" harbor
harbor_pid=""
echo "ok: harbor exited with status 0 after its window was closed with an idle peer connected"
echo "harbor_e2e: all checks passed"
