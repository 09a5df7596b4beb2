#!/usr/bin/env bash
# End-to-end check of the real harbor window on a private Xvfb display:
# send messages over TCP, read the fields back through the clipboard the way
# a person would, then close the window like a window manager does while an
# idle peer is still connected, and expect a clean exit.
# Usage: harbor_e2e.sh HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" >&2
  exit 2
fi
harbor=$1 x_close_window=$2 artifacts=$3
port=12345

work=$(mktemp -d)
xvfb_pid="" harbor_pid="" idle_open=0

fail() {
  echo "FAIL: $*" >&2
  if [[ -s $work/harbor.log ]]; then
    echo "--- harbor output ---" >&2
    cat "$work/harbor.log" >&2
  fi
  exit 1
}

stop() { # stop PID: TERM, then KILL if it is still there after 5 s
  kill -TERM "$1" 2>/dev/null || return 0
  timeout 5 tail --pid="$1" -f /dev/null 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
}

cleanup() {
  ((idle_open == 0)) || exec 3>&-
  [[ -z $harbor_pid ]] || stop "$harbor_pid"
  [[ -z $xvfb_pid ]] || stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

listening() { [[ -n $(ss -Hltn "sport = :$port") ]]; }

# Runs "$@" every 0.1 s until it succeeds or SECONDS_LIMIT seconds pass.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

harbor_alive() { kill -0 "$harbor_pid" 2>/dev/null; }

# --- a private X display -----------------------------------------------------
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

# --- start harbor ------------------------------------------------------------
listening && fail "port $port is already in use by another program; stop it and rerun"
"$harbor" >"$work/harbor.log" 2>&1 &
harbor_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Receiver$' | head -n1) ||
  fail "no visible window named 'Receiver' appeared within 20 s"
[[ -n $window ]] || fail "no visible window named 'Receiver' appeared within 20 s"
wait_for 10 listening || fail "harbor is not listening on 127.0.0.1:$port after 10 s"
harbor_alive || fail "harbor exited right after start"

# --- reading a field as a person would ---------------------------------------
# Clicks into the field at window coordinates X Y, selects all, copies, and
# prints the clipboard.
copy_field() {
  xdotool windowfocus --sync "$window"
  xdotool mousemove --window "$window" "$1" "$2" click 1
  xdotool key --clearmodifiers ctrl+a ctrl+c
  timeout 5 xclip -selection clipboard -o 2>/dev/null || true
}

# expect_field LABEL X Y EXPECTED: retries for up to 10 s, since the text
# reaches the window asynchronously.
expect_field() {
  local label=$1 x=$2 y=$3 expected=$4 got="" deadline=$((SECONDS + 10))
  while :; do
    got=$(copy_field "$x" "$y")
    [[ $got == "$expected" ]] && return 0
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  import -window root "$artifacts/harbor_e2e_failure.png" 2>/dev/null || true
  fail "field '$label' shows '$got', expected '$expected'"
}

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
expect_field "Message:" "$message_x" "$message_y" "hello"
expect_field "From:" "$from_x" "$from_y" "127.0.0.1"
expect_field "Port Number:" "$port_x" "$port_y" "$client_port"
import -window root "$artifacts/harbor_e2e.png" || fail "screenshot failed"
echo "ok: 'hello' from 127.0.0.1:$client_port shown; screenshot $artifacts/harbor_e2e.png"

# --- a second message replaces the first ----------------------------------------
client_port2=$(send_message "second note, with spaces")
[[ $client_port2 != "$client_port" ]] || client_port2=$(send_message "second note, with spaces")
expect_field "Message:" "$message_x" "$message_y" "second note, with spaces"
expect_field "Port Number:" "$port_x" "$port_y" "$client_port2"
expect_field "From:" "$from_x" "$from_y" "127.0.0.1"
echo "ok: second message from port $client_port2 replaced the first"
harbor_alive || fail "harbor exited while receiving"

# --- close the window while an idle peer stays connected -----------------------
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "idle connection to 127.0.0.1:$port failed"
idle_open=1
# harbor has taken the connection once the listener's accept queue is empty.
accepted() { [[ $(ss -Hltn "sport = :$port" | awk '{print $2}') == 0 ]]; }
wait_for 10 accepted || fail "harbor did not accept the idle connection within 10 s"

"$x_close_window" "$window" 3>&- || fail "x_close_window could not close window $window"
wait_for 10 eval '! harbor_alive' || fail "harbor still runs 10 s after its window was closed"
status=0
wait "$harbor_pid" || status=$?
harbor_pid=""
((status == 0)) || fail "harbor exited with status $status after its window was closed"
echo "ok: harbor exited with status 0 after its window was closed with an idle peer connected"
echo "harbor_e2e: all checks passed"
