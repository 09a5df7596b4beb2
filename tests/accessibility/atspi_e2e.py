"""What a screen reader sees of the real harbor and courier through AT-SPI.

Runs inside a private D-Bus session on a private X display (atspi_e2e.sh sets
both up). Starts harbor, then courier, types a message into courier with
xdotool, presses Send, and reads back through AT-SPI each field's name and
text and both status lines, and the name-changed events of the status
lines. Then a port that is no number brings up the error box, which must be
an alert holding the message and one OK button, and close with Enter. Last,
with harbor in front, a message must reach a screen reader as a notification
that turns up naming the sender and the text, the focus staying where it was
(a message while courier was in front gives none).

Usage: /usr/bin/python3 atspi_e2e.py HARBOR COURIER ARTIFACT_DIR
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

PORT = 12345
MESSAGE = "hello"
# Client coordinates of courier's controls.
TO, PORT_NUMBER, MESSAGE_FIELD, SEND = (150, 18), (150, 42), (150, 66), (133, 95)


class Failure(Exception):
    pass


def pump():
    """Delivers the AT-SPI events that have arrived."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, condition, seconds=15):
    """Polls condition until it returns something true; fails after seconds."""
    deadline = time.monotonic() + seconds
    while True:
        pump()
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not within {seconds} s")
        time.sleep(0.05)


def run(*command, seconds=20):
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result.stdout


# --- reading the accessibility tree -------------------------------------------------

def children(accessible):
    try:
        return [accessible.get_child_at_index(i) for i in range(accessible.get_child_count())]
    except GLib.Error:
        return []


def role(accessible):
    try:
        return accessible.get_role_name()
    except GLib.Error:
        return None


def name(accessible):
    try:
        return accessible.get_name()
    except GLib.Error:
        return None


def description(accessible):
    try:
        return accessible.get_description()
    except GLib.Error:
        return None


def process_id(accessible):
    try:
        return accessible.get_process_id()
    except GLib.Error:
        return None


def text(accessible):
    try:
        return Atspi.Text.get_text(accessible, 0, Atspi.Text.get_character_count(accessible))
    except (GLib.Error, TypeError):
        return None


def application(app_name):
    desktop = Atspi.get_desktop(0)
    return next((app for app in children(desktop) if name(app) == app_name), None)


def top_level(app_name, window_role, window_name):
    app = application(app_name)
    if app is None:
        return None
    return next((w for w in children(app) if role(w) == window_role and name(w) == window_name), None)


def window_state(app_name, caption):
    """The fields (name -> text, in order), the button names and the status
    line of a window, as AT-SPI reports them; None while it is not there."""
    window = top_level(app_name, "frame", caption)
    if window is None:
        return None
    state = {"fields": [], "buttons": [], "status": None}
    for child in children(window):
        kind = role(child)
        if kind == "text":
            state["fields"].append((name(child), text(child)))
        elif kind == "push button":
            state["buttons"].append(name(child))
        elif kind == "status bar":
            state["status"] = name(child)
    return state


def frame_active(app_name, caption):
    window = top_level(app_name, "frame", caption)
    try:
        return window is not None and window.get_state_set().contains(Atspi.StateType.ACTIVE)
    except GLib.Error:
        return False


def focused_field(app_name, caption):
    """The name of the window's field that has the keyboard focus, or None."""
    window = top_level(app_name, "frame", caption)
    for child in children(window) if window else []:
        try:
            if role(child) == "text" and child.get_state_set().contains(Atspi.StateType.FOCUSED):
                return name(child)
        except GLib.Error:
            pass
    return None


def dump_tree(out):
    def walk(accessible, depth):
        out.write(f"{'  ' * depth}{role(accessible)} {name(accessible)!r} text={text(accessible)!r}\n")
        for child in children(accessible):
            walk(child, depth + 1)
    for app in children(Atspi.get_desktop(0)):
        walk(app, 0)


# --- the checks ---------------------------------------------------------------------------

def expect_equal(what, got, expected):
    if got != expected:
        raise Failure(f"{what}: got {got!r}, expected {expected!r}")


def listening():
    return run("ss", "-Hltn", f"sport = :{PORT}").strip() != ""


def connections_to_harbor():
    """Local ports of established connections to harbor's port."""
    lines = run("ss", "-Htn", "state", "established", f"dport = :{PORT}").splitlines()
    return {line.split()[-2].rsplit(":", 1)[1] for line in lines if line.strip()}


class Courier:
    def __init__(self):
        self.window = run("timeout", "20", "xdotool", "search", "--sync", "--onlyvisible",
                          "--name", "^Form1$").split()[0]

    def click(self, place):
        run("xdotool", "windowfocus", "--sync", self.window)
        run("xdotool", "mousemove", "--window", self.window, str(place[0]), str(place[1]), "click", "1")

    def type_into(self, place, typed):
        self.click(place)
        run("xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace")
        run("xdotool", "type", "--delay", "20", typed)


