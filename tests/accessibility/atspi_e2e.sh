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

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    timeout 5 tail --pid="$xvfb_pid" -f /dev/null 2>/dev/null || kill -KILL "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

command -v dbus-run-session >/dev/null || fail "dbus-run-session is missing (scripts/install-deps installs it)"
[[ -x /usr/libexec/at-spi-bus-launcher ]] || fail "at-spi2-core is missing (scripts/install-deps installs it)"
"$python" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  fail "$python cannot import the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
deadline=$((SECONDS + 10))
until [[ -s $work/display ]]; do
  ((SECONDS < deadline)) || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
  sleep 0.1
done

mkdir -m 700 "$work/runtime"
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY XDG_RUNTIME_DIR=$work/runtime
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

# timeout signals its whole process group: the session bus, the
# accessibility bus and the programs end with it.
status=0
timeout -k 5 90 dbus-run-session -- "$python" "$here/atspi_e2e.py" "$@" || status=$?
((status != 124)) || echo "FAIL: atspi_e2e.py did not finish within 90 s" >&2
exit "$status"
