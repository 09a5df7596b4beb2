#!/usr/bin/env bash
# What a screen reader sees of the real harbor and courier: sets up a private
# X display (Xvfb), a private runtime folder and a private D-Bus session with
# its accessibility bus, and runs atspi_e2e.py in them, bounded in time.
# Usage: atspi_e2e.sh HARBOR_BINARY COURIER_BINARY ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/shell.sh"
arguments "HARBOR_BINARY COURIER_BINARY ARTIFACT_DIR" "$@"
python=/usr/bin/python3  # Debian's, with the AT-SPI bindings

work=$(mktemp -d)
xvfb_pid=""

cleanup() {
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

need_atspi "$python"
start_xvfb
private_runtime

status=0
run_with_accessibility 120 "$python" "$here/atspi_e2e.py" "$@" || status=$?
exit "$status"
