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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
# AT-SPI reading and bounded waits, shared with the X11 test.
from atspi_e2e import (Atspi, Failure, GLib, children, dump_tree, expect_equal, name, role,  # noqa: E402
                       run, top_level, wait_for, window_state)

PORT = 12345
MESSAGE = "sent on Wayland"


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


# --- driving the accessibility tree -------------------------------------------------------

def control(app_name, caption, kind, control_name):
    frame = top_level(app_name, "frame", caption)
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
