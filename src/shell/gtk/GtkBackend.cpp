// GTK 3 + WebKitGTK backend of the platform interface: event loop, windows and web views, script evaluation.
#include "shell/gtk/GtkBackend.h"

#include "bridge/Bridge.h"
#include "platform/posix/Posix.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/GtkDialogs.h"

#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef QUORBEL_ELEVATE
#error "QUORBEL_ELEVATE names the program that runs a command with administrator rights"
#endif

namespace quorbel::gtk {

GtkBackend::GtkBackend(const std::vector<std::string>& args) {
#ifdef QUORBEL_AUTOMATION
    // Test builds: output must survive a test that ends the process.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const auto& arg : args)
        m_automation |= arg == "--automation";
    if (const char* bench = g_getenv("QUORBEL_BENCH"))
        m_bench = bench;
#else
    (void)args;
#endif
    m_display_ok = gtk_init_check(nullptr, nullptr);
}

GtkBackend::~GtkBackend() {
    if (m_eval_source)
        g_source_remove(m_eval_source);
    if (m_loop)
        g_main_loop_unref(m_loop);
}

Result<> GtkBackend::install_default_menu(const AboutInfo& about) {
    if (!m_display_ok)
        return failure("failed to initialize GTK: cannot open the display");
    m_about = about;
    m_menu = default_menu_bar(about.name);
    return {};
}

Result<int> GtkBackend::run_event_loop(std::function<Result<>()> ready) {
    if (!m_display_ok)
        return failure("failed to initialize GTK: cannot open the display");
    if (syscall(SYS_gettid) != getpid())
        return failure("the event loop must run on the main thread");
    m_loop = g_main_loop_new(nullptr, FALSE);
    struct Start {
        GtkBackend* self;
        std::function<Result<>()> ready;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* start = static_cast<Start*>(data);
            if (auto done = start->ready(); !done) {
                start->self->m_ready_error = done.error();
                start->self->quit(101);
            }
            return G_SOURCE_REMOVE;
        },
        new Start{this, std::move(ready)}, [](gpointer data) { delete static_cast<Start*>(data); });
    m_running = true;
    g_main_loop_run(m_loop);
    m_running = false;
    // Windows still open when the loop was told to end go with it.
    while (!m_windows.empty())
        gtk_widget_destroy(GTK_WIDGET(m_windows.begin()->second->window));
    if (m_ready_error)
        return failure(*m_ready_error);
    return m_exit_status;
}

void GtkBackend::dispatch_impl(std::function<void()> job) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkBackend::eval_impl(const std::string& webview, std::string script) {
    // Scripts run in the order they were asked for, whichever thread asked.
    {
        std::lock_guard lock(m_eval_mutex);
        m_evals.emplace_back(webview, std::move(script));
        if (!on_main_thread()) {
            if (!m_eval_source)
                m_eval_source = g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer data) -> gboolean {
                        auto* self = static_cast<GtkBackend*>(data);
                        {
                            std::lock_guard lock(self->m_eval_mutex);
                            self->m_eval_source = 0;
                        }
                        self->run_evals();
                        return G_SOURCE_REMOVE;
                    },
                    this, nullptr);
            return;
        }
    }
    run_evals();
}

void GtkBackend::show_message_impl(MessageDialog dialog, std::function<void(std::optional<std::size_t>)> done) {
    GtkWindow* parent = dialog.parent_window ? window_by_label(*dialog.parent_window) : nullptr;
    show_message_dialog(parent, std::move(dialog), std::move(done));
}

void GtkBackend::show_file_chooser_impl(FileChooser chooser,
                                        std::function<void(std::optional<std::vector<std::string>>)> done) {
    GtkWindow* parent = chooser.parent_window ? window_by_label(*chooser.parent_window) : nullptr;
    show_file_chooser_dialog(parent, std::move(chooser), std::move(done));
}

Result<> GtkBackend::run_elevated_impl(const std::string& shell_command) {
    return posix::run_elevated(QUORBEL_ELEVATE, shell_command);
}

Result<> GtkBackend::spawn_detached_impl(const std::vector<std::string>& argv) {
    return posix::spawn_detached(argv);
}

Result<> GtkBackend::reveal_impl(const std::string& canonical_path) {
    return reveal_in_file_manager(canonical_path);
}

bool GtkBackend::request_exit_impl(std::optional<int> code) {
    if (!m_running)
        return false;
    // Nothing in this program vetoes an exit request.
    quit(code.value_or(0));
    return true;
}

bool GtkBackend::on_main_thread() {
    return syscall(SYS_gettid) == getpid();
}

void GtkBackend::quit(int status) {
    m_exit_status = status;
    if (m_loop)
        g_main_loop_quit(m_loop);
}

