// One window of the GTK backend, made in named steps: its page's content manager, the web view, the toplevel
// around it with the menu bar, and the handlers that keep its page state.
#include "shell/gtk/Window.h"

#include "base/Notice.h"
#include "base/Text.h"
#include "bridge/Bridge.h"
#include "shell/gtk/FileDrops.h"
#include "shell/gtk/GtkBackend.h"
#include "shell/gtk/Guard.h"

#include <algorithm>

namespace quorbel::gtk {

namespace {

using UserScriptPtr = GLibPtr<WebKitUserScript, webkit_user_script_unref>;

// Size limits of the toplevel: the configured ones are the web view's, and the menu bar comes on top.
void set_size_limits(GtkWindow* window, const WindowConfig& config, int menu_height) {
    // With no limit configured, no hints are set at all.
    if (!config.min_width && !config.min_height && !config.max_width && !config.max_height)
        return;
    GdkGeometry geometry{};
    int hints = 0;
    // GDK takes width and height limits in pairs, so a missing half gets a value that limits
    // nothing, here 0. With a menu bar of 30, a minimum height of 400 becomes 430.
    if (config.min_width || config.min_height) {
        geometry.min_width = static_cast<int>(config.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config.min_height.value_or(0)) + menu_height;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        // The default is lowered by the menu height before that height is added, so a missing
        // maximum ends at exactly G_MAXSHORT and not above it.
        geometry.max_height =
            static_cast<int>(config.max_height.value_or(G_MAXSHORT - menu_height)) + menu_height;
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// Completes the sentence of the notice in on_web_process_ended, so each text is a verb phrase that
// follows the window's name.
const char* termination_text(WebKitWebProcessTerminationReason reason) {
    return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
           : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                              : "was ended";
}

} // namespace

// The order of the steps matters: the web view takes the content manager when it is created, the
// toplevel packs the web view, and the signals need both widgets. FileDrops comes last because it
// is handed the finished window. No page is loaded until show().
Window::Window(GtkBackend& backend, uint64_t id, WebKitWebContext* context, const WindowConfig& config,
               const WebviewSetup& setup)
    : m_backend(backend), m_id(id), m_setup(setup) {
    auto content = make_content();
    make_web_view(context, config, content.get());
    make_toplevel(config);
    connect_signals();
    m_drops = std::make_unique<FileDrops>(*this);
}

Window::~Window() {
    // Nothing of this window may run once it is gone: its handlers first, then the toplevel if still open.
    m_drops.reset();
    // Must precede the destroy below: a "destroy" handler still connected would report this window
    // to the backend as closed while it is already being torn down.
    m_connections.clear();
    m_pending_reload.cancel();
    // When the user closes the window, this destructor runs from inside the toplevel's own
    // "destroy" signal, and the widget must not be destroyed a second time.
    if (m_toplevel && !gtk_widget_in_destruction(GTK_WIDGET(m_toplevel.get())))
        gtk_widget_destroy(GTK_WIDGET(m_toplevel.get()));
}

// Handlers that use this object are connected through here and not with g_signal_connect directly,
// so that the destructor can drop them all through m_connections.
void Window::connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
    m_connections.emplace_back(instance, signal, callback, data);
}

// The page's start scripts and the handler of the calls it posts.
GObjectPtr<WebKitUserContentManager> Window::make_content() {
    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& source : m_setup.start_scripts) {
        // Injected at document start and in the top frame only: the scripts run before the page's
        // own, and frames inside the page do not get them.
        UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                    nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    std::string handler(wire::message_handler);
    webkit_user_content_manager_register_script_message_handler(content.get(), handler.c_str());
    // The handler's name is the signal's detail, so messages posted to other handlers of the same
    // content manager do not arrive here.
    connect(content.get(), ("script-message-received::" + handler).c_str(),
            as_callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                guarded("a posted call", [&] { static_cast<Window*>(self)->on_posted_message(result); });
            }),
            this);
    if (m_backend.m_hooks)
        m_backend.m_hooks->prepare_content(*this, content.get());
    return content;
}

