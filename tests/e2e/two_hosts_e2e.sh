#!/usr/bin/env bash
# harbor and courier on two machines: two private network namespaces, the
# receiver host and the sender host, joined by a veth pair on 10.231.87.0/30.
# Nothing is added to the machine's own namespace, so the range cannot clash
# with its networks. Each host has its own Xvfb display. harbor listens on
# every address of the receiver host and must show, with the sender host's
# address in "From: ", a plain peer's message and courier's, courier's typed
# as the receiver's address and as a host name from the sender host's hosts
# file; courier must say how many bytes it sent. Status lines are read
# through AT-SPI. Needs root for the namespaces.
# Usage: two_hosts_e2e.sh HARBOR COURIER X_CLOSE_WINDOW ARTIFACT_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/status_line.sh"
arguments "HARBOR COURIER X_CLOSE_WINDOW ARTIFACT_DIR" "$@"
harbor=$1 courier=$2 x_close_window=$3 artifacts=$4
port=12345
skip_unless_root

work=$(mktemp -d)
receiver_ns=harbor-rx-$$ sender_ns=harbor-tx-$$
receiver_address=10.231.87.1 sender_address=10.231.87.2 receiver_name=receiver-host
harbor_pid="" courier_pid="" receiver_xvfb="" sender_xvfb="" x11_dirs=()

cleanup() {
  stop "$courier_pid" "$harbor_pid"
  remove_namespaces  # the veth pair goes with them
  stop_status_reader
  stop "$sender_xvfb" "$receiver_xvfb"
  rm -rf "$work" "${x11_dirs[@]}"
}
trap cleanup EXIT

# --- the two hosts ------------------------------------------------------------
make_namespace "$receiver_ns"
make_namespace "$sender_ns"
ip -n "$receiver_ns" link add rx0 type veth peer name tx0 netns "$sender_ns" || fail "cannot create the veth pair"
ip -n "$receiver_ns" address add "$receiver_address/30" dev rx0
ip -n "$sender_ns" address add "$sender_address/30" dev tx0
ip -n "$receiver_ns" link set rx0 up
ip -n "$sender_ns" link set tx0 up
# The sender host's own hosts file names the receiver; a name server, should
# anything ask one, is the sender host's loopback, where nothing listens.
printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$receiver_address" "$receiver_name" >"/etc/netns/$sender_ns/hosts"
printf 'nameserver 127.0.0.1\n' >"/etc/netns/$sender_ns/resolv.conf"

on_sender() { ip netns exec "$sender_ns" "$@"; }
receiver_listening() { [[ -n $(ss -N "$receiver_ns" -Hltn "sport = :$port") ]]; }

# The programs on the two hosts reach their displays through the socket files
# in /tmp/.X11-unix, as the displays' abstract sockets belong to the machine's
# namespace. An Xvfb that someone starts in a namespace of its own may pick
# the same display number and replace such a file, so each program sees, in
# place of /tmp/.X11-unix, a folder holding a second name of its display's
# socket. (ip netns exec gives the program a mount namespace of its own.)
# display_folder VARIABLE: sets VARIABLE to such a folder for $DISPLAY (the
# shared folder itself where a hard link cannot be made).
display_folder() {
  local folder number=${DISPLAY#:}
  folder=$(mktemp -d /tmp/two-hosts-x11.XXXXXX)  # a hard link stays within /tmp's file system
  x11_dirs+=("$folder")
  ln "/tmp/.X11-unix/X$number" "$folder/X$number" 2>/dev/null || folder=/tmp/.X11-unix
  printf -v "$1" %s "$folder"
}
# sh -c "$in_folder" FOLDER PROGRAM: the program replaces the shell (as it
# replaces ip netns exec), so $! is the program's own id.
in_folder='mount --bind "$0" /tmp/.X11-unix && exec "$1"'

# --- displays, the status line reader and the programs -----------------------------
mkdir -p "$artifacts" "$work/receiver-x" "$work/sender-x"
export XDG_RUNTIME_DIR=$work
start_xvfb "$work/sender-x"
sender_display=$DISPLAY sender_xvfb=$xvfb_pid
display_folder sender_x11
start_xvfb "$work/receiver-x"
receiver_display=$DISPLAY receiver_xvfb=$xvfb_pid
display_folder receiver_x11
start_status_reader

ip netns exec "$receiver_ns" sh -c "$in_folder" "$receiver_x11" "$harbor" >"$work/harbor.log" 2>&1 &
harbor_pid=$!
receiver=$(find_window Receiver)
wait_for 10 receiver_listening || fail "harbor is not listening on port $port of the receiver host after 10 s"
DISPLAY=$sender_display ip netns exec "$sender_ns" sh -c "$in_folder" "$sender_x11" "$courier" \
  >"$work/courier.log" 2>&1 &
courier_pid=$!
sender=$(DISPLAY=$sender_display find_window Form1)

# --- a plain peer on the sender host ------------------------------------------
text="hello from the sender host"
on_sender python3 "$here/peer.py" "$receiver_address" "$port" "$text" 10 >"$work/peer.out" 2>>"$work/peer.log" ||
  fail "the peer on the sender host could not deliver its message (exit $?)"
peer_port=$(awk '$1 == "port" {print $2}' "$work/peer.out")
expect_field "$receiver" "Message:" "${shown_message[@]}" "$text"
expect_field "$receiver" "From:" "${shown_from[@]}" "$sender_address"
expect_field "$receiver" "Port Number:" "${shown_port[@]}" "$peer_port"
expect_status "$harbor_pid" harbor "${#text} bytes received!"
echo "ok: a plain peer's message from $sender_address:$peer_port shown on the receiver host"

# --- courier on the sender host, to the receiver's address and by name ----------------
# press DESTINATION TEXT: types into courier and presses "Send"; harbor must
# show TEXT from the sender host and courier must say it sent it.
press() {
  local destination=$1 text=$2
  DISPLAY=$sender_display send_from "$sender" "$destination" "$port" "$text"
  expect_field "$receiver" "Message:" "${shown_message[@]}" "$text"
  expect_field "$receiver" "From:" "${shown_from[@]}" "$sender_address"
  expect_status "$harbor_pid" harbor "${#text} bytes received!"
  expect_status "$courier_pid" courier "${#text} bytes sent!"
}

press "$receiver_address" "courier across the link"
echo "ok: courier's message to $receiver_address shown with From: $sender_address; courier says it sent it"
press "$receiver_name" "courier to a host name"
echo "ok: courier's message to '$receiver_name' (the sender host's hosts file) shown; courier says it sent it"

DISPLAY=$receiver_display import -window root "$artifacts/two_hosts_e2e_receiver.png" || fail "screenshot failed"
DISPLAY=$sender_display import -window root "$artifacts/two_hosts_e2e_sender.png" || fail "screenshot failed"

DISPLAY=$sender_display close_and_expect_exit "$sender" "$courier_pid" courier
courier_pid=""
close_and_expect_exit "$receiver" "$harbor_pid" harbor
harbor_pid=""
echo "ok: both windows closed, both programs exited with status 0"
echo "two_hosts_e2e: all checks passed"