def check(programs, harbor_path, courier_path):
    status_names = []  # (application, name) read at each status line name change

    def on_name_change(event):
        try:
            if role(event.source) != "status bar":
                return
            # Qt's event carries the object, not the new text: read the name
            # from the source, as a screen reader does.
            status_names.append((name(event.source.get_application()), name(event.source)))
        except GLib.Error:
            pass

    notices = []  # (application, name, description) of each notification that turned up

    def on_showing(event):
        try:
            if event.detail1 and role(event.source) == "notification":
                notices.append((name(event.source.get_application()), name(event.source),
                                description(event.source)))
        except GLib.Error:
            pass

    # Start the accessibility bus and listen before the programs start.
    Atspi.get_desktop(0).get_child_count()
    listener = Atspi.EventListener.new(on_name_change)
    listener.register("object:property-change:accessible-name")
    showing = Atspi.EventListener.new(on_showing)
    showing.register("object:state-changed:showing")

    if listening():
        raise Failure(f"port {PORT} is already in use by another program; stop it and rerun")
    programs.start([harbor_path], "harbor")
    wait_for("harbor listening on 127.0.0.1:12345", listening)
    programs.start([courier_path], "courier")
    courier = Courier()

    # Both windows as a screen reader meets them, before any message.
    receiver = wait_for("the Receiver window in AT-SPI", lambda: window_state("harbor", "Receiver"))
    expect_equal("Receiver's fields", receiver["fields"], [("Port Number", ""), ("Message", ""), ("From", "")])
    expect_equal("Receiver's status line", receiver["status"], "")
    form1 = wait_for("the Form1 window in AT-SPI", lambda: window_state("courier", "Form1"))
    expect_equal("Form1's fields", form1["fields"], [("To", ""), ("Port Number", ""), ("Message", "")])
    expect_equal("Form1's buttons", form1["buttons"], ["Send"])
    print("ok: fields and button named by their labels and caption before any message")

    # Type as a person would; the named fields must hold what went into them.
    typed = [("To", "127.0.0.1"), ("Port Number", str(PORT)), ("Message", MESSAGE)]
    for place, (_, value) in zip((TO, PORT_NUMBER, MESSAGE_FIELD), typed):
        courier.type_into(place, value)
    wait_for("Form1's named fields holding the typed text",
             lambda: (window_state("courier", "Form1") or {}).get("fields") == typed, seconds=10)
    # courier connected at start; its message comes from that connection's port.
    startup_ports = wait_for("courier's connection to harbor", connections_to_harbor, seconds=10)

    courier.click(SEND)
    def status_of(app_name, caption):
        state = window_state(app_name, caption)
        return state and state["status"]

    wait_for("both status lines after Send",
             lambda: (status_of("harbor", "Receiver") == f"{len(MESSAGE)} bytes received!"
                      and status_of("courier", "Form1") == f"{len(MESSAGE)} bytes sent!"), seconds=10)

    receiver = window_state("harbor", "Receiver")
    fields = dict(receiver["fields"])
    expect_equal("Receiver's field names", [field for field, _ in receiver["fields"]],
                 ["Port Number", "Message", "From"])
    if fields["Port Number"] not in startup_ports:
        raise Failure(f"Receiver's Port Number holds {fields['Port Number']!r}, "
                      f"not the port of courier's connection ({', '.join(sorted(startup_ports))})")
    expect_equal("Receiver's Message", fields["Message"], MESSAGE)
    expect_equal("Receiver's From", fields["From"], "127.0.0.1")
    expect_equal("Receiver's status line", receiver["status"], "5 bytes received!")
    form1 = window_state("courier", "Form1")
    expect_equal("Form1's fields after Send", form1["fields"], typed)
    expect_equal("Form1's status line", form1["status"], "5 bytes sent!")
    print(f"ok: Receiver reads Port Number={fields['Port Number']} Message={MESSAGE} From=127.0.0.1, "
          f"'5 bytes received!'; Form1 reads '5 bytes sent!'")

    # Each status change reached the screen reader as an event too.
    for app, final in (("harbor", "5 bytes received!"), ("courier", "5 bytes sent!")):
        wait_for(f"the name-changed event of {app}'s status line to {final!r}",
                 lambda: (app, final) in status_names, seconds=5)
    print(f"ok: status line name-changed events: {status_names}")

    # A port that is no number: the error box, an alert, closed with Enter.
    courier.type_into(PORT_NUMBER, "abc")
    courier.click(SEND)
    alert = wait_for("the error box in AT-SPI", lambda: top_level("courier", "alert", "courier"))
    contents = []

    def walk(accessible):
        for child in children(accessible):
            contents.append((role(child), name(child)))
            walk(child)
    walk(alert)
    if ("label", "'abc' is not a valid integer value.") not in contents:
        raise Failure(f"the alert does not hold the message: {contents}")
    expect_equal("the alert's buttons", [n for r, n in contents if r == "push button"], ["OK"])
    box = run("timeout", "10", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^courier$").split()[0]
    run("xdotool", "windowfocus", "--sync", box)
    run("xdotool", "key", "Return")
    wait_for("the error box closing on Enter", lambda: top_level("courier", "alert", "courier") is None,
             seconds=10)
    expect_equal("Form1's status line after the error", window_state("courier", "Form1")["status"],
                 "5 bytes sent!")
    print(f"ok: error box is an alert named 'courier' holding {contents}; Enter closed it")

    # With courier in front, harbor told a screen reader nothing of the message.
    pump()
    expect_equal("notifications of harbor while courier was in front", notices, [])
    # With harbor in front, the message turns up as a notification a screen
    # reader speaks, and the focus stays on the field it was on.
    harbor_window = run("timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                        "^Receiver$").split()[0]
    run("xdotool", "windowfocus", "--sync", harbor_window)
    wait_for("harbor's window active", lambda: frame_active("harbor", "Receiver"), seconds=10)
    focus_before = focused_field("harbor", "Receiver")
    said = "Are you there?"
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sender:
        sender.sendall(said.encode())
    wait_for("harbor's notification to a screen reader",
             lambda: ("harbor", "Message from 127.0.0.1", said) in notices, seconds=10)
    expect_equal("notifications of harbor", notices, [("harbor", "Message from 127.0.0.1", said)])
    expect_equal("harbor's Message field", dict(window_state("harbor", "Receiver")["fields"])["Message"], said)
    expect_equal("the focused field after the message", focused_field("harbor", "Receiver"), focus_before)
    print(f"ok: with harbor in front a notification turned up: {notices[0]}; focus stayed on {focus_before}")
    showing.deregister("object:state-changed:showing")
    listener.deregister("object:property-change:accessible-name")
    programs.expect_running()


# --- running a check, shared with the other AT-SPI tests -----------------------------------

def arguments(usage):
    """The command line's arguments, one for each word of usage."""
    if len(sys.argv) != len(usage.split()) + 1:
        sys.exit(f"usage: {sys.argv[0]} {usage}")
    return sys.argv[1:]


def stop(process):
    """TERM, then KILL if the process is still there after 5 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


class Programs:
    """The processes a check starts, in order; each one's output goes to a
    file of a scratch folder, shown when the check fails."""

    def __init__(self, prefix):
        self.logs = tempfile.mkdtemp(prefix=prefix)
        self.started = []  # (label, process)

    def output_path(self, label):
        return os.path.join(self.logs, f"{label}.log")

    def start(self, command, label, env=None):
        with open(self.output_path(label), "w") as output:
            process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, env=env)
        self.started.append((label, process))
        return process

    def expect_running(self):
        for label, process in self.started:
            if process.poll() is not None:
                raise Failure(f"{label} exited early with status {process.returncode}")

    def finish(self, failed, output_tail=None):
        """Stops what still runs, last started first; shows each one's output
        (its last output_tail characters) if the check failed; removes the
        folder."""
        try:
            for _, process in reversed(self.started):
                stop(process)
            for label, _ in self.started:
                with open(self.output_path(label)) as log:
                    output = log.read()
                if failed and output:
                    print(f"--- {label} output ---\n{output[-output_tail:] if output_tail else output}",
                          file=sys.stderr)
        finally:
            shutil.rmtree(self.logs, ignore_errors=True)


def show_tree(out):
    print("--- AT-SPI tree ---", file=out)
    try:
        dump_tree(out)
    except Exception as error:  # the tree is a diagnostic only
        print(f"(no tree: {error})", file=out)


def run_check(title, check, programs, artifacts=None, diagnose=show_tree, errors=(), output_tail=None):
    """Runs check() and exits: 0 when it passed; 1 when it failed (or raised
    one of errors as well as the usual ones), after a screenshot into
    artifacts (if given), diagnose(sys.stderr) and the programs' output (its
    last output_tail characters). The programs are stopped either way."""
    # A TERM from an outer timeout still stops the programs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(f"{title}: terminated"))
    status = 0
    started = time.monotonic()
    try:
        check()
        print(f"{title}: all checks passed in {time.monotonic() - started:.1f} s")
    except (Failure, subprocess.TimeoutExpired, GLib.Error, *errors) as failure:
        status = 1
        print(f"FAIL: {failure}", file=sys.stderr)
        if artifacts:
            subprocess.run(["import", "-window", "root", os.path.join(artifacts, f"{title}_failure.png")],
                           capture_output=True, timeout=20)
        diagnose(sys.stderr)
    finally:
        programs.finish(status != 0, output_tail)
    sys.exit(status)


if __name__ == "__main__":
    harbor_path, courier_path, artifacts = arguments("HARBOR COURIER ARTIFACT_DIR")
    os.makedirs(artifacts, exist_ok=True)
    programs = Programs("atspi-e2e-")
    run_check("atspi_e2e", lambda: check(programs, harbor_path, courier_path), programs, artifacts)
