#!/usr/bin/python3
# A GTK 4 application that copies argv[2] as text and argv[3] as HTML (and argv[4], when given, as
# RTF) once its window is active, as an editor copies a styled selection; its application id
# (Wayland app_id) is argv[1].
# Writes "+" on standard output once the copy is made and the compositor has had it, and serves
# the clipboard until it is stopped (SIGTERM or SIGINT), when it quits.
#
# A compositor takes a client's selection only while the client has the keyboard focus, which
# follows the window's activation; the copy is made when GTK says the window is active, and a
# round trip after it makes sure the compositor has read the request before "+" goes out.
import signal
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

app_id, text, html = sys.argv[1], sys.argv[2], sys.argv[3]
rtf = sys.argv[4] if len(sys.argv) > 4 else None
give_up_seconds = 20


def copy(window):
    providers = [
        Gdk.ContentProvider.new_for_bytes("text/html", GLib.Bytes.new(html.encode())),
        Gdk.ContentProvider.new_for_bytes("text/plain;charset=utf-8", GLib.Bytes.new(text.encode())),
    ]
    if rtf is not None:
        providers.append(Gdk.ContentProvider.new_for_bytes("text/rtf", GLib.Bytes.new(rtf.encode())))
    union = Gdk.ContentProvider.new_union(providers)
    window.get_clipboard().set_content(union)
    window.get_display().sync()
    sys.stdout.write("+")
    sys.stdout.flush()
    return False


def on_active(window, _param):
    if window.props.is_active and not copied:
        copied.append(True)
        # After the activation has been handled, so that the keyboard focus has come with it.
        GLib.idle_add(copy, window)


def on_activate(app):
    window = Gtk.ApplicationWindow(application=app, title=app_id)
    window.set_default_size(320, 200)
    window.set_child(Gtk.Label(label=text))
    window.connect("notify::is-active", on_active)
    window.present()
    on_active(window, None)


def too_late():
    if not copied:
        print(f"the window did not become active within {give_up_seconds} s", file=sys.stderr)
        failed.append(True)
        app.quit()
    return False


copied, failed = [], []
app = Gtk.Application(application_id=app_id, flags=Gio.ApplicationFlags.NON_UNIQUE)
app.connect("activate", on_activate)
for number in (signal.SIGTERM, signal.SIGINT):
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda: app.quit() or False)
GLib.timeout_add_seconds(give_up_seconds, too_late)
status = app.run([sys.argv[0]])
sys.exit(1 if failed else status)
