#!/usr/bin/python3
# Run by a test's compositor as the command of its session: writes the variables the compositor
# gave its clients to the file argv[1], and with --keyboard first gives mutter's seat a keyboard.
#
# The compositor picks its Wayland socket and its Xwayland display itself, and only the programs
# it starts are told which: this is one of them. The file holds its own PID ("probe=PID"), NAME=value
# lines and then "ready" (or "problem=..." when the keyboard could not be made); it is written whole
# under another name and renamed, so that a reader never sees half of it.
#
# A headless mutter has no input device, so its seat has no keyboard, no window gets the keyboard
# focus, and no Wayland client may set the clipboard. A remote desktop session adds a virtual
# keyboard once a key goes through it. The session lasts as long as its creator's connection to
# the bus, so with --keyboard this runs until it is stopped (SIGTERM) or the bus goes away; mutter,
# whose command it is, then ends too.
import os
import signal
import sys

VARIABLES = ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")
BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
KEY_LEFTSHIFT = 42  # evdev; pressing it alone types nothing


def report(path, lines):
    with open(path + ".part", "w", encoding="utf-8") as file:
        file.write("".join(line + "\n" for line in lines))
    os.rename(path + ".part", path)


def add_keyboard():
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(path, interface, method, args=None, reply=None):
        return bus.call_sync(BUS_NAME, path, interface, method, args, reply, Gio.DBusCallFlags.NONE, 10_000, None)

    session = call("/org/gnome/Mutter/RemoteDesktop", BUS_NAME, "CreateSession",
                   reply=GLib.VariantType("(o)")).unpack()[0]
    call(session, BUS_NAME + ".Session", "Start")
    for pressed in (True, False):
        call(session, BUS_NAME + ".Session", "NotifyKeyboardKeycode", GLib.Variant("(ub)", (KEY_LEFTSHIFT, pressed)))
    # A round trip: the key has reached mutter before the file says "ready".
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", None, None,
                  Gio.DBusCallFlags.NONE, 10_000, None)
    return bus


def main():
    path = sys.argv[1]
    keyboard = "--keyboard" in sys.argv[2:]
    lines = [f"probe={os.getpid()}"] + [f"{name}={os.environ[name]}" for name in VARIABLES if os.environ.get(name)]
    if not keyboard:
        report(path, lines + ["ready"])
        return 0
    try:
        bus = add_keyboard()
    except Exception as error:  # noqa: BLE001 - the test shows it as the reason mutter did not start
        report(path, [f"problem=no keyboard through mutter's remote desktop: {error}"])
        return 1
    from gi.repository import GLib

    loop = GLib.MainLoop()
    bus.connect("closed", lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    report(path, lines + ["ready"])
    loop.run()
    return 0


sys.exit(main())
