#!/usr/bin/env bash
# harbor behind another window on a desktop: a private X display (Xvfb) with
# a window manager (icewm), a private D-Bus session with its accessibility
# bus, and a notification service of the test's own; desktop_e2e.py runs the
# checks in them, bounded in time.
# Usage: desktop_e2e.sh HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # Debian's, with the GObject and AT-SPI bindings

work=$(mktemp -d)
xvfb_pid=""

source "$here/../support/shell.sh"

cleanup() {
  [[ -z $xvfb_pid ]] || stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

for tool in dbus-run-session icewm xmessage xprop xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
[[ -x /usr/libexec/at-spi-bus-launcher ]] || fail "at-spi2-core is missing (scripts/install-deps installs it)"
"$python" -c 'import gi; gi.require_version("Atspi", "2.0"); gi.require_version("Gio", "2.0")' 2>/dev/null ||
  fail "$python cannot import the GObject and AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)"

start_xvfb

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

# The window manager and the service end with the session too.
status=0
run_with_accessibility 170 "$python" "$here/desktop_e2e.py" "$@" || status=$?
exit "$status"
