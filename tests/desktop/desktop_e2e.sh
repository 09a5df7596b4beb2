#!/usr/bin/env bash
# harbor behind another window on a desktop: a private X display (Xvfb) with
# a window manager (icewm), a private D-Bus session with its accessibility
# bus, and a notification service of the test's own; desktop_e2e.py runs the
# checks in them, bounded in time.
# Usage: desktop_e2e.sh HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/shell.sh"
arguments "HARBOR_BINARY X_CLOSE_WINDOW_BINARY ARTIFACT_DIR" "$@"
python=/usr/bin/python3  # Debian's, with the GObject and AT-SPI bindings

work=$(mktemp -d)
xvfb_pid=""

cleanup() {
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

for tool in icewm xmessage xprop xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
need_atspi "$python"
start_xvfb
private_runtime

# The window manager and the service end with the session too.
status=0
run_with_accessibility 170 "$python" "$here/desktop_e2e.py" "$@" || status=$?
exit "$status"
