"""A freedesktop notification service of the test's own: owns
org.freedesktop.Notifications on the session bus and writes each Notify and
CloseNotification call it gets as one JSON line to RECORD ("method"), a
Notify with the id it answered. A Notify replaces the notification
replaces_id names while that one stands, else makes a new one.

The test plays the person through an interface of the service's own,
test.Person: Click(id, action) emits ActivationToken and ActionInvoked for
the notification as a server does when it is clicked, then closes it.

Usage: /usr/bin/python3 notification_service.py RECORD [--no-markup]
(--no-markup: the capabilities leave out "body-markup").
Prints "ready" once it owns the name; ends on TERM.
"""

import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
NODE = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="test.Person">
    <method name="Click">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="action" direction="in"/>
    </method>
  </interface>
</node>""")
INTERFACE, PERSON = NODE.interfaces


def main():
    record = open(sys.argv[1], "a", buffering=1)
    markup = "--no-markup" not in sys.argv[2:]
    loop = GLib.MainLoop()
    last_id = 0
    standing = set()

    def emit(connection, signal, value):
        connection.emit_signal(None, PATH, NAME, signal, value)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        nonlocal last_id
        if method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, timeout = parameters.unpack()
            if replaces_id in standing:
                answered = replaces_id
            else:
                last_id += 1
                answered = last_id
            standing.add(answered)
            record.write(json.dumps({
                "method": method, "app_name": app_name, "replaces_id": replaces_id, "app_icon": app_icon,
                "summary": summary, "body": body, "actions": actions,
                "hints": hints,
                "hint_types": {key: parameters.get_child_value(6).lookup_value(key, None).get_type_string()
                               for key in hints},
                "expire_timeout": timeout, "id": answered,
                "time": GLib.get_monotonic_time() / 1e6}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (answered,)))
        elif method == "CloseNotification":
            (closed,) = parameters.unpack()
            record.write(json.dumps({"method": method, "id": closed, "time": GLib.get_monotonic_time() / 1e6}) + "\n")
            invocation.return_value(None)
            if closed in standing:
                standing.discard(closed)
                emit(connection, "NotificationClosed", GLib.Variant("(uu)", (closed, 3)))
        elif method == "GetCapabilities":
            capabilities = ["actions", "body"] + (["body-markup"] if markup else [])
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "Click":
            clicked, action = parameters.unpack()
            record.write(json.dumps({"method": method, "id": clicked, "time": GLib.get_monotonic_time() / 1e6}) + "\n")
            invocation.return_value(None)
            emit(connection, "ActivationToken", GLib.Variant("(us)", (clicked, "test-token")))
            emit(connection, "ActionInvoked", GLib.Variant("(us)", (clicked, action)))
            # As servers do with a notification that is not resident.
            standing.discard(clicked)
            emit(connection, "NotificationClosed", GLib.Variant("(uu)", (clicked, 2)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "test", "1", "1.2")))

    def on_bus(connection, _name):
        connection.register_object(PATH, INTERFACE, on_call, None, None)
        connection.register_object(PATH, PERSON, on_call, None, None)

    def on_name(_connection, _name):
        print("ready", flush=True)

    def on_lost(_connection, _name):
        sys.exit("notification_service: could not own " + NAME)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
