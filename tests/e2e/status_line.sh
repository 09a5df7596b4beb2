# Reading the programs' status lines the way a screen reader does: a private
# D-Bus session whose accessibility bus (AT-SPI) the programs join as they
# start. Both buses listen on files, not abstract sockets, so programs in
# other network namespaces reach them too. Sourced after lib.sh; the script
# sets $work and XDG_RUNTIME_DIR (the accessibility bus lives there).

status_line_py="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/status_line.py"
python_with_atspi=/usr/bin/python3  # Debian's, with the AT-SPI bindings
session_bus_pid="" accessibility_bus_pid=""

# start_status_reader: call before the programs start; exports what they need.
start_status_reader() {
  command -v dbus-daemon >/dev/null || fail "dbus-daemon is missing (scripts/install-deps installs it)"
  [[ -x /usr/libexec/at-spi-bus-launcher ]] || fail "at-spi2-core is missing (scripts/install-deps installs it)"
  "$python_with_atspi" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    fail "$python_with_atspi cannot import the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session-bus" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  unset AT_SPI_BUS_ADDRESS
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --print-address=3 \
    3>"$work/session-bus.address" >>"$work/dbus.log" 2>&1 &
  session_bus_pid=$!
  wait_for 10 test -s "$work/session-bus.address" || fail "the D-Bus session did not start within 10 s"
  accessibility_bus_pid=$(timeout 30 "$python_with_atspi" "$status_line_py" start 2>>"$work/dbus.log") ||
    fail "the accessibility bus did not start"
}

# stop_status_reader: the accessibility bus takes its registry with it.
stop_status_reader() {
  stop "$accessibility_bus_pid" "$session_bus_pid"
  accessibility_bus_pid="" session_bus_pid=""
}

# status_line PID: prints the status line of the process's window.
status_line() {
  timeout 30 "$python_with_atspi" "$status_line_py" read "$1" 2>>"$work/status_line.log"
}

# expect_status PID NAME EXPECTED: the process's status line reads EXPECTED.
expect_status() {
  expect_output "$2's status line" "$3" status_line "$1"
}

# watch_status PID FILE: records each text the process's status line takes,
# one a line, into FILE until stopped (at most 10 minutes); sets watch_pid.
watch_status() {
  "$python_with_atspi" "$status_line_py" watch "$1" "$2" 600 2>>"$work/status_line.log" &
  watch_pid=$!
  wait_for 20 grep -sqx ready "$2" || fail "the status line watcher did not start within 20 s"
}

# courier_on_display NAMESPACE: the test's display, this status line reader,
# and courier ($courier) in the namespace with its window on that display;
# sets courier_pid and sender (the window). status_is TEXT then tells whether
# courier's status line reads TEXT.
courier_on_display() {
  mkdir -p "$artifacts"
  export XDG_RUNTIME_DIR=$work
  start_xvfb
  start_status_reader
  ip netns exec "$1" "$courier" >"$work/courier.log" 2>&1 &
  courier_pid=$!
  sender=$(find_window Form1)
}
status_is() { [[ $(status_line "$courier_pid") == "$1" ]]; }
