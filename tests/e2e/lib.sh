# Shared pieces of the end-to-end scripts: finding, typing into and reading
# the fields of a real window the way a person would, and closing it.
# The including script sets $work (a scratch folder) and $artifacts.

source "$(dirname "${BASH_SOURCE[0]}")/../support/shell.sh"

# find_window CAPTION: prints the id of the visible window with that caption.
find_window() {
  local id
  id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -n1) || true
  [[ -n $id ]] || fail "no visible window named '$1' appeared within 20 s"
  echo "$id"
}

# click WINDOW X Y: a left click at window coordinates.
click() {
  timeout 10 xdotool windowfocus --sync "$1" || fail "window $1 did not take the focus within 10 s"
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# type_into WINDOW X Y TEXT: replaces the text of the field at X Y.
type_into() {
  click "$1" "$2" "$3"
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 5 -- "$4"
}

# The fields of harbor's window and of courier's, at window coordinates.
shown_port=(150 18) shown_message=(150 42) shown_from=(150 66)
to_field=(150 18) port_field=(150 42) message_field=(150 66) send_button=(133 95)

# send_from WINDOW HOST PORT TEXT: fills courier's To, Port and Message fields
# and presses Send.
send_from() {
  type_into "$1" "${to_field[@]}" "$2"
  type_into "$1" "${port_field[@]}" "$3"
  type_into "$1" "${message_field[@]}" "$4"
  click "$1" "${send_button[@]}"
}

# copy_field WINDOW X Y: clicks into the field, selects all, copies, and
# prints the clipboard.
copy_field() {
  click "$1" "$2" "$3"
  xdotool key --clearmodifiers ctrl+a ctrl+c
  timeout 5 xclip -selection clipboard -o 2>/dev/null || true
}

# expect_output WHAT EXPECTED COMMAND...: runs the command until it prints
# EXPECTED, for up to 10 s, since text reaches a window asynchronously; fails
# saying what WHAT shows, with a screenshot, otherwise.
expect_output() {
  local what=$1 expected=$2 got="" deadline=$((SECONDS + 10))
  shift 2
  while :; do
    got=$("$@") || true
    [[ $got == "$expected" ]] && return 0
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  import -window root "$artifacts/$(basename "$0" .sh)_failure.png" 2>/dev/null || true
  fail "$what shows '$got', expected '$expected'"
}

# expect_field WINDOW LABEL X Y EXPECTED: the field at X Y shows EXPECTED.
expect_field() {
  expect_output "field '$2'" "$5" copy_field "$1" "$3" "$4"
}

# close_and_expect_exit WINDOW PID NAME: closes the window as a window
# manager would and expects the program to end with status 0 within 10 s.
close_and_expect_exit() {
  local window=$1 pid=$2 name=$3 status=0
  "$x_close_window" "$window" 3>&- || fail "could not close $name's window"
  wait_for 10 eval "! kill -0 $pid 2>/dev/null" || fail "$name still runs 10 s after its window was closed"
  wait "$pid" || status=$?
  ((status == 0)) || fail "$name exited with status $status after its window was closed"
}
