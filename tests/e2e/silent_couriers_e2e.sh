#!/usr/bin/env bash
# Ten courier windows hold all ten of harbor's workers with the connections
# they make at start-up and never write. A plain peer's message then waits:
# it must not be shown before the couriers have been silent for 10 s, and
# must be shown soon after, by giving up one courier's connection, which
# shows nothing. That courier's next press goes out on a fresh connection
# and is shown. All on one Xvfb display; status lines read through AT-SPI.
# Usage: silent_couriers_e2e.sh HARBOR COURIER X_CLOSE_WINDOW ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/status_line.sh"
arguments "HARBOR COURIER X_CLOSE_WINDOW ARTIFACT_DIR" "$@"
harbor=$1 courier=$2 x_close_window=$3 artifacts=$4
port=12345
couriers=10       # harbor's workers
silence_ms=10000  # how long a connection must have been silent to be given up
slack_ms=3000     # for the give-up's grace and a slow (sanitizer) build

work=$(mktemp -d)
xvfb_pid="" harbor_pid="" watch_pid="" peer_pid="" courier_pids=()
declare -A windows=()  # courier's window by process id

cleanup() {
  [[ -z $harbor_pid ]] || kill -CONT "$harbor_pid" 2>/dev/null || true
  stop "${courier_pids[@]}" "$peer_pid" "$watch_pid" "$harbor_pid"
  stop_status_reader
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000)); }
queued() { [[ $(ss -Hltn "sport = :$port" | awk '{print $2}') == "$1" ]]; }
# accepted COUNT: COUNT connections taken off the listen queue and open at
# harbor's end (a peer that has sent its message and its end is close-wait).
accepted() { [[ $(ss -Htn state established state close-wait "( sport = :$port )" | wc -l) == "$1" ]] && queued 0; }
# The couriers whose connections to harbor are up, by process id.
connected_couriers() {
  ss -Htnp state established "( dport = :$port )" | grep -o '"courier",pid=[0-9]*' | cut -d= -f2 | sort -u
}
# The local ports of the couriers' connections to harbor, whatever their state.
courier_ports() {
  ss -Htnp "( dport = :$port )" | awk '/"courier"/ {sub(/.*:/, "", $4); print $4}'
}

mkdir -p "$artifacts"
start_xvfb
export XDG_RUNTIME_DIR=$work
start_status_reader
listening "$port" && fail "port $port is already in use by another program; stop it and rerun"

"$harbor" >"$work/harbor.log" 2>&1 &
harbor_pid=$!
receiver=$(find_window Receiver)
wait_for 10 listening "$port" || fail "harbor is not listening on port $port after 10 s"
watch_status "$harbor_pid" "$work/harbor-status.txt"

# --- ten couriers, accepted together ----------------------------------------------
# While harbor is stopped the kernel still completes the couriers' handshakes
# and queues them, so their silence starts, at harbor's accept, within a moment
# of each other however long the windows take to come up.
kill -STOP "$harbor_pid"
for i in $(seq "$couriers"); do
  "$courier" >"$work/courier$i.log" 2>&1 &
  courier_pids+=($!)
done
for pid in "${courier_pids[@]}"; do
  id=$(timeout 60 xdotool search --sync --all --onlyvisible --pid "$pid" --name '^Form1$' | head -n1) || true
  [[ -n $id ]] || fail "courier $pid showed no window within 60 s"
  windows[$pid]=$id
done
wait_for 30 queued "$couriers" ||
  fail "expected the $couriers couriers' start-up connections to wait for harbor; queue: $(ss -Hltn "sport = :$port")"
resumed_ms=$(now_ms)
kill -CONT "$harbor_pid"
wait_for 10 accepted "$couriers" ||
  fail "harbor did not accept the $couriers couriers' connections; $(ss -Htn "sport = :$port" | wc -l) connected, queue: $(ss -Hltn "sport = :$port")"
accepted_ms=$(now_ms)
echo "ok: $couriers couriers connected at start-up and hold every worker, accepted within $((accepted_ms - resumed_ms)) ms"

# --- the eleventh waits until the couriers have been silent for 10 s ----------------
text="the eleventh, who waited"
python3 "$here/peer.py" 127.0.0.1 "$port" "$text" 60 >"$work/peer.out" 2>>"$work/peer.log" &
peer_pid=$!
wait_for 10 grep -q '^port ' "$work/peer.out" || fail "the eleventh peer did not connect"
connected_ms=$(now_ms)
peer_port=$(awk '$1 == "port" {print $2}' "$work/peer.out")
# Every worker serves a courier, so harbor takes the eleventh off the listen
# queue and watches it until a worker is free.
wait_for 5 accepted $((couriers + 1)) || fail "harbor did not take the eleventh connection off the listen queue; queue: $(ss -Hltn "sport = :$port")"