void GtkBackend::run_evals() {
    for (;;) {
        std::pair<std::string, std::string> next;
        {
            std::lock_guard lock(m_eval_mutex);
            if (m_evals.empty())
                return;
            next = std::move(m_evals.front());
            m_evals.pop_front();
        }
        if (WindowRecord* record = record_by_webview_label(next.first))
            webkit_web_view_evaluate_javascript(record->webview, next.second.data(),
                                                static_cast<gssize>(next.second.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    }
}

GtkWindow* GtkBackend::window_by_label(std::string_view label) {
    for (auto& [_, record] : m_windows) {
        if (record->label == label)
            return record->window;
    }
    return nullptr;
}

WindowRecord* GtkBackend::record_by_webview_label(std::string_view label) {
    for (auto& [_, record] : m_windows) {
        if (record->webview_label == label)
            return record.get();
    }
    return nullptr;
}

WindowRecord* GtkBackend::record_by_webview(WebKitWebView* webview) {
    for (auto& [_, record] : m_windows) {
        if (record->webview == webview)
            return record.get();
    }
    return nullptr;
}

WindowRecord* GtkBackend::focused_record() {
    for (auto& [_, record] : m_windows) {
        if (gtk_window_is_active(record->window))
            return record.get();
    }
    return m_windows.empty() ? nullptr : m_windows.begin()->second.get();
}

void GtkBackend::on_window_destroyed(uint64_t id) {
    auto it = m_windows.find(id);
    if (it == m_windows.end())
        return;
    auto record = std::move(it->second);
    m_windows.erase(it);
    if (record->pending_leave)
        g_source_remove(record->pending_leave);
    if (record->setup.bridge)
        record->setup.bridge->remove_webview(record->webview_label);
    if (record->accelerators)
        g_object_unref(record->accelerators);
    // The last window gone is an exit request with no code; nothing vetoes it.
    if (m_windows.empty() && m_running)
        quit(0);
}

Result<> GtkBackend::create_window(const WindowConfig& config, const WebviewSetup& setup) {
    auto record = std::make_unique<WindowRecord>();
    record->id = m_next_window_id++;
    record->label = setup.window_label;
    record->webview_label = setup.webview_label;
    record->setup = setup;

    WebKitWebContext* context = webkit_web_context_get_default();
#ifdef QUORBEL_AUTOMATION
    if (m_automation && !webkit_web_context_is_automation_allowed(context))
        enable_automation(context);
#endif
    register_schemes(context);

    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& source : setup.start_scripts) {
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    std::string handler(wire::message_handler);
    webkit_user_content_manager_register_script_message_handler(content.get(), handler.c_str());
    g_signal_connect(
        content.get(), ("script-message-received::" + handler).c_str(),
        as_callback(+[](WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
            auto* self = static_cast<GtkBackend*>(data);
            WindowRecord* record = nullptr;
            for (auto& [_, candidate] : self->m_windows) {
                if (webkit_web_view_get_user_content_manager(candidate->webview) == content)
                    record = candidate.get();
            }
            if (!record || !record->setup.bridge)
                return;
            gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            std::string message = text ? text : "";
            g_free(text);
            self->on_posted_call(*record, std::move(message));
        }),
        this);
#ifdef QUORBEL_AUTOMATION
    install_bench_hook(*record, content.get());
#endif

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#ifdef QUORBEL_AUTOMATION
    // Test builds: the page's console goes to standard output, where end-to-end tests read it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    if (config.user_agent)
        webkit_settings_set_user_agent(settings, config.user_agent->c_str());

    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "user-content-manager", content.get(), "settings", settings,
                                                 "is-controlled-by-automation", m_automation, nullptr));
    g_object_unref(settings);
    record->webview = webview;

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    record->window = window;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu_bar = build_menu_bar(*record);
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(webview), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The configured size is the web view's; the menu bar comes on top of it.
    int menu_height = 0;
    gtk_widget_show_all(box);
    gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_height);
    auto width = static_cast<int>(config.width), height = static_cast<int>(config.height);
    gtk_window_set_default_size(window, width, height + menu_height);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0)) + menu_height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
            geometry.max_height =
                static_cast<int>(config.max_height.value_or(G_MAXSHORT - menu_height)) + menu_height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    else
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    uint64_t id = record->id;
    struct DestroyData {
        GtkBackend* self;
        uint64_t id;
    };
    g_signal_connect_data(
        window, "destroy", as_callback(+[](GtkWidget*, gpointer data) {
            auto* d = static_cast<DestroyData*>(data);
            d->self->on_window_destroyed(d->id);
        }),
        new DestroyData{this, id}, [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); },
        GConnectFlags{});
    // window.close() from the page, or the driver closing its browsing context.
    g_signal_connect(webview, "close", as_callback(+[](WebKitWebView* view, gpointer) {
                         gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                     }),
                     nullptr);
    connect_drops(*record);

    WindowRecord& stored = *record;
    m_windows.emplace(id, std::move(record));

    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    if (config.visible) {
        gtk_widget_show(GTK_WIDGET(window));
        if (config.focus) {
            gtk_window_present(window);
            gtk_widget_grab_focus(GTK_WIDGET(webview));
        }
    }
    webkit_web_view_load_uri(stored.webview, setup.start_url.c_str());
    return {};
}

} // namespace quorbel::gtk

namespace quorbel {

std::unique_ptr<Backend> make_platform_backend(const std::vector<std::string>& args) {
    return std::make_unique<gtk::GtkBackend>(args);
}

} // namespace quorbel
