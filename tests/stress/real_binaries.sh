#!/usr/bin/env bash
# Faults and load against the real harbor and courier binaries on 127.0.0.1.
# harbor listens on its fixed port 12345, so CTest runs these one at a time
# (RESOURCE_LOCK port12345). Every wait is bounded.
#
# Usage: real_binaries.sh CASE HARBOR COURIER STRESS_PEER X_CLOSE_WINDOW
#   exhaustion     harbor with a low descriptor limit and its table full: no
#                  spinning while exhausted, serves again once descriptors free up
#   accept_faults  accept4 failing with ECONNABORTED, EMFILE and EINTR (strace)
#   recv_eintr     harbor's one receive interrupted (EINTR) before it reads
#   close_busy     harbor's window closed (WM_DELETE_WINDOW under Xvfb) while
#                  ten workers are busy and more connections wait, repeatedly
#   courier_epipe  courier's send failing with EPIPE (strace under Xvfb): it
#                  keeps running and delivers the next message
set -euo pipefail

if (($# != 5)); then
  echo "usage: $0 CASE HARBOR COURIER STRESS_PEER X_CLOSE_WINDOW" >&2
  exit 2
fi
case=$1 harbor=$2 courier=$3 peer=$4 x_close_window=$5
port=12345
rounds=${STRESS_CLOSE_ROUNDS:-40}

work=$(mktemp -d)
pids=()  # everything this script started, stopped on exit, newest first
hold_fd="" harbor_pid="" courier_pid=""

source "$(dirname "$0")/../support/shell.sh"

fail_context=$case
log() { echo "[$case] $*"; }

cleanup() {
  [[ -z $hold_fd ]] || exec {hold_fd}>&-
  # The programs first: strace, stopped first, would leave them running detached.
  [[ -z $harbor_pid ]] || stop "$harbor_pid"
  [[ -z $courier_pid ]] || stop "$courier_pid"
  local i child
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for child in $(pgrep -P "${pids[i]}" || true); do stop "$child"; done  # what strace runs
    stop "${pids[i]}"
  done
  rm -rf "$work"
}
trap cleanup EXIT

queued() { [[ $(ss -Hltn "sport = :$port" | awk '{print $2}') == "$1" ]]; }
# accepted COUNT: harbor has taken COUNT connections off the listen queue.
accepted() { [[ $(ss -Htn state established "( sport = :$port )" | wc -l) == "$1" ]] && queued 0; }
# Who listens on the port now (another program, perhaps another test run).
port_holders() { ss -Hltnp "sport = :$port" | awk '{print $NF}' | tr '\n' ' '; }
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# send TEXT: one message to harbor; the connection must be closed by harbor.
send() {
  "$peer" send "$port" "$1" 10 || fail "harbor did not serve '$1' (stress_peer exit $?)"
}

# hold COUNT: COUNT silent connections until release.
hold() {
  mkfifo "$work/hold_in"
  "$peer" hold "$port" "$1" 60 <"$work/hold_in" >"$work/hold.out" &
  pids+=($!)
  exec {hold_fd}>"$work/hold_in"
  wait_for 10 grep -qs holding "$work/hold.out" || fail "the holding peer did not start"
}
release() {
  exec {hold_fd}>&-
  hold_fd=""
  wait_for 10 gone "${pids[-1]}" || fail "the holding peer did not end"
  unset 'pids[-1]'
  rm -f "$work/hold_in" "$work/hold.out"
}

start_xvfb_here() {
  start_xvfb
  pids+=("$xvfb_pid")
}

export XDG_RUNTIME_DIR=$work
export QT_QPA_PLATFORM=offscreen
listening "$port" && fail "port $port is already in use by another program ($(port_holders)); stop it and rerun"

# start_harbor [strace arguments...]: harbor (under strace when arguments are
# given) is listening; harbor_pid is the program itself.
start_harbor() {
  if (($#)); then
    strace -f -qq --seccomp-bpf -o "$work/strace.log" "$@" "$harbor" >"$work/harbor.log" 2>&1 &
    pids+=($!)
    wait_for 10 eval 'harbor_pid=$(pgrep -x -P "${pids[-1]}" harbor) && [[ -n $harbor_pid ]]' ||
      fail "harbor did not start under strace"
  else
    "$harbor" >"$work/harbor.log" 2>&1 &
    harbor_pid=$!
    pids+=("$harbor_pid")
  fi
  wait_for 30 eval 'listening "$port" || gone "$harbor_pid"' || true
  if ! listening "$port"; then
    local status=running
    gone "$harbor_pid" && { status=0; wait "$harbor_pid" || status=$?; }
    if [[ $status == running ]]; then
      echo "harbor's sockets: $(ss -Htanp | grep "pid=$harbor_pid," | head -n 5)" >&2
      echo "harbor's threads wait in: $(cat /proc/"$harbor_pid"/task/*/wchan 2>/dev/null | tr '\0' ' ')" >&2
    fi
    fail "harbor is not listening on 127.0.0.1:$port (harbor: $status); on the port: $(ss -Htan "sport = :$port" | head -n 5)"
  fi
}

stop_harbor() {
  stop "$harbor_pid"
  harbor_pid=""
  local i
  for i in "${pids[@]}"; do wait_for 10 gone "$i" || true; done
  pids=()
  wait_for 10 eval '! listening "$port"' || fail "port $port still in use after harbor ended: $(port_holders)"
}

# read_whole TEXT: strace saw harbor's one receive return all of TEXT (a
# traced call may be split over an "unfinished" and a "resumed" line).
read_whole() {
  grep -qF "\"$1\", 256, 0, NULL, NULL) = ${#1}" "$work/strace.log" ||
    fail "harbor's receive did not read '$1' whole"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

case $case in
exhaustion)
  start_harbor
  send "before exhaustion"
  # The lowest limit that leaves exactly two descriptor numbers free.
  mapfile -t open < <(ls "/proc/$harbor_pid/fd" | sort -n)
  limit=0 free=0
  declare -A used=()
  for fd in "${open[@]}"; do used[$fd]=1; done
  while ((free < 2)); do
    [[ -n ${used[$limit]:-} ]] || ((free += 1))
    ((limit += 1))
  done
  prlimit --pid "$harbor_pid" --nofile="$limit:" || fail "prlimit failed"
  log "harbor has ${#open[@]} descriptors open; soft limit now $limit"
  # Two silent peers take the last two descriptors; the next accept fails
  # with EMFILE and five more wait in the listen queue.
  hold 7
  wait_for 10 queued 5 || fail "expected 5 connections waiting while harbor is out of descriptors"
  clk=$(getconf CLK_TCK)
  before=$(cpu_ticks "$harbor_pid")
  sleep 3  # the measuring window, not a synchronisation
  after=$(cpu_ticks "$harbor_pid")
  used_ticks=$((after - before))
  log "CPU while exhausted: $used_ticks ticks in 3 s (CLK_TCK $clk)"
  alive "$harbor_pid" || fail "harbor died while out of descriptors"
  # Spinning would use a whole core, about 3 * CLK_TCK ticks; allow a tenth.
  ((used_ticks * 10 <= 3 * clk)) || fail "harbor used $used_ticks CPU ticks in 3 s while out of descriptors"
  queued 5 || fail "the listen queue changed while harbor was out of descriptors"
  # The silent peers leave: their descriptors come free, the queued
  # connections are served and the next messages get through, still under
  # the low limit.
  release
  wait_for 10 queued 0 || fail "the waiting connections were not served after descriptors came free"
  for i in $(seq 1 20); do send "after exhaustion $i"; done
  alive "$harbor_pid" || fail "harbor died"
  log "ok: no spinning while out of descriptors, served again afterwards"
  ;;

accept_faults)
  for error in ECONNABORTED EMFILE EINTR; do
    # Each thread's first three accept4 calls fail.
    start_harbor -e trace=accept4,recvfrom -e "inject=accept4:error=$error:when=1..3"
    for i in $(seq 1 15); do send "through $error $i"; done
    alive "$harbor_pid" || fail "harbor died after accept4 failed with $error"
    injected=$(grep -c "accept4.*$error.*(INJECTED)" "$work/strace.log" || true)
    ((injected >= 3)) || fail "strace injected $error into accept4 only $injected times"
    for i in $(seq 1 15); do
      read_whole "through $error $i"
    done
    stop_harbor
    log "ok: $injected accept4 calls failed with $error; 15 messages read and their connections closed"
  done
  ;;

recv_eintr)
  # Each thread's first two receives are interrupted before reading.
  start_harbor -e trace=recvfrom -e "inject=recvfrom:error=EINTR:when=1..2"
  for i in $(seq 1 15); do send "interrupted $i"; done
  alive "$harbor_pid" || fail "harbor died after an interrupted receive"
  injected=$(grep -c 'recvfrom.*EINTR.*(INJECTED)' "$work/strace.log" || true)
  ((injected >= 2)) || fail "strace injected EINTR into recvfrom only $injected times"
  for i in $(seq 1 15); do read_whole "interrupted $i"; done
  log "ok: $injected receives interrupted; every message read whole and its connection closed"
  ;;

close_busy)
  start_xvfb_here
  for round in $(seq 1 "$rounds"); do
    start_harbor
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Receiver$' | head -n1) ||
      fail "round $round: no window 'Receiver'"
    send "round $round"
    hold 15  # ten keep every worker busy, five wait watched by harbor
    wait_for 10 accepted 15 ||
      fail "round $round: expected ten busy workers and five watched connections; $(ss -Htn "sport = :$port" | wc -l) connected, queue: $(ss -Hltn "sport = :$port")"
    "$x_close_window" "$window" || fail "round $round: x_close_window failed"
    wait_for 10 gone "$harbor_pid" || fail "round $round: harbor still runs 10 s after its window was closed"
    status=0
    wait "$harbor_pid" || status=$?
    harbor_pid=""
    ((status == 0)) || fail "round $round: harbor exited with status $status"
    release
    unset 'pids[-1]'  # harbor
    wait_for 10 eval '! listening "$port"' || fail "round $round: port $port still in use: $(port_holders)"
  done
  log "ok: $rounds closes with ten busy workers and five watched connections, exit 0 each time"
  ;;

courier_epipe)
  start_xvfb_here
  "$peer" receive "$work/port" 1 90 >"$work/received.out" 2>"$work/receiver.log" &
  receiver_pid=$!
  pids+=("$receiver_pid")
  wait_for 10 test -s "$work/port" || fail "the receiver did not start"
  rport=$(cat "$work/port")
  # courier's first send fails with EPIPE; later ones go through.
  strace -f -qq --seccomp-bpf -o "$work/strace.log" -e trace=sendto -e 'inject=sendto:error=EPIPE:when=1' \
    "$courier" >"$work/courier.log" 2>&1 &
  pids+=($!)
  wait_for 10 eval 'courier_pid=$(pgrep -x -P "${pids[-1]}" courier) && [[ -n $courier_pid ]]' ||
    fail "courier did not start under strace"
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Form1$' | head -n1) ||
    fail "no window 'Form1'"
  type_into() { # X Y TEXT
    timeout 10 xdotool windowfocus --sync "$window" || fail "courier's window did not take the focus within 10 s"
    xdotool mousemove --window "$window" "$1" "$2" click 1
    xdotool key --clearmodifiers ctrl+a BackSpace
    xdotool type --delay 5 -- "$3"
  }
  press() { # MESSAGE
    type_into 150 18 127.0.0.1
    type_into 150 42 "$rport"
    type_into 150 66 "$1"
    xdotool mousemove --window "$window" 133 95 click 1
  }
  press "lost to EPIPE"
  wait_for 10 grep -q 'sendto(.*"lost to EPIPE".*EPIPE.*(INJECTED)' "$work/strace.log" ||
    fail "the first send was not made to fail with EPIPE"
  alive "$courier_pid" || fail "courier died when its send failed with EPIPE"
  press "after EPIPE"
  wait_for 20 grep -qx "after EPIPE" "$work/received.out" || fail "courier did not deliver the next message"
  grep -q "lost to EPIPE" "$work/received.out" && fail "a message whose send failed arrived anyway"
  alive "$courier_pid" || fail "courier died"
  "$x_close_window" "$window" || fail "x_close_window failed"
  wait_for 10 gone "$courier_pid" || fail "courier still runs 10 s after its window was closed"
  courier_pid=""
  status=0
  wait "${pids[-1]}" || status=$?  # strace ends with its program's exit status
  unset 'pids[-1]'
  ((status == 0)) || fail "courier exited with status $status"
  log "ok: courier survived EPIPE, delivered the next message and closed"
  ;;

*)
  echo "unknown case $case" >&2
  exit 2
  ;;
esac
