#!/usr/bin/python3
# A GTK 3 application on X11 run by python3, whose windows' WM_CLASS class is argv[1], that copies
# argv[2] as GTK copies: its clipboard is owned by an unmapped helper window of its own. Writes its
# window's id and a newline once the window is mapped and the clipboard is its own, and runs until
# it is stopped.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402, F401

Gdk.set_program_class(sys.argv[1])
window = Gtk.Window(title=sys.argv[1])
window.connect("destroy", Gtk.main_quit)


def copy(widget, event):
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(sys.argv[2], -1)
    widget.get_display().sync()
    sys.stdout.write("%d\n" % widget.get_window().get_xid())
    sys.stdout.flush()
    return False


window.connect("map-event", copy)
window.show_all()
Gtk.main()
