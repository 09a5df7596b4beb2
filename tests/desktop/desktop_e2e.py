"""harbor behind another window, as a person at a desktop meets it.

Runs inside a private D-Bus session on a private X display with icewm as
the window manager (desktop_e2e.sh sets them up). A notification service of
the test's own (notification_service.py) records what harbor posts; harbor's
window is read through AT-SPI and the window manager's properties (xprop).

Checks, in order: the status line's description says where harbor listens;
a message while another window is in front raises the attention request
(the EWMH state and the WM_HINTS urgency flag) and one notification naming
the text (escaped) and the sender, with the default action; activating
harbor ends the request; a message while harbor is in front and a connection
that brings no byte do neither; two senders a fraction of a second apart get
a notification each, and a sender's next message updates its own;
activating harbor withdraws the notification of the message it shows and
no other; a click on a notification brings harbor to the front; a message
followed at once by a connection that brings nothing is notified, round
after round; a burst of a few hundred messages gives few notifications, each
replacing the one before, the last naming the newest; with the service gone,
and with no session bus at all, harbor goes on showing messages and asking
for attention, and closes cleanly; a server that reads no markup gets the
text as it is.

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
from gi.repository import Gio, GLib  # noqa: E402

PORT = 12345
# The burst's size and the pause between its messages; the measurement in
# docs/performance.md runs BURST=10000 BURST_GAP=0 desktop_e2e.sh ...
BURST = int(os.environ.get("BURST", "300"))
BURST_GAP = float(os.environ.get("BURST_GAP", "0.01"))
# For measuring only: BURST_SENDERS=30 sends the burst from 30 addresses in
# turn and prints what it cost instead of checking one sender's pace.
BURST_SENDERS = int(os.environ.get("BURST_SENDERS", "1"))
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


def urgent(window):
    """Whether the urgency flag (XUrgencyHint) of the window's WM_HINTS is set."""
    value = run("xprop", "-id", str(window), "-f", "WM_HINTS", "32x", " $0", "WM_HINTS").split()[-1]
    return value.startswith("0x") and bool(int(value, 16) & 0x100)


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


def calls(method):
    if not os.path.exists(record_path):
        return []
    with open(record_path) as record:
        return [call for call in (json.loads(line) for line in record if line.endswith("\n"))
                if call["method"] == method]


def notifications():
    return calls("Notify")


