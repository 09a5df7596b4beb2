# Shell helpers for the tests that drive the real programs; sourced, not run.
# A script may set $work, its scratch folder: fail shows the *.log files there;
# and $fail_context, a word fail puts before its message.

# arguments USAGE "$@": exits with status 2 and the usage line unless the
# script was given one argument for each word of USAGE.
arguments() {
  local words
  read -ra words <<<"$1"
  shift
  (($# == ${#words[@]})) || { echo "usage: $0 ${words[*]}" >&2; exit 2; }
}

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

# stop PID...: each in turn, TERM, then KILL if it is still there after 5 s;
# an empty PID (a process not started) is passed over.
stop() {
  local pid
  for pid in "$@"; do
    [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || continue
    timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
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
# a private session bus with its accessibility bus, which the programs it
# starts join; returns its status.
# timeout signals its whole process group, so the buses and the programs the
# script started end with it. The accessibility bus is started on demand by
# the session bus; on a busy machine that takes longer than the AT-SPI
# library waits for it, so its address is asked for first with a wait of
# our own.
run_with_accessibility() {
  local seconds=$1 python=$2 script=$3
  shift 3
  local status=0
  env -u AT_SPI_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    timeout -k 5 "$seconds" dbus-run-session -- bash -c '
    dbus-send --session --print-reply=literal --reply-timeout=60000 --dest=org.a11y.Bus \
      /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null || { echo "FAIL: no accessibility bus within 60 s" >&2; exit 1; }
    exec "$0" "$@"' "$python" "$script" "$@" || status=$?
  ((status != 124)) || echo "FAIL: $(basename "$script") did not finish within $seconds s" >&2
  return "$status"
}

# need_atspi PYTHON: fails unless the session bus, the accessibility bus and
# PYTHON's bindings for AT-SPI and GIO are there.
need_atspi() {
  command -v dbus-run-session >/dev/null || fail "dbus-run-session is missing (scripts/install-deps installs it)"
  [[ -x /usr/libexec/at-spi-bus-launcher ]] || fail "at-spi2-core is missing (scripts/install-deps installs it)"
  "$1" -c 'import gi; gi.require_version("Atspi", "2.0"); gi.require_version("Gio", "2.0")' 2>/dev/null ||
    fail "$1 cannot import the GObject and AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)"
}

# private_runtime: a runtime folder in $work, private to its user as the
# programs and the buses want it, as XDG_RUNTIME_DIR.
private_runtime() {
  mkdir -m 700 "$work/runtime"
  export XDG_RUNTIME_DIR=$work/runtime
}

# --- network namespaces of a test's own (root only) ---------------------------
namespaces=()

# skip_unless_root: network namespaces need root; the test is skipped (77)
# without.
skip_unless_root() {
  if ((EUID != 0)); then
    echo "SKIP: network namespaces need root"
    exit 77
  fi
}

# make_namespace NAME: a network namespace with its loopback up, and the
# folder /etc/netns/NAME, whose files ip netns exec puts over /etc's for what
# runs there. The script's cleanup calls remove_namespaces.
make_namespace() {
  ip netns add "$1" || fail "cannot create the network namespace $1"
  namespaces+=("$1")
  mkdir -p "/etc/netns/$1"
  ip -n "$1" link set lo up
}

# remove_namespaces: stops whatever still runs in them (this test started
# it), deletes them (links between them go with them) and their files.
remove_namespaces() {
  local ns pid
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop "$pid"; done
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  namespaces=()
}

# start_name_server NAMESPACE QUESTIONS silent|nxdomain: a name server on
# the namespace's 127.0.0.1:53 that writes each name it is asked for as a
# line of QUESTIONS and then never answers, or answers that no such name
# exists. It ends with the namespace (remove_namespaces).
start_name_server() {
  ip netns exec "$1" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/name_server.py" "$2" "$3" \
    >"$work/name_server.log" 2>&1 &
  wait_for 10 grep -sqx ready "$2" || fail "the name server did not start within 10 s"
}
