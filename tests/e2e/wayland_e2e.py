"""harbor and courier as Wayland clients, driven and read through AT-SPI.

Runs inside a private D-Bus session, with WAYLAND_DISPLAY naming a headless
weston and no X display (wayland_e2e.sh sets all of it up). Starts harbor
and courier with Qt's Wayland platform only, checks that each is connected
to the compositor's socket, fills in courier's fields through AT-SPI's
editable text, presses Send through AT-SPI's action, and reads the message,
its sender and both status lines back through AT-SPI.

Usage: /usr/bin/python3 wayland_e2e.py HARBOR COURIER
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

PORT = 12345
MESSAGE = "sent on Wayland"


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


def expect_equal(what, got, expected):
    if got != expected:
        raise Failure(f"{what}: got {got!r}, expected {expected!r}")


# --- the processes --------------------------------------------------------------------

processes = []
logs = None  # a scratch folder for the programs' output


def start(path, label):
    log = open(os.path.join(logs, f"{label}.log"), "w")
    process = subprocess.Popen([path], stdout=log, stderr=subprocess.STDOUT)
    processes.append((label, process))
    return process


def stop_all():
    for _, process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)


def expect_running():
    for label, process in processes:
        if process.poll() is not None:
            raise Failure(f"{label} exited with status {process.returncode}")


def listening(process=None):
    """Whether anything (or the given process) listens on harbor's port."""
    listeners = run("ss", "-Hltnp", f"sport = :{PORT}")
    return listeners.strip() != "" if process is None else f"pid={process.pid}," in listeners


def connections_to_harbor(process):
    """Local ports of the process's established connections to harbor's port."""
    lines = run("ss", "-Htnp", "state", "established", f"dport = :{PORT}").splitlines()
    return {line.split()[2].rsplit(":", 1)[1] for line in lines if f"pid={process.pid}," in line}


def wayland_client(process):
    """Whether the process holds a connection to the compositor's socket: the
    server ends bound to the socket's path name the inodes of their peers."""
    socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
    # Each line: kind, queues (2), own address and inode, peer's address and inode, users.
    ends = [line.split() for line in run("ss", "-Hxp", "state", "established").splitlines()]
    ends = [fields for fields in ends if len(fields) >= 8]
    peers_of_compositor = {fields[6] for fields in ends if fields[3] == socket}
    return any(fields[4] in peers_of_compositor and f"pid={process.pid}," in fields[7] for fields in ends)


# --- reading and driving the accessibility tree -----------------------------------------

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


def text(accessible):
    try:
        return Atspi.Text.get_text(accessible, 0, Atspi.Text.get_character_count(accessible))
    except (GLib.Error, TypeError):
        return None


def window(app_name, caption):
    app = next((app for app in children(Atspi.get_desktop(0)) if name(app) == app_name), None)
    if app is None:
        return None
    return next((w for w in children(app) if role(w) == "frame" and name(w) == caption), None)


def window_state(app_name, caption):
    """The fields (name -> text, in order), the button names and the status
    line of a window, as AT-SPI reports them; None while it is not there."""
    frame = window(app_name, caption)
    if frame is None:
        return None
    state = {"fields": [], "buttons": [], "status": None}
    for child in children(frame):
        kind = role(child)
        if kind == "text":
            state["fields"].append((name(child), text(child)))
        elif kind == "push button":
            state["buttons"].append(name(child))
        elif kind == "status bar":
            state["status"] = name(child)
    return state


def control(app_name, caption, kind, control_name):
    frame = window(app_name, caption)
    found = [c for c in children(frame) if role(c) == kind and name(c) == control_name] if frame else []
    if len(found) != 1:
        raise Failure(f"{caption} of {app_name} has {len(found)} {kind} named {control_name!r}")
    return found[0]


def fill_in(field, value):
    """Replaces the field's text as assistive technology does."""
    if not Atspi.EditableText.set_text_contents(field, value):
        raise Failure(f"the field {name(field)!r} refused the text {value!r}")


def press(button):
    """Runs the button's press action (what a screen reader's 'activate' does)."""
    with warnings.catch_warnings():  # the newer name of this call is not in Debian 12's Atspi
        warnings.simplefilter("ignore", DeprecationWarning)
        actions = [Atspi.Action.get_action_name(button, i) for i in range(Atspi.Action.get_n_actions(button))]
    index = next((i for i, action in enumerate(actions) if action.lower() in ("press", "click")), None)
    if index is None:
        raise Failure(f"the button {name(button)!r} has no press action, only {actions}")
    if not Atspi.Action.do_action(button, index):
        raise Failure(f"the button {name(button)!r} did not run its {actions[index]!r} action")


