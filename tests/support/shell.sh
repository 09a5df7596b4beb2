# Shell helpers for the tests that drive the real programs; sourced, not run.
# A script may set $work, its scratch folder: fail shows the *.log files there;
# and $fail_context, a word fail puts before its message.

# fail MESSAGE: prints it, and the programs' logs, and exits.
fail() {
  echo "FAIL${fail_context:+ [$fail_context]}: $*" >&2
  local log
  for log in "${work:-/nonexistent}"/*.log; do
    [[ -s $log ]] || continue
    echo "--- $(basename "$log") (last lines) ---" >&2
    tail -n 40 "$log" >&2
  done
  exit 1
}

# stop PID: TERM, then KILL if it is still there after 5 s.
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  timeout 5 tail --pid="$1" -f /dev/null 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
}

# wait_for SECONDS COMMAND...: runs the command every 0.05 s until it
# succeeds or the time is up.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# listening PORT: whether something listens on that TCP port.
listening() { [[ -n $(ss -Hltn "sport = :$1") ]]; }

# start_xvfb [DIR [WIDTHxHEIGHT]]: a private X server (its files in DIR,
# $work by default); exports DISPLAY and sets xvfb_pid. -noreset: by
# default the server resets each time its last client leaves, and a
# program that connects during the reset can wait forever for the
# server's greeting (harbor, restarted right after closing, sometimes did).
# The programs on it get a session bus address where there is none, so no
# message a test sends becomes a notification on the desktop of whoever runs
# the tests; a test that wants a bus starts its own.
start_xvfb() {
  local dir=${1:-$work} size=${2:-1280x1024}
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${size}x24" 3>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb_pid=$!
  wait_for 10 test -s "$dir/display" || fail "Xvfb did not start within 10 s"
  export DISPLAY=":$(head -n1 "$dir/display")" QT_QPA_PLATFORM=xcb
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus"
  unset WAYLAND_DISPLAY
}

# run_with_accessibility SECONDS PYTHON SCRIPT [ARGS...]: runs the script in
# a private session bus with its accessibility bus; returns its status.
# timeout signals its whole process group, so the buses and the programs the
# script started end with it. The accessibility bus is started on demand by
# the session bus; on a busy machine that takes longer than the AT-SPI
# library waits for it, so its address is asked for first with a wait of
# our own.
run_with_accessibility() {
  local seconds=$1 python=$2 script=$3
  shift 3
  local status=0
  timeout -k 5 "$seconds" dbus-run-session -- bash -c '
    dbus-send --session --print-reply=literal --reply-timeout=60000 --dest=org.a11y.Bus \
      /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null || { echo "FAIL: no accessibility bus within 60 s" >&2; exit 1; }
    exec "$0" "$@"' "$python" "$script" "$@" || status=$?
  ((status != 124)) || echo "FAIL: $(basename "$script") did not finish within $seconds s" >&2
  return "$status"
}