def click(notification_id):
    """Clicks a notification, as the person does: the service emits its signals."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "test.Person", "Click",
                  GLib.Variant("(us)", (notification_id, "default")), None, Gio.DBusCallFlags.NONE, 10000, None)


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


def send(text, source="127.0.0.1"):
    """Sends text on a new connection from the source address; returns the
    connection's own port once harbor has closed it."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(source, 0)) as connection:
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
                 ({"desktop-entry": "io.github.harbor_courier.harbor", "category": "im.received"},
                  {"desktop-entry": "s", "category": "s"}))
    expect_equal("actions", first["actions"][0::2], ["default"])
    expect_equal("summary", first["summary"], "Message from 127.0.0.1")
    expect_equal("body", first["body"], "hi &lt;b&gt;&quot;there&quot;&lt;/b&gt; &amp; you")
    expect_equal("replaces_id", first["replaces_id"], 0)
    wait_for("harbor asking for attention", lambda: asks_for_attention(window), seconds=10)
    wait_for("the urgency flag in WM_HINTS", lambda: urgent(window), seconds=10)
    expect_equal("the active window", active_window(), front)
    print(f"ok: behind another window: attention requested, notification {first}")

    activate(window, window)
    wait_for("the attention request ending on activation", lambda: not asks_for_attention(window), seconds=10)
    wait_for("the urgency flag cleared on activation", lambda: not urgent(window), seconds=10)
    print(f"ok: activating harbor ended the attention request and the urgency flag (port {sender_port})")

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
        if posted["body"] in ("seen in front", ""):
            raise Failure(f"notified while in front or for a connection with no byte: {posted}")
    expect_equal("the notification after them", notifications()[-1]["body"], "behind again")
    print(f"ok: nothing posted for a message while in front, nor for a connection with no byte (port {empty_port})")

    check_senders(window, front)

    # A burst: the first at once, then at most one a second, each replacing
    # the one before, the last naming the newest message.
    # Spread over about three seconds by default, so the pace shows.
    before = len(notifications())
    started = time.monotonic()
    if BURST_SENDERS > 1:
        measure_burst(before, started)
        return
    for i in range(1, BURST + 1):
        send(f"burst {i}")
        last_sent = time.monotonic()
        time.sleep(BURST_GAP)
    sent_in = time.monotonic() - started
    wait_for(f"the notification for 'burst {BURST}'",
             lambda: notifications()[-1]["body"] == f"burst {BURST}", seconds=30)
    burst = notifications()[before:]
    bodies = [int(posted["body"].split()[1]) for posted in burst]
    if bodies != sorted(set(bodies)):
        raise Failure(f"the burst's notifications are not in order: {bodies}")
    for earlier, posted in zip(burst, burst[1:]):
        expect_equal("replaces_id in the burst", posted["replaces_id"], earlier["id"])
    span = burst[-1]["time"] - burst[0]["time"]
    gaps = [b["time"] - a["time"] for a, b in zip(burst, burst[1:])]
    if len(burst) > span + 2 or any(gap < 0.99 for gap in gaps):
        raise Failure(f"{len(burst)} notifications over {span:.1f} s for {BURST} messages: {gaps}")
    print(f"ok: {BURST} messages sent in {sent_in:.1f} s gave {len(burst)} notifications "
          f"over {span:.1f} s, the last 'burst {BURST}' {burst[-1]['time'] - last_sent:.3f} s after it was sent, "
          f"each replacing the one before")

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

    # A server that reads no markup: the text goes as it is, its control
    # characters as the window draws them.
    service = start([sys.executable, os.path.join(HERE, "notification_service.py"), record_path, "--no-markup"],
                    "service-no-markup")
    wait_for("the second notification service on the bus",
             lambda: "ready" in open(programs.output_path("service-no-markup")).read())
    harbor = start([harbor_path], "harbor-no-markup")
    window = window_id("--name", "^Receiver$")
    wait_for("the new harbor window in front", lambda: active_window() == window, seconds=10)
    wait_for("harbor in AT-SPI", harbor_state)
    activate(front, window)
    count = len(notifications())
    send("<b>plain</b> & \x07")
    wait_for("the notification from a server without markup", lambda: len(notifications()) > count)
    body = notifications()[-1]["body"]
    if not body.startswith("<b>plain</b> & ") or len(body) != len("<b>plain</b> & \x07") or min(body) < " ":
        raise Failure(f"a server without body markup got {body!r}")
    close(window, harbor, x_close_window)
    stop(service)
    print(f"ok: a server without body markup got the text as it is: {body!r}")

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


def measure_burst(before, started):
    """Sends the burst from BURST_SENDERS addresses in turn; prints the
    notification calls it cost, how many stand at the end, and for the last
    five senders the time from their newest message to its notification."""
    sources = [f"127.0.1.{k + 1}" for k in range(BURST_SENDERS)]
    newest = {}
    for i in range(1, BURST + 1):
        source = sources[i % len(sources)]
        send(f"burst {i}", source)
        newest[source] = (f"burst {i}", time.monotonic())
        time.sleep(BURST_GAP)
    sent_in = time.monotonic() - started
    last_five = sorted(newest, key=lambda source: newest[source][1])[-5:]
    wait_for("the last five senders' newest notified",
             lambda: all(posted(newest[source][0], before) for source in last_five), seconds=30)
    calls_made = notifications()[before:]
    closed = {c["id"] for c in calls("CloseNotification") + calls("Click")}
    standing = {n["id"] for n in notifications()} - closed
    delays = [posted(newest[source][0], before)["time"] - newest[source][1] for source in last_five]
    print(f"measured: {BURST} messages from {BURST_SENDERS} senders sent in {sent_in:.1f} s: "
          f"{len(calls_made)} Notify calls, {len(standing)} notifications standing; the last five senders' "
          f"newest notified after {', '.join(f'{d:.3f}' for d in delays)} s")


