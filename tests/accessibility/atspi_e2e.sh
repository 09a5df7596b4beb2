#!/usr/bin/env bash
# What a screen reader sees of the real harbor and courier: sets up a private
# X display (Xvfb), a private runtime folder and a private D-Bus session with
# its accessibility bus, and runs atspi_e2e.py in them, bounded in time.
# Usage: atspi_e2e.sh HARBOR_BINARY COURIER_BINARY ARTIFACT_DIR
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 HARBOR_BINARY COURIER_BINARY ARTIFACT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # Debian's, with the AT-SPI bindings

work=$(mktemp -d)
xvfb_pid=""

source "$here/../support/shell.sh"

cleanup() {
  [[ -z $xvfb_pid ]] || stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

command -v dbus-run-session >/dev/null || fail "dbus-run-session is missing (scripts/install-deps installs it)"
[[ -x /usr/libexec/at-spi-bus-launcher ]] || fail "at-spi2-core is missing (scripts/install-deps installs it)"
"$python" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  fail "$python cannot import the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)"

start_xvfb

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

status=0
run_with_accessibility 120 "$python" "$here/atspi_e2e.py" "$@" || status=$?
exit "$status"
