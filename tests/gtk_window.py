#!/usr/bin/python3
# A GTK 3 window whose Wayland app_id is argv[1] (GLib's program name), for the tests that
# attribute copies to the active window on sway. Writes "+" on standard output once sway says
# the window is mapped and focused, and runs until it is stopped.
#
# Only the compositor knows when it has made the window active and told other clients so: a
# headless seat has no keyboard, so GTK's is-active never turns true, and GTK's focused state
# comes before sway maps the window. So the window asks sway itself, through its IPC socket
# ($SWAYSOCK), every 20 ms.
import json
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

app_id = sys.argv[1]
GLib.set_prgname(app_id)


def focused(node):
    if node.get("focused") and node.get("app_id") == app_id:
        return True
    return any(focused(child) for child in node.get("nodes", []) + node.get("floating_nodes", []))


def check():
    if GLib.get_monotonic_time() > give_up:
        sys.exit("sway did not focus the window within 10 s")
    tree = subprocess.run(["swaymsg", "-r", "-t", "get_tree"], capture_output=True, check=False).stdout
    if tree and focused(json.loads(tree)):
        sys.stdout.write("+")
        sys.stdout.flush()
        return False
    return True


window = Gtk.Window(title=app_id)
window.connect("destroy", Gtk.main_quit)
window.show_all()
give_up = GLib.get_monotonic_time() + 10_000_000
GLib.timeout_add(20, check)
Gtk.main()