def send_then_empty(text, source):
    """A message and, at once behind it, a connection from the same address
    that brings nothing (a port check); returns once harbor closed both."""
    message = socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(source, 0))
    message.sendall(text.encode())
    message.shutdown(socket.SHUT_WR)
    empty = socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(source, 0))
    empty.shutdown(socket.SHUT_WR)
    for connection in (message, empty):
        with connection:
            if connection.recv(1) != b"":
                raise Failure("harbor wrote to a sender")


def posted(body, since=0):
    found = [n for n in notifications()[since:] if n["body"] == body]
    return found[-1] if found else None


def check_senders(window, front):
    """harbor is behind: a notification per sender, withdrawal on activation,
    the click, and messages followed by empty connections."""
    before = len(notifications())
    earlier_one = [n["id"] for n in notifications() if n["summary"] == "Message from 127.0.0.1"]
    send("from one", "127.0.0.1")
    sent_one = time.monotonic()
    time.sleep(0.2)  # a fraction of a second apart, as two people may write
    send("from two", "127.0.0.2")
    sent_two = time.monotonic()
    wait_for("a notification for each sender",
             lambda: posted("from one", before) and posted("from two", before), seconds=10)
    one, two = posted("from one", before), posted("from two", before)
    expect_equal("the second sender's summary", two["summary"], "Message from 127.0.0.2")
    expect_equal("the second sender's replaces_id", two["replaces_id"], 0)
    if one["id"] == two["id"] or one["replaces_id"] not in [0] + earlier_one[-1:]:
        raise Failure(f"one sender's notification replaced another's: {one} {two}")
    send("two again", "127.0.0.2")
    wait_for("the second sender's update", lambda: posted("two again", before), seconds=10)
    again = posted("two again", before)
    expect_equal("the update's (replaces_id, id)", (again["replaces_id"], again["id"]), (two["id"], two["id"]))
    print(f"ok: two senders 0.2 s apart: notifications {one['id']} and {two['id']} "
          f"({one['time'] - sent_one:.3f} s and {two['time'] - sent_two:.3f} s after the message), "
          f"the second's next message updated its own")

    wait_for("harbor showing the second sender's message", lambda: harbor_shows("two again"))
    closes = len(calls("CloseNotification"))
    activate(window, window)
    wait_for("the shown message's notification withdrawn", lambda: len(calls("CloseNotification")) > closes)
    expect_equal("withdrawn", [c["id"] for c in calls("CloseNotification")[closes:]], [two["id"]])
    print(f"ok: activating harbor withdrew notification {two['id']} of the message it shows, not {one['id']}")

    activate(front, window)
    count = len(notifications())
    send("click me", "127.0.0.1")
    wait_for("the notification to click", lambda: posted("click me", count), seconds=10)
    clicked = posted("click me", count)
    click(clicked["id"])
    wait_for("harbor in front after a click on its notification", lambda: active_window() == window, seconds=10)
    withdrawn = {c["id"] for c in calls("CloseNotification")[closes:]}
    if not withdrawn <= {two["id"], clicked["id"]}:
        raise Failure(f"withdrawn besides the shown messages': {withdrawn}")
    print(f"ok: a click on notification {clicked['id']} brought harbor to the front")

    # A message and an empty connection right behind it, from five senders
    # in turn: every message is notified.
    activate(front, window)
    for round in range(20):
        count = len(notifications())
        send_then_empty(f"round {round}", f"127.0.0.{3 + round % 5}")
        wait_for(f"the notification of round {round}", lambda: posted(f"round {round}", count), seconds=10)
    print("ok: 20 messages each followed at once by an empty connection: every one notified")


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
