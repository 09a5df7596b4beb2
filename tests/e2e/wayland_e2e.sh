#!/usr/bin/env bash
# harbor and courier as native Wayland clients: a headless weston (no X
# server anywhere), a private runtime folder, and a private D-Bus session
# with its accessibility bus, in which wayland_e2e.py runs both programs,
# fills in courier and presses Send through AT-SPI, and reads the message
# in harbor. Skipped (77) only when weston cannot start here.
# Usage: wayland_e2e.sh HARBOR_BINARY COURIER_BINARY
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
arguments "HARBOR_BINARY COURIER_BINARY" "$@"
python=/usr/bin/python3  # Debian's, with the AT-SPI bindings

work=$(mktemp -d)
weston_pid=""

cleanup() {
  # weston starts helper clients of its own (its shell's panel, an input
  # method); they share its process group and end with it.
  if [[ -n $weston_pid ]]; then
    kill -TERM -- "-$weston_pid" 2>/dev/null || true
    timeout 5 tail --pid="$weston_pid" -f /dev/null 2>/dev/null || kill -KILL -- "-$weston_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

command -v weston >/dev/null || fail "weston is missing (scripts/install-deps installs it)"
[[ $(dpkg-query -W -f='${Status}' qt6-wayland 2>/dev/null) == "install ok installed" ]] ||
  fail "Qt's Wayland platform plugin is missing (qt6-wayland; scripts/install-deps installs it)"
need_atspi "$python"

# Wayland clients find the compositor's socket in XDG_RUNTIME_DIR, which
# must be private to its user; the socket's name is this test's own.
private_runtime
export WAYLAND_DISPLAY=harbor-wayland-e2e-$$
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

# --idle-time=0: the headless output must never blank or lock while the
# test waits. setsid: weston leads a process group of its own (see cleanup).
setsid weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --idle-time=0 --no-config \
  >"$work/weston.log" 2>&1 </dev/null &
weston_pid=$!
weston_up() { [[ -S $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY ]] || ! kill -0 "$weston_pid" 2>/dev/null; }
wait_for 20 weston_up || fail "weston made no socket within 20 s"
if ! kill -0 "$weston_pid" 2>/dev/null; then
  echo "SKIP: weston cannot run here; its output:" >&2
  cat "$work/weston.log" >&2
  exit 77
fi

# Only Wayland: a program whose Wayland plugin fails must not fall back to
# another platform (there is no X display to fall back to, either).
export QT_QPA_PLATFORM=wayland

status=0
run_with_accessibility 120 "$python" "$here/wayland_e2e.py" "$@" || status=$?
if ((status != 0)); then
  echo "--- weston.log (last lines) ---" >&2
  tail -n 40 "$work/weston.log" >&2
fi
exit "$status"