void Window::make_web_view(WebKitWebContext* context, const WindowConfig& config,
                           WebKitUserContentManager* content) {
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_enable_javascript(settings.get(), !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    // Hooks come after the fixed settings and can change them, but a configured user agent is set
    // later and wins.
    if (m_backend.m_hooks)
        m_backend.m_hooks->prepare_settings(settings.get());
    if (config.user_agent)
        webkit_settings_set_user_agent(settings.get(), config.user_agent->c_str());
    bool automation = m_backend.m_hooks && m_backend.m_hooks->automation();
    // The context, the content manager and the automation flag can be set only at construction,
    // hence g_object_new. A new widget's reference is floating; sinking it makes this object an
    // owner beside the box that later holds the view.
    m_webview = GObjectPtr<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "settings", settings.get(), "is-controlled-by-automation", automation, nullptr)));
}

void Window::make_toplevel(const WindowConfig& config) {
    // GTK owns a toplevel from its creation, so this adds a reference instead of taking one over.
    // It keeps the pointer valid after the widget is destroyed, which the check in the destructor
    // relies on.
    m_toplevel = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    apply_options(config);
    // The menu bar's height is known only once the contents are packed, and place() needs it for
    // the sizes.
    int menu_height = pack_contents();
    place(config, menu_height);
}

void Window::apply_options(const WindowConfig& config) {
    GtkWindow* window = m_toplevel.get();
    gtk_window_set_title(window, config.title.c_str());
    if (m_backend.m_icon)
        gtk_window_set_icon(window, m_backend.m_icon.get());
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);
}

// The menu bar above the web view; returns the menu bar's height.
int Window::pack_contents() {
    m_accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    // Shortcuts registered in the group work only in a window the group is attached to.
    gtk_window_add_accel_group(m_toplevel.get(), m_accelerators.get());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu_bar = m_backend.build_menu_bar(m_accelerators.get());
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_webview.get()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_toplevel.get()), box);
    int menu_height = 0;
    // The contents are shown before they are measured, because hidden widgets add nothing to the
    // height. The toplevel itself stays hidden until show().
    gtk_widget_show_all(box);
    // The natural height is asked for, not the minimum.
    gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_height);
    return menu_height;
}

// The configured size is the web view's; the menu bar comes on top of it.
void Window::place(const WindowConfig& config, int menu_height) {
    GtkWindow* window = m_toplevel.get();
    auto width = static_cast<int>(config.width), height = static_cast<int>(config.height);
    // A configured height of 600 with a menu bar of 30 gives a toplevel of 630.
    gtk_window_set_default_size(window, width, height + menu_height);
    set_size_limits(window, config, menu_height);
    // Both coordinates are needed; one alone is ignored and the window is centred.
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    else
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

void Window::connect_signals() {
    // The toplevel's end is what tells the backend that the window is closed. The "close" handler
    // below takes this way too, by destroying the toplevel, so the cleanup has one path.
    connect(m_toplevel.get(), "destroy", as_callback(+[](GtkWidget*, gpointer self) {
                guarded("closing a window", [&] {
                    auto* window = static_cast<Window*>(self);
                    // This destroys the window itself.
                    window->m_backend.on_window_destroyed(window->m_id);
                });
            }),
            this);
    connect(m_webview.get(), "load-changed",
            as_callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                guarded("a load change", [&] { static_cast<Window*>(self)->on_load_changed(event); });
            }),
            this);
    connect(m_webview.get(), "web-process-terminated",
            as_callback(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                guarded("a web process ending",
                        [&] { static_cast<Window*>(self)->on_web_process_ended(reason); });
            }),
            this);
    // Printing is refused whatever asks for it (the page's print() is a refused call already).
    connect(m_webview.get(), "print",
            as_callback(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean { return TRUE; }),
            nullptr);
    // window.close() from the page, or the driver closing its browsing context.
    connect(m_webview.get(), "close", as_callback(+[](WebKitWebView* view, gpointer) {
                // Leads to the "destroy" handler above, which ends the Window object too, so
                // nothing may follow this call.
                gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
            }),
            nullptr);
}

