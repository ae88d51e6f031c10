"""A window at the top-left corner from which a file can be dragged: it offers the file's URI as text/uri-list."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uri = sys.argv[1]
window = Gtk.Window(title="drag source")
window.move(0, 0)
window.set_default_size(200, 150)
button = Gtk.Button(label="drag me")
button.drag_source_set(
    Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY
)
button.connect("drag-data-get", lambda widget, context, selection, info, time: selection.set_uris([uri]))
window.add(button)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