# Sample the Port Number: field until it shows the eleventh's port; nothing
# else may appear (a silent courier is no message), and the eleventh not
# before the couriers' 10 s of silence are up.
latest_ms=$((accepted_ms > connected_ms - silence_ms ? accepted_ms : connected_ms - silence_ms))
deadline_ms=$((latest_ms + silence_ms + slack_ms))
early_samples=0
while :; do
  shown=$(copy_field "$receiver" "${shown_port[@]}")
  sampled_ms=$(now_ms)
  if [[ $shown == "$peer_port" ]]; then
    ((sampled_ms >= resumed_ms + silence_ms)) ||
      fail "the eleventh was shown $((sampled_ms - resumed_ms)) ms after the couriers' connections were accepted, before their 10 s of silence"
    break
  fi
  [[ -z $shown ]] || fail "harbor shows port '$shown', which is neither empty nor the eleventh's $peer_port"
  ((sampled_ms < resumed_ms + silence_ms)) && early_samples=$((early_samples + 1))
  ((sampled_ms <= deadline_ms)) ||
    fail "the eleventh was not shown $((sampled_ms - accepted_ms)) ms after the couriers' connections were accepted"
  sleep 0.1
done
((early_samples >= 3)) || fail "only $early_samples samples before the 10 s were up; too few to tell"
echo "ok: $early_samples samples in the couriers' first 10 s of silence showed nothing;" \
  "the eleventh was shown $((sampled_ms - connected_ms)) ms after it connected," \
  "$((sampled_ms - accepted_ms)) ms after the couriers' connections were accepted"
expect_field "$receiver" "Message:" "${shown_message[@]}" "$text"
expect_field "$receiver" "From:" "${shown_from[@]}" 127.0.0.1
expect_status "$harbor_pid" harbor "${#text} bytes received!"
wait_for 10 grep -qx closed "$work/peer.out" || fail "harbor did not close the eleventh's connection"

# Exactly one courier gave way.
wait_for 10 eval '(($(connected_couriers | wc -l) == couriers - 1))' ||
  fail "expected $((couriers - 1)) couriers still connected, found $(connected_couriers | wc -l)"
given_up=$(printf '%s\n' "${courier_pids[@]}" | sort | comm -23 - <(connected_couriers))
[[ $(wc -w <<<"$given_up") == 1 ]] || fail "expected one courier given up, found: $given_up"
echo "ok: one courier's connection given up (process $given_up); $((couriers - 1)) still held"

# --- that courier's next press goes out on a fresh connection -------------------------
old_ports=$(courier_ports)
window=${windows[$given_up]}
xdotool windowraise "$window"  # the couriers' windows lie on top of each other
typed="pressed after the give-up, on a fresh connection"
send_from "$window" 127.0.0.1 "$port" "$typed"
expect_field "$receiver" "Message:" "${shown_message[@]}" "$typed"
expect_field "$receiver" "From:" "${shown_from[@]}" 127.0.0.1
expect_status "$harbor_pid" harbor "${#typed} bytes received!"
expect_status "$given_up" courier "${#typed} bytes sent!"
shown=$(copy_field "$receiver" "${shown_port[@]}")
! grep -qx "$shown" <<<"$old_ports" || fail "the press was shown from port $shown, a connection made before it"
(($(connected_couriers | grep -cvx "$given_up") == couriers - 1)) ||
  fail "a press with a worker free gave up another courier"
import -window root "$artifacts/silent_couriers_e2e.png" || fail "screenshot failed"
echo "ok: the given-up courier's press was shown and it says '${#typed} bytes sent!'; the other couriers are still held"

# --- harbor's status line only ever told of the two messages --------------------------
stop "$watch_pid"
watch_pid=""
statuses=$(grep -vx ready "$work/harbor-status.txt" | uniq | paste -sd '|')
expected="${#text} bytes received!|${#typed} bytes received!"
[[ $statuses == "$expected" ]] || fail "harbor's status line read '$statuses' in turn, expected '$expected'"
echo "ok: harbor's status line read only '$expected' in turn"

close_and_expect_exit "$receiver" "$harbor_pid" harbor
harbor_pid=""
echo "ok: harbor exited with status 0 after its window was closed with $((couriers - 1)) silent couriers connected"
echo "silent_couriers_e2e: all checks passed"