void Window::show(const WindowConfig& config) {
    GtkWindow* window = m_toplevel.get();
    // Maximized and fullscreen are requested before the window is shown, so that it opens in that
    // state.
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    if (config.visible) {
        gtk_widget_show(GTK_WIDGET(window));
        if (config.focus) {
            gtk_window_present(window);
            gtk_widget_grab_focus(GTK_WIDGET(m_webview.get()));
        }
    }
    // The page loads even when the window is configured as not visible, so a hidden window has its
    // content ready.
    webkit_web_view_load_uri(m_webview.get(), m_setup.start_url.c_str());
}

void Window::hold_input() {
    // Dialogs can overlap, so they are counted: the first one disables the web view, a second only
    // raises the count to 2, and the view comes back when the count is 0 again.
    if (m_dialogs_open++ == 0)
        gtk_widget_set_sensitive(GTK_WIDGET(m_webview.get()), FALSE);
}

// Each call must match one hold_input(). An extra one would take the count to -1, and the next
// hold would then leave the web view enabled.
void Window::release_input() {
    if (--m_dialogs_open == 0)
        gtk_widget_set_sensitive(GTK_WIDGET(m_webview.get()), TRUE);
}

void Window::on_posted_message(WebKitJavascriptResult* result) {
    // A window set up without a bridge has nobody to answer calls, so they are ignored without a
    // notice.
    if (!m_setup.bridge)
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page posts JSON text; anything else is not a call.
    if (!jsc_value_is_string(value)) {
        notice("a posted call was dropped", "the message is not text");
        return;
    }
    GCharPtr text(jsc_value_to_string(value));
    m_backend.on_posted_call(*this, text ? text.get() : "");
}

void Window::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
        // The address is empty from the start of a load until its commit, so m_committed_url never
        // names the page being left while another is on its way.
        m_committed_url.clear();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(m_webview.get());
        m_committed_url = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED && m_setup.loaded) {
        // Runs for every finished load, the one after a crash included, so it can be called more
        // than once in a window's life.
        m_setup.loaded();
    }
}

// A crashed or killed web process would leave the window blank for good: load the page again, but not more
// than once in a few seconds, so a page that kills its process at once cannot keep the loop busy.
void Window::on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    constexpr gint64 reload_interval = 5 * G_USEC_PER_SEC;
    gint64 now = g_get_monotonic_time();
    // In microseconds. The first crash waits 0. After that, the wait is what is left of the
    // interval since the last reload: a crash 2 s after it waits 3 s, one 7 s after it waits 0.
    gint64 wait =
        m_last_crash_reload == 0 ? 0 : std::max<gint64>(0, m_last_crash_reload + reload_interval - now);
    // The wait is rounded up to whole seconds, so 2.3 s reads as 3 and 0 stays 0.
    notice("the web process of window `" + printable_in_line(label()) + "` " + termination_text(reason),
           "the page is loaded again in " + std::to_string((wait + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC) +
               " s");
    m_committed_url.clear();
    // A reload already scheduled covers this ending as well; a second timer would load the page
    // twice.
    if (m_pending_reload)
        return;
    // Even a wait of 0 goes through the main loop, so the page is not loaded from inside the
    // signal that reports the ended process. The destructor cancels the timer, so `self` is still
    // there when it fires.
    m_pending_reload.set(g_timeout_add(
        static_cast<guint>(wait / 1000),
        [](gpointer self) -> gboolean {
            static_cast<Window*>(self)->reload_after_crash();
            return G_SOURCE_REMOVE;
        },
        this));
}

void Window::reload_after_crash() {
    // The timer has fired and ends by returning G_SOURCE_REMOVE, so it is marked as run, not
    // cancelled. This comes before the load because on_web_process_ended schedules nothing while a
    // reload is pending.
    m_pending_reload.ran();
    // The interval counts from the reload, not from the crash that caused it. The window goes back
    // to its start address, not to the page it last showed.
    m_last_crash_reload = g_get_monotonic_time();
    guarded("loading the page again",
            [&] { webkit_web_view_load_uri(m_webview.get(), m_setup.start_url.c_str()); });
}

} // namespace quorbel::gtk
