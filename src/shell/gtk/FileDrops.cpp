// Files dragged in from other applications, reported to the page as events instead of navigating to them.
#include "shell/gtk/FileDrops.h"

#include "bridge/Bridge.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/Guard.h"
#include "shell/gtk/Window.h"

namespace quorbel::gtk {

using nlohmann::json;

namespace {

constexpr std::string_view drag_event_prefix = "quorbel://drag-";

// Entries that g_filename_from_uri() cannot turn into a local path, such as an http address, are
// left out. The result can therefore be shorter than the dragged list, and is empty when the
// selection holds no URIs.
std::vector<std::string> file_paths_of(GtkSelectionData* data) {
    std::vector<std::string> paths;
    GLibPtr<gchar*, g_strfreev> uris(gtk_selection_data_get_uris(data));
    for (gchar** uri = uris.get(); uri && *uri; ++uri) {
        if (GCharPtr path{g_filename_from_uri(*uri, nullptr, nullptr)})
            paths.emplace_back(path.get());
    }
    return paths;
}

GdkAtom uri_list() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_uri_list(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list())
            return true;
    }
    return false;
}

// A drag of files from another application.
bool is_file_drag(GdkDragContext* context) {
    // GTK names a source widget only for a drag that began in this same application, so a drag
    // started in the page fails here and each handler leaves it alone.
    return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

// What a notice names when a handler fails.
constexpr char file_drag[] = "a file drag";
// Named arrays, because a string literal cannot be a template argument of at_position.
constexpr char file_drop[] = "a file drop";

using PositionHandler = bool (FileDrops::*)(GtkWidget*, GdkDragContext*, gint x, gint y, guint time);

// The handler of drag-motion and drag-drop, which share their arguments: whether the drag is taken.
template <PositionHandler handler, const char* where>
gboolean at_position(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
    return guarded(where, gboolean(FALSE), [&] {
        return gboolean((static_cast<FileDrops*>(self)->*handler)(widget, context, x, y, time));
    });
}

} // namespace

FileDrops::FileDrops(Window& window) : m_window(window) {
    connect_signals();
}

// The signal handlers proper: nothing thrown may reach GTK.
void FileDrops::connect_signals() {
    GtkWidget* webview = GTK_WIDGET(m_window.webview());
    m_connections.emplace_back(webview, "drag-motion",
                               as_callback(at_position<&FileDrops::on_motion, file_drag>), this);
    m_connections.emplace_back(webview, "drag-drop", as_callback(at_position<&FileDrops::on_drop, file_drop>),
                               this);
    // The plus sign turns the lambda into a plain function pointer, which as_callback() needs to
    // deduce its type.
    m_connections.emplace_back(
        webview, "drag-data-received",
        as_callback(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                        guint, guint time, gpointer self) {
            guarded(file_drop,
                    [&] { static_cast<FileDrops*>(self)->on_received(widget, context, selection, time); });
        }),
        this);
    m_connections.emplace_back(
        webview, "drag-leave",
        as_callback(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
            guarded(file_drag, [&] { static_cast<FileDrops*>(self)->on_leave(widget, context); });
        }),
        this);
}

// A drag motion or a drop at (x, y): whatever leave came before it was no real one.
void FileDrops::move_to(gint x, gint y) {
    m_pending_leave.cancel();
    m_x = x;
    m_y = y;
}

bool FileDrops::on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
    if (!is_file_drag(context))
        return false;
    move_to(x, y);
    if (!m_known) {
        // Set before the data is asked for, so later motions report "over" and do not ask again.
        // With m_dropping cleared, on_received() takes the answer as an "enter".
        m_known = true;
        m_dropping = false;
        m_paths.clear();
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else {
        emit("over", WithPaths::No);
    }
    // A drag-motion handler that returns true must itself tell the source which action it would
    // accept, on each motion.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return true;
}

bool FileDrops::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time) {
    if (!is_file_drag(context))
        return false;
    move_to(x, y);
    // on_received() reads this flag to tell the data of a drop from that of the first motion, so
    // it is set before the request.
    m_dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return true;
}

void FileDrops::on_received(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* selection,
                            guint time) {
    if (!is_file_drag(context))
        return;
    // Keeps the handlers that come after this one from acting on the same data.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    m_paths = file_paths_of(selection);
    if (m_dropping) {
        emit("drop", WithPaths::Yes);
        // Ends the drag that on_drop() accepted. The FALSE tells the source not to delete its
        // files, as this is a copy.
        gtk_drag_finish(context, TRUE, FALSE, time);
        // The next motion then counts as the start of a new drag.
        m_known = false;
        m_dropping = false;
    } else {
        emit("enter", WithPaths::Yes);
    }
}

void FileDrops::on_leave(GtkWidget* widget, GdkDragContext* context) {
    if (!is_file_drag(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK reports a leave right before a drop; only a leave with no drop after it is a real one.
    if (!m_pending_leave)
        m_pending_leave.set(g_idle_add(
            [](gpointer self) -> gboolean {
                auto* drops = static_cast<FileDrops*>(self);
                // Forgets the source id first, since GLib removes the source on return and a later
                // cancel() would otherwise try to remove it again.
                drops->m_pending_leave.ran();
                guarded(file_drag, [&] { drops->on_settled_leave(); });
                return G_SOURCE_REMOVE;
            },
            this));
}

void FileDrops::on_settled_leave() {
    // A drop still waiting for its data has m_dropping set, and a finished one has cleared
    // m_known, so neither is followed by a "leave".
    if (m_known && !m_dropping) {
        m_known = false;
        emit("leave", WithPaths::No);
    }
}

void FileDrops::emit(std::string_view kind, WithPaths with_paths) {
    Bridge* bridge = m_window.bridge();
    if (!bridge)
        return;
    // A motion to (10, 20) gives a position with x 10 and y 20. A "leave" repeats the last
    // position seen, and "paths" is absent, not empty, for "over" and "leave".
    json payload = {{"position", {{"x", m_x}, {"y", m_y}}}};
    if (with_paths == WithPaths::Yes)
        payload["paths"] = m_paths;
    bridge->emit(std::string(drag_event_prefix) + std::string(kind), payload);
}

} // namespace quorbel::gtk
