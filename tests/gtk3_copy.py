#!/usr/bin/python3
# A GTK 3 application that copies argv[2] as text once its window is active, as an editor copies a
# selection; its Wayland app_id is argv[1] (GLib's program name). Writes "+" on standard output once
# the copy is made and the compositor has had it, and serves the clipboard until it is stopped
# (SIGTERM or SIGINT), when it quits. On SIGUSR1 it closes its window and runs on, as an
# application that stays in the background does, and once its window is no longer active writes
# the file argv[3].
#
# A compositor takes a client's selection only while the client has the keyboard focus, which
# follows the window's activation; the copy is made when GTK says the window is active, and a
# round trip after it makes sure the compositor has read the request before "+" goes out.
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

app_id, text, closed_file = sys.argv[1], sys.argv[2], sys.argv[3]
GLib.set_prgname(app_id)
give_up_seconds = 20
copied, failed, closing = [], [], []


def close():
    closing.append(True)
    window.hide()
    on_active(window, None)
    return True


def copy(window):
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
    window.get_display().sync()
    sys.stdout.write("+")
    sys.stdout.flush()
    return False


def on_active(window, _param):
    if not window.is_active() and closing:
        with open(closed_file, "w", encoding="utf-8") as file:
            file.write("closed\n")
    if window.is_active() and not copied:
        copied.append(True)
        # After the activation has been handled, so that the keyboard focus has come with it.
        GLib.idle_add(copy, window)


def too_late():
    if not copied:
        print(f"the window did not become active within {give_up_seconds} s", file=sys.stderr)
        failed.append(True)
        Gtk.main_quit()
    return False


window = Gtk.Window(title=app_id)
window.set_default_size(320, 200)
window.add(Gtk.Label(label=text))
window.connect("notify::is-active", on_active)
window.show_all()
for number in (signal.SIGTERM, signal.SIGINT):
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda: Gtk.main_quit() or False)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, close)
GLib.timeout_add_seconds(give_up_seconds, too_late)
Gtk.main()
sys.exit(1 if failed else 0)
