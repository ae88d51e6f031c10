// One window of the GTK backend: its toplevel, web view and menu bar, the handlers connected to them and what
// it keeps about its page. The handlers and sources go with it; so does the toplevel, if it is still open.
#pragma once

#include "shell/Backend.h"
#include "shell/gtk/Connections.h"
#include "shell/gtk/GObjectPtr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorbel::gtk {

class FileDrops;
class GtkBackend;

class Window {
  public:
    Window(GtkBackend& backend, uint64_t id, WebKitWebContext* context, const WindowConfig& config,
           const WebviewSetup& setup);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Shows the window as configured and loads its start page.
    void show(const WindowConfig& config);

    uint64_t id() const { return m_id; }
    const std::string& label() const { return m_setup.window_label; }
    const std::string& webview_label() const { return m_setup.webview_label; }
    const WebviewSetup& setup() const { return m_setup; }
    Bridge* bridge() const { return m_setup.bridge; }
    GtkWindow* toplevel() const { return m_toplevel.get(); }
    WebKitWebView* webview() const { return m_webview.get(); }
    // The address of the document now shown; empty from the start of a navigation until it commits.
    const std::string& committed_url() const { return m_committed_url; }

    // Dialogs open over this window: its web view takes no input while there are any.
    void hold_input();
    void release_input();

  private:
    GObjectPtr<WebKitUserContentManager> make_content();
    void make_web_view(WebKitWebContext* context, const WindowConfig& config,
                       WebKitUserContentManager* content);
    void make_toplevel(const WindowConfig& config);
    void apply_options(const WindowConfig& config);
    int pack_contents();
    void place(const WindowConfig& config, int menu_height);
    void connect_signals();
    void connect(gpointer instance, const char* signal, GCallback callback, gpointer data);

    void on_posted_message(WebKitJavascriptResult* result);
    void on_load_changed(WebKitLoadEvent event);
    void on_web_process_ended(WebKitWebProcessTerminationReason reason);
    void reload_after_crash();

    GtkBackend& m_backend;
    uint64_t m_id;
    WebviewSetup m_setup;
    GObjectPtr<WebKitWebView> m_webview;
    GObjectPtr<GtkWindow> m_toplevel;
    GObjectPtr<GtkAccelGroup> m_accelerators;
    std::string m_committed_url;
    int m_dialogs_open = 0;
    // When the web process last ended and the page was loaded again (monotonic microseconds).
    gint64 m_last_crash_reload = 0;
    PendingSource m_pending_reload;
    std::vector<SignalConnection> m_connections;
    std::unique_ptr<FileDrops> m_drops;
};

} // namespace quorbel::gtk
