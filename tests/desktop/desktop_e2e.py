"""harbor behind another window, as a person at a desktop meets it.

Runs inside a private D-Bus session on a private X display with icewm as
the window manager (desktop_e2e.sh sets them up). A notification service of
the test's own (notification_service.py) records what harbor posts; harbor's
window is read through AT-SPI and the window manager's properties (xprop).

Checks, in order: the status line's description says where harbor listens;
a message while another window is in front raises the attention request and
one notification naming the text (escaped) and the sender; activating harbor
ends the request; a message while harbor is in front and a connection that
brings no byte do neither; a burst of a few hundred messages gives few
notifications, each replacing the one before, the last naming the newest;
with the service gone, and with no session bus at all, harbor goes on
showing messages and asking for attention, and closes cleanly.

Usage: /usr/bin/python3 desktop_e2e.py HARBOR X_CLOSE_WINDOW ARTIFACT_DIR
"""

import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
import atspi_e2e as a11y  # noqa: E402  (AT-SPI reading, bounded waits, running the programs)
from atspi_e2e import Failure, Programs, arguments, expect_equal, run, run_check, stop, wait_for  # noqa: E402

PORT = 12345
# The burst's size and the pause between its messages; the measurement in
# docs/performance.md runs BURST=10000 BURST_GAP=0 desktop_e2e.sh ...
BURST = int(os.environ.get("BURST", "300"))
BURST_GAP = float(os.environ.get("BURST_GAP", "0.01"))
ATTENTION = "_NET_WM_STATE_DEMANDS_ATTENTION"

programs = Programs("desktop-e2e-")
record_path = os.path.join(programs.logs, "notifications.jsonl")
start = programs.start


# --- the desktop's view of harbor ------------------------------------------------------

def window_id(*search):
    return int(run("timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", *search).split()[0])


def active_window():
    value = run("xprop", "-root", "_NET_ACTIVE_WINDOW").strip().rsplit(" ", 1)[-1]
    try:
        return int(value, 16)
    except ValueError:
        return None


def asks_for_attention(window):
    return ATTENTION in run("xprop", "-id", str(window), "_NET_WM_STATE")


def harbor_knows_itself_active():
    """Whether harbor's window reports itself active (Qt learns of a change
    of focus a little after the window manager makes it)."""
    window = a11y.top_level("harbor", "frame", "Receiver")
    return window is not None and window.get_state_set().contains(a11y.Atspi.StateType.ACTIVE)


def activate(window, harbor_window):
    run("timeout", "10", "xdotool", "windowactivate", "--sync", str(window))
    wait_for(f"window {window} active", lambda: active_window() == window, seconds=10)
    if harbor_window is not None:
        wait_for("harbor knowing whether it is in front",
                 lambda: harbor_knows_itself_active() == (window == harbor_window), seconds=10)


def notifications():
    if not os.path.exists(record_path):
        return []
    with open(record_path) as record:
        return [json.loads(line) for line in record if line.endswith("\n")]


def harbor_state():
    return a11y.window_state("harbor", "Receiver")


def harbor_shows(message=None, status=None):
    state = harbor_state()
    if not state:
        return False
    fields = dict(state["fields"])
    return ((message is None or fields.get("Message") == message)
            and (status is None or state["status"] == status))


def status_description():
    window = a11y.top_level("harbor", "frame", "Receiver")
    for child in a11y.children(window) if window else []:
        if a11y.role(child) == "status bar":
            return child.get_description()
    return None


