#!/usr/bin/python3
# A GTK 3 window whose Wayland app_id is argv[1] (GLib's program name), for the tests that
# attribute copies to the active window. Writes "+" on standard output once the compositor has
# made it the active window and told other clients so, and runs until it is stopped.
#
# A headless seat has no keyboard, so GTK's is-active never turns true: the window's focused
# state is the compositor's word. KWin sends it before the window has a frame, but tells other
# clients that the window is active only once it maps the first frame: the window waits for the
# state and for a second frame, which GDK paints only once KWin has shown the first, then a round
# trip makes sure KWin has sent the rest. sway sends it before it maps the window, so there the
# window asks sway itself, through its IPC socket ($SWAYSOCK), every 20 ms.
import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

app_id = sys.argv[1]
GLib.set_prgname(app_id)
give_up = GLib.get_monotonic_time() + 10_000_000


def ready():
    sys.stdout.write("+")
    sys.stdout.flush()


def sway_focused(node):
    if node.get("focused") and node.get("app_id") == app_id:
        return True
    return any(sway_focused(child) for child in node.get("nodes", []) + node.get("floating_nodes", []))


def ask_sway():
    if GLib.get_monotonic_time() > give_up:
        sys.exit("sway did not focus the window within 10 s")
    tree = subprocess.run(["swaymsg", "-r", "-t", "get_tree"], capture_output=True, check=False).stdout
    if tree and sway_focused(json.loads(tree)):
        ready()
        return False
    return True


def ready_once_focused_and_painted(widget, what):
    waiting.discard(what)
    if not waiting:
        widget.get_display().sync()
        ready()


def on_state(widget, event):
    if event.new_window_state & Gdk.WindowState.FOCUSED and "state" in handlers:
        widget.disconnect(handlers.pop("state"))
        ready_once_focused_and_painted(widget, "focused")
    return False


def on_painted(clock):
    # GDK paints a frame only once the compositor has shown the one before: the second frame
    # tells that the first was shown, and so that the window was mapped.
    painted.append(clock)
    if len(painted) == 1:
        window.queue_draw()
    else:
        clock.disconnect(handlers.pop("painted"))
        ready_once_focused_and_painted(window, "painted")


window = Gtk.Window(title=app_id)
window.connect("destroy", Gtk.main_quit)
handlers = {}
if os.environ.get("SWAYSOCK"):
    GLib.timeout_add(20, ask_sway)
else:
    waiting = {"focused", "painted"}
    painted = []
    handlers["state"] = window.connect("window-state-event", on_state)
    window.connect("realize", lambda widget: handlers.__setitem__(
        "painted", widget.get_frame_clock().connect("after-paint", on_painted)))
window.show_all()
Gtk.main()