def dump_tree(out):
    def walk(accessible, depth):
        out.write(f"{'  ' * depth}{role(accessible)} {name(accessible)!r} text={text(accessible)!r}\n")
        for child in children(accessible):
            walk(child, depth + 1)
    for app in children(Atspi.get_desktop(0)):
        walk(app, 0)


# --- the check ----------------------------------------------------------------------------

def check():
    Atspi.get_desktop(0).get_child_count()  # joins the accessibility bus before the programs start
    if listening():
        raise Failure(f"port {PORT} is already in use by another program; stop it and rerun")

    harbor = start(harbor_path, "harbor")
    wait_for("harbor listening on port 12345", lambda: listening(harbor) or harbor.poll() is not None, seconds=30)
    expect_running()
    wait_for("harbor connected to the Wayland compositor", lambda: wayland_client(harbor), seconds=10)

    courier = start(courier_path, "courier")
    # courier connects to harbor as its window opens.
    startup_ports = wait_for("courier's connection to harbor",
                             lambda: connections_to_harbor(courier) or courier.poll() is not None, seconds=30)
    expect_running()
    wait_for("courier connected to the Wayland compositor", lambda: wayland_client(courier), seconds=10)
    print("ok: harbor and courier run as Wayland clients of the headless compositor")

    receiver = wait_for("the Receiver window in AT-SPI", lambda: window_state("harbor", "Receiver"), seconds=30)
    expect_equal("Receiver's fields before any message", receiver["fields"],
                 [("Port Number", ""), ("Message", ""), ("From", "")])
    wait_for("the Form1 window in AT-SPI", lambda: window_state("courier", "Form1"), seconds=30)

    typed = [("To", "127.0.0.1"), ("Port Number", str(PORT)), ("Message", MESSAGE)]
    for field, value in typed:
        fill_in(control("courier", "Form1", "text", field), value)
    wait_for("Form1's fields holding what went into them",
             lambda: (window_state("courier", "Form1") or {}).get("fields") == typed, seconds=10)

    press(control("courier", "Form1", "push button", "Send"))

    def status_of(app_name, caption):
        state = window_state(app_name, caption)
        return state and state["status"]

    received, sent = f"{len(MESSAGE)} bytes received!", f"{len(MESSAGE)} bytes sent!"
    wait_for("both status lines after Send",
             lambda: status_of("harbor", "Receiver") == received and status_of("courier", "Form1") == sent,
             seconds=15)
    receiver = window_state("harbor", "Receiver")
    fields = dict(receiver["fields"])
    expect_equal("Receiver's Message", fields["Message"], MESSAGE)
    expect_equal("Receiver's From", fields["From"], "127.0.0.1")
    if fields["Port Number"] not in startup_ports:
        raise Failure(f"Receiver's Port Number holds {fields['Port Number']!r}, "
                      f"not the port of courier's connection ({', '.join(sorted(startup_ports))})")
    print(f"ok: Receiver reads Message={MESSAGE!r} From=127.0.0.1 Port Number={fields['Port Number']}, "
          f"{received!r}; Form1 reads {sent!r}")

    expect_running()
    for label, process in processes:
        if not wayland_client(process):
            raise Failure(f"{label} is no longer connected to the Wayland compositor")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} HARBOR COURIER")
    harbor_path, courier_path = sys.argv[1:3]
    logs = tempfile.mkdtemp(prefix="wayland-e2e-")
    # A TERM from an outer timeout still stops the programs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("wayland_e2e: terminated"))
    status = 0
    started = time.monotonic()
    try:
        check()
        print(f"wayland_e2e: all checks passed in {time.monotonic() - started:.1f} s")
    except (Failure, subprocess.TimeoutExpired, GLib.Error) as failure:
        status = 1
        print(f"FAIL: {failure}", file=sys.stderr)
        print("--- AT-SPI tree ---", file=sys.stderr)
        try:
            dump_tree(sys.stderr)
        except Exception as error:  # the tree is a diagnostic only
            print(f"(no tree: {error})", file=sys.stderr)
    finally:
        stop_all()
        for label, _ in processes:
            with open(os.path.join(logs, f"{label}.log")) as log:
                output = log.read()
            if status and output:
                print(f"--- {label} output ---\n{output}", file=sys.stderr)
        shutil.rmtree(logs, ignore_errors=True)
    sys.exit(status)