def send(text):
    """Sends text on a new connection; returns the connection's own port once
    harbor has closed it."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as connection:
        own_port = connection.getsockname()[1]
        connection.sendall(text.encode())
        connection.shutdown(socket.SHUT_WR)
        if connection.recv(1) != b"":
            raise Failure("harbor wrote to a sender")
    return own_port


def machine_addresses():
    """IPv4 addresses of the interfaces that are up, loopback only if alone."""
    lines = run("ip", "-4", "-o", "addr", "show", "up").splitlines()
    addresses = [line.split()[3].split("/")[0] for line in lines]
    network = [a for a in addresses if not a.startswith("127.")]
    return network or addresses


# --- the checks ---------------------------------------------------------------------------

def check(harbor_path, x_close_window):
    a11y.Atspi.get_desktop(0).get_child_count()
    start(["icewm"], "icewm")
    wait_for("icewm managing the display",
             lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
    service = start([sys.executable, os.path.join(HERE, "notification_service.py"), record_path], "service")
    wait_for("the notification service on the bus",
             lambda: "ready" in open(programs.output_path("service")).read())

    if run("ss", "-Hltn", f"sport = :{PORT}").strip():
        raise Failure(f"port {PORT} is already in use by another program; stop it and rerun")
    harbor = start([harbor_path], "harbor")
    window = window_id("--name", "^Receiver$")
    wait_for("harbor in AT-SPI", harbor_state)

    # Where to send: the status line's description, read as a screen reader does.
    description = wait_for("the status line's description", status_description)
    addresses = machine_addresses()
    prefix = f"Listening on port {PORT} at "
    if not description.startswith(prefix) or not set(description[len(prefix):].split(", ")) & set(addresses):
        raise Failure(f"the status line's description {description!r} names neither port {PORT} "
                      f"nor an address of this machine ({', '.join(addresses)})")
    expect_equal("harbor's status line", harbor_state()["status"], "")
    print(f"ok: status line description {description!r}")

    # Another window in front; harbor behind it.
    start(["xmessage", "-geometry", "+300+300", "in front of harbor"], "xmessage")
    front = window_id("--class", "^Xmessage$")
    activate(front, window)

    text = 'hi <b>"there"</b> & you'
    sender_port = send(text)
    wait_for("a notification for the message", lambda: len(notifications()) == 1)
    first = notifications()[0]
    expect_equal("app_name", first["app_name"], "harbor")
    expect_equal("app_icon", first["app_icon"], "io.github.harbor_courier.harbor")
    expect_equal("hints", (first["hints"], first["hint_types"]),
                 ({"desktop-entry": "io.github.harbor_courier.harbor"}, {"desktop-entry": "s"}))
    expect_equal("summary", first["summary"], f"Message from 127.0.0.1 port {sender_port}")
    expect_equal("body", first["body"], "hi &lt;b&gt;&quot;there&quot;&lt;/b&gt; &amp; you")
    expect_equal("replaces_id", first["replaces_id"], 0)
    wait_for("harbor asking for attention", lambda: asks_for_attention(window), seconds=10)
    expect_equal("the active window", active_window(), front)
    print(f"ok: behind another window: attention requested, notification {first}")

    activate(window, window)
    wait_for("the attention request ending on activation", lambda: not asks_for_attention(window), seconds=10)
    print("ok: activating harbor ended the attention request")

    # In front: shown, nothing more. Then a connection that brings no byte.
    send("seen in front")
    wait_for("harbor showing the message sent while in front", lambda: harbor_shows("seen in front"))
    activate(front, window)
    empty_port = send("")
    wait_for("harbor showing the empty connection", lambda: harbor_shows("", "0 bytes received!"))
    if asks_for_attention(window):
        raise Failure("a connection that brought no byte asked for attention")
    count = len(notifications())
    send("behind again")
    wait_for("the notification for the next message", lambda: len(notifications()) > count)
    wait_for("harbor asking for attention again", lambda: asks_for_attention(window), seconds=10)
    for posted in notifications()[1:]:
        if posted["body"] == "seen in front" or str(empty_port) in posted["summary"]:
            raise Failure(f"notified while in front or for a connection with no byte: {posted}")
    expect_equal("the notification after them", notifications()[-1]["body"], "behind again")
    print("ok: nothing posted for a message while in front, nor for a connection with no byte")

    # A burst: the first at once, then at most one a second, each replacing
    # the one before, the last naming the newest message.
    # Spread over about three seconds by default, so the pace shows.
    before = len(notifications())
    started = time.monotonic()
    for i in range(1, BURST + 1):
        send(f"burst {i}")
        time.sleep(BURST_GAP)
    sent_in = time.monotonic() - started
    wait_for(f"the notification for 'burst {BURST}'",
             lambda: notifications()[-1]["body"] == f"burst {BURST}", seconds=30)
    burst = notifications()[before:]
    bodies = [int(posted["body"].split()[1]) for posted in burst]
    if bodies != sorted(set(bodies)):
        raise Failure(f"the burst's notifications are not in order: {bodies}")
    last_id = notifications()[before - 1]["id"]
    for posted in burst:
        expect_equal("replaces_id in the burst", posted["replaces_id"], last_id)
        last_id = posted["id"]
    span = burst[-1]["time"] - burst[0]["time"]
    gaps = [b["time"] - a["time"] for a, b in zip(burst, burst[1:])]
    if len(burst) > span + 2 or any(gap < 0.99 for gap in gaps):
        raise Failure(f"{len(burst)} notifications over {span:.1f} s for {BURST} messages: {gaps}")
    print(f"ok: {BURST} messages sent in {sent_in:.1f} s gave {len(burst)} notifications "
          f"over {span:.1f} s, the last 'burst {BURST}', each replacing the one before")

    # The service gone: harbor goes on as before.
    stop(service)
    activate(window, window)
    activate(front, window)
    send("no service")
    wait_for("harbor showing a message with no notification service", lambda: harbor_shows("no service"))
    wait_for("harbor asking for attention with no service", lambda: asks_for_attention(window), seconds=10)
    for i in range(20):
        send(f"still {i}")
    wait_for("harbor showing the last of 20 more", lambda: harbor_shows("still 19", "8 bytes received!"))
    close(window, harbor, x_close_window)
    print("ok: with no notification service harbor shows messages, asks for attention and closes cleanly")

    # No session bus at all (so no AT-SPI either).
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=f"unix:path={programs.logs}/no-session-bus")
    harbor = start([harbor_path], "harbor-no-bus", env=env)
    window = window_id("--name", "^Receiver$")
    # The window manager gives a new window the focus: turn away only after.
    wait_for("the new harbor window in front", lambda: active_window() == window, seconds=10)
    wait_for("harbor listening", lambda: run("ss", "-Hltn", f"sport = :{PORT}").strip())
    activate(front, None)
    # Qt learns that its window is behind a little after the window manager
    # changed the focus, and the test cannot read harbor here to wait for
    # that: a message each round until one asks for attention.
    wait_for("harbor asking for attention with no session bus",
             lambda: send("no bus") and asks_for_attention(window), seconds=10)
    close(window, harbor, x_close_window, readable=False)
    print("ok: with no session bus harbor shows messages, asks for attention and closes cleanly")

    for label, process in programs.started:
        if label.startswith("harbor") and process.returncode not in (0, None):
            raise Failure(f"{label} exited with status {process.returncode}")


def close(window, harbor, x_close_window, readable=True):
    # As a person does: to the window, then close it.
    activate(window, window if readable else None)
    wait_for("the attention request ending", lambda: not asks_for_attention(window), seconds=10)
    subprocess.run([x_close_window, str(window)], check=True, timeout=10)
    try:
        status = harbor.wait(10)
    except subprocess.TimeoutExpired:
        raise Failure("harbor still runs 10 s after its window was closed")
    expect_equal("harbor's exit status", status, 0)


def show_notifications(out):
    for posted in notifications()[-5:]:
        print(f"notification: {posted}", file=out)


if __name__ == "__main__":
    harbor_path, x_close_window, artifacts = arguments("HARBOR X_CLOSE_WINDOW ARTIFACT_DIR")
    os.makedirs(artifacts, exist_ok=True)
    run_check("desktop_e2e", lambda: check(harbor_path, x_close_window), programs, artifacts,
              diagnose=show_notifications, errors=(subprocess.CalledProcessError, OSError), output_tail=3000)
