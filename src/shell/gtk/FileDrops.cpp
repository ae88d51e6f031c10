// Files dragged in from other applications, reported to the page as events instead of navigating to them.
#include "shell/gtk/GtkBackend.h"

#include "bridge/Bridge.h"
#include "shell/gtk/Guard.h"

namespace quorbel::gtk {

using nlohmann::json;

namespace {

constexpr std::string_view drag_event_prefix = "quorbel://drag-";

std::vector<std::string> file_paths_of(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uri && *uri; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

bool offers_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list)
            return true;
    }
    return false;
}

} // namespace

void GtkBackend::emit_drag(WindowRecord& record, std::string_view kind, bool with_paths) {
    if (!record.setup.bridge)
        return;
    json payload = {{"position", {{"x", record.drag_x}, {"y", record.drag_y}}}};
    if (with_paths)
        payload["paths"] = record.drag_paths;
    record.setup.bridge->emit(std::string(drag_event_prefix) + std::string(kind), payload);
}

// File drags from other applications are taken from the web view and reported to the page as events, so the
// page never navigates to a dropped file. Drags that start inside the page are left to WebKit.
void GtkBackend::connect_drops(WindowRecord& record) {
    struct Handlers {
        static bool is_file_drag(GdkDragContext* context) {
            return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
        }
        static gboolean motion_body(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return FALSE;
            if (record->pending_leave) {
                g_source_remove(record->pending_leave);
                record->pending_leave = 0;
            }
            record->drag_x = x;
            record->drag_y = y;
            if (!record->drag_known) {
                record->drag_known = true;
                record->drag_dropping = false;
                record->drag_paths.clear();
                gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
            } else {
                static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(widget), "quorbel-backend"))
                    ->emit_drag(*record, "over", false);
            }
            gdk_drag_status(context, GDK_ACTION_COPY, time);
            return TRUE;
        }
        static gboolean drop_body(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return FALSE;
            if (record->pending_leave) {
                g_source_remove(record->pending_leave);
                record->pending_leave = 0;
            }
            record->drag_x = x;
            record->drag_y = y;
            record->drag_dropping = true;
            gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
            return TRUE;
        }
        static void received_body(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* selection,
                                  guint time, gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return;
            g_signal_stop_emission_by_name(widget, "drag-data-received");
            auto* self = static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(widget), "quorbel-backend"));
            record->drag_paths = file_paths_of(selection);
            if (record->drag_dropping) {
                self->emit_drag(*record, "drop", true);
                gtk_drag_finish(context, TRUE, FALSE, time);
                record->drag_known = false;
                record->drag_dropping = false;
            } else {
                self->emit_drag(*record, "enter", true);
            }
        }
        static void leave_body(GtkWidget* widget, GdkDragContext* context, gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return;
            g_signal_stop_emission_by_name(widget, "drag-leave");
            // GTK reports a leave right before a drop; only a leave with no drop after it is a real one.
            if (!record->pending_leave)
                record->pending_leave = g_idle_add(
                    [](gpointer data) -> gboolean {
                        auto* record = static_cast<WindowRecord*>(data);
                        record->pending_leave = 0;
                        guarded("a file drag", [&] {
                            if (record->drag_known && !record->drag_dropping) {
                                record->drag_known = false;
                                auto* self = static_cast<GtkBackend*>(
                                    g_object_get_data(G_OBJECT(record->webview), "quorbel-backend"));
                                self->emit_drag(*record, "leave", false);
                            }
                        });
                        return G_SOURCE_REMOVE;
                    },
                    record);
        }
        // The signal handlers proper: nothing thrown may reach GTK.
        static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
            return guarded("a file drag", gboolean(FALSE),
                           [&] { return motion_body(widget, context, x, y, time, data); });
        }
        static gboolean drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer data) {
            return guarded("a file drop", gboolean(FALSE),
                           [&] { return drop_body(widget, context, x, y, time, data); });
        }
        static void received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                             GtkSelectionData* selection, guint, guint time, gpointer data) {
            guarded("a file drop", [&] { received_body(widget, context, selection, time, data); });
        }
        static void leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
            guarded("a file drag", [&] { leave_body(widget, context, data); });
        }
    };
    GtkWidget* webview = GTK_WIDGET(record.webview);
    g_object_set_data(G_OBJECT(webview), "quorbel-backend", this);
    g_signal_connect(webview, "drag-motion", G_CALLBACK(Handlers::motion), &record);
    g_signal_connect(webview, "drag-drop", G_CALLBACK(Handlers::drop), &record);
    g_signal_connect(webview, "drag-data-received", G_CALLBACK(Handlers::received), &record);
    g_signal_connect(webview, "drag-leave", G_CALLBACK(Handlers::leave), &record);
}

} // namespace quorbel::gtk
