# Shell helpers shared by the packaging and window tests; sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs "$@" every 0.1 s until it succeeds or LIMIT seconds pass.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# stop PID: TERM, then KILL if it is still there after 5 s.
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  timeout 5 tail --pid="$1" -f /dev/null 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
}

# Whether something listens on TCP port $1 of this network namespace.
listening_on() { [[ -n $(ss -Hltn "sport = :$1") ]]; }

# start_xvfb DIR WIDTHxHEIGHT: starts a private X server, exports DISPLAY,
# and sets xvfb_pid.
start_xvfb() {
  local dir=$1 size=$2
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${size}x24" 3>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb_pid=$!
  wait_for 10 test -s "$dir/display" || { cat "$dir/xvfb.log" >&2; fail "Xvfb did not start within 10 s"; }
  export DISPLAY=":$(head -n1 "$dir/display")"
}
