"""Reads the status line of a running program's window through AT-SPI, the
way a screen reader does, on the accessibility bus of the D-Bus session that
status_line.sh starts.

Usage: /usr/bin/python3 status_line.py start
           starts the session's accessibility bus (programs look for it as
           they start) and prints the process id of its launcher
       /usr/bin/python3 status_line.py read PID
           prints the status line of the window of process PID
       /usr/bin/python3 status_line.py watch PID FILE SECONDS
           writes "ready" to FILE once listening, then each text the status
           line of process PID takes, one a line, for at most SECONDS or
           until terminated
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "accessibility"))
# AT-SPI reading, shared with the other tests that read the windows.
from atspi_e2e import Atspi, GLib, children, process_id, role  # noqa: E402
from gi.repository import Gio  # noqa: E402


def status_bar(pid):
    """The status bar of the process's window, or None while there is none."""
    for app in children(Atspi.get_desktop(0)):
        if process_id(app) != pid:
            continue
        for window in children(app):
            for child in children(window):
                if role(child) == "status bar":
                    return child
    return None


def start():
    Atspi.get_desktop(0).get_child_count()
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = session.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", ("org.a11y.Bus",)),
                              GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 10000, None)
    print(reply.unpack()[0])
    return 0


def read(pid):
    deadline = time.monotonic() + 15
    while True:
        bar = status_bar(pid)
        if bar is not None:
            print(bar.get_name())
            return 0
        if time.monotonic() >= deadline:
            print(f"status_line.py: no window with a status line for process {pid} within 15 s",
                  file=sys.stderr)
            return 1
        time.sleep(0.1)


def watch(pid, path, seconds):
    out = open(path, "a", buffering=1)

    def on_name_change(event):
        try:
            if role(event.source) == "status bar" and process_id(event.source) == pid:
                # The event names the object, not the new text: read the text now.
                out.write(event.source.get_name() + "\n")
        except GLib.Error:
            pass

    listener = Atspi.EventListener.new(on_name_change)
    listener.register("object:property-change:accessible-name")
    out.write("ready\n")
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        context.iteration(False) or time.sleep(0.01)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if len(sys.argv) == 2 and sys.argv[1] == "start":
        sys.exit(start())
    if len(sys.argv) == 3 and sys.argv[1] == "read":
        sys.exit(read(int(sys.argv[2])))
    if len(sys.argv) == 5 and sys.argv[1] == "watch":
        sys.exit(watch(int(sys.argv[2]), sys.argv[3], float(sys.argv[4])))
    sys.exit(__doc__)
