// The core stays free of the window system; only a backend folder (src/shell/<backend>/) may use it.
#error "a core library included a GTK, GLib or WebKit header: move that code into the backend"
