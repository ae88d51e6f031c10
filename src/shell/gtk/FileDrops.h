// Files dragged in from other applications onto a window's web view, reported to its page as events instead
// of navigating to them. Drags that start inside the page are left to WebKit.
#pragma once

#include "shell/gtk/Connections.h"

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorbel::gtk {

class Window;

class FileDrops {
  public:
    // Takes the file drags of `window`'s web view, for as long as this lives.
    explicit FileDrops(Window& window);
    FileDrops(const FileDrops&) = delete;
    FileDrops& operator=(const FileDrops&) = delete;

  private:
    void connect_signals();
    bool on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time);
    bool on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time);
    void on_received(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* selection, guint time);
    void on_leave(GtkWidget* widget, GdkDragContext* context);
    void on_settled_leave();
    void move_to(gint x, gint y);
    enum class WithPaths { No, Yes };
    void emit(std::string_view kind, WithPaths);

    Window& m_window;
    // The drag in progress over the web view.
    std::vector<std::string> m_paths;
    bool m_known = false;
    bool m_dropping = false;
    double m_x = 0, m_y = 0;
    PendingSource m_pending_leave;
    std::vector<SignalConnection> m_connections;
};

} // namespace quorbel::gtk
