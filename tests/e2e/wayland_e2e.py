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
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
# AT-SPI reading, bounded waits and running the programs, shared with the X11 test.
from atspi_e2e import (Atspi, Failure, Programs, arguments, children, expect_equal, name, role,  # noqa: E402
                       run, run_check, top_level, wait_for, window_state)

PORT = 12345
MESSAGE = "sent on Wayland"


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

def check(programs, harbor_path, courier_path):
    Atspi.get_desktop(0).get_child_count()  # joins the accessibility bus before the programs start
    if listening():
        raise Failure(f"port {PORT} is already in use by another program; stop it and rerun")

    harbor = programs.start([harbor_path], "harbor")
    wait_for("harbor listening on port 12345", lambda: listening(harbor) or harbor.poll() is not None, seconds=30)
    programs.expect_running()
    wait_for("harbor connected to the Wayland compositor", lambda: wayland_client(harbor), seconds=10)

    courier = programs.start([courier_path], "courier")
    # courier connects to harbor as its window opens.
    startup_ports = wait_for("courier's connection to harbor",
                             lambda: connections_to_harbor(courier) or courier.poll() is not None, seconds=30)
    programs.expect_running()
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

    programs.expect_running()
    for label, process in programs.started:
        if not wayland_client(process):
            raise Failure(f"{label} is no longer connected to the Wayland compositor")


if __name__ == "__main__":
    harbor_path, courier_path = arguments("HARBOR COURIER")
    programs = Programs("wayland-e2e-")
    run_check("wayland_e2e", lambda: check(programs, harbor_path, courier_path), programs)
