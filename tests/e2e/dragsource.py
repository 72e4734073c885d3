#!/usr/bin/python3
# A drag source for the native-window drop test: a small GTK window at (x, y) whose area, when
# dragged, offers the given local files as text/uri-list, as a file manager would.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [GLib.filename_to_uri(f, None) for f in files]

win = Gtk.Window(title="qv-drag-source")
win.set_default_size(180, 120)
win.move(x, y)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drag me"))
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()
area.connect("drag-data-get", lambda w, ctx, data, info, t: data.set_uris(uris))
area.connect("drag-end", lambda *a: GLib.timeout_add(500, Gtk.main_quit))
win.add(area)
win.connect("destroy", Gtk.main_quit)
win.show_all()
print("ready", flush=True)
Gtk.main()
