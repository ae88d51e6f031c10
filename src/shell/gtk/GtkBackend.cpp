// GTK 3 + WebKitGTK backend of the platform interface: event loop, windows and web views, script evaluation.
#include "shell/gtk/GtkBackend.h"

#include "bridge/Bridge.h"
#include "platform/posix/Posix.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/GtkDialogs.h"
#include "shell/gtk/Guard.h"

#include <algorithm>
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
    constexpr int side = 32;
    if (about.icon.size() == side * side * 4) {
        // The pixbuf keeps its own copy; every later window, dialog and the About dialog take it.
        GBytes* pixels = g_bytes_new(about.icon.data(), about.icon.size());
        m_icon = GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
        g_bytes_unref(pixels);
        gtk_window_set_default_icon(m_icon.get());
    }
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
            guarded("start-up", [&] {
                if (auto done = start->ready(); !done) {
                    start->self->m_ready_error = done.error();
                    start->self->quit(101);
                }
            });
            return G_SOURCE_REMOVE;
        },
        new Start{this, std::move(ready)}, [](gpointer data) { delete static_cast<Start*>(data); });
    m_running = true;
    g_main_loop_run(m_loop);
    m_running = false;
    // Windows still open when the loop was told to end go with it (their dialogs answer as they go).
    while (!m_windows.empty())
        gtk_widget_destroy(GTK_WIDGET(m_windows.begin()->second->window));
    // Jobs still queued, and any posted from now on, are destroyed without running.
    m_loop_ended.store(true);
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    if (m_ready_error)
        return failure(*m_ready_error);
    return m_exit_status;
}

void GtkBackend::dispatch_impl(std::function<void()> job) {
    // A job posted once the loop has ended would never run: it is destroyed instead, which releases a worker
    // that waits for its answer.
    if (m_loop_ended.load())
        return;
    struct Job {
        GtkBackend* self;
        std::function<void()> run;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (!job->self->m_loop_ended.load())
                guarded("a job on the main thread", [&] { job->run(); });
            return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(job)}, [](gpointer data) { delete static_cast<Job*>(data); });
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
                        guarded("evaluating scripts", [&] {
                            {
                                std::lock_guard lock(self->m_eval_mutex);
                                self->m_eval_source = 0;
                            }
                            self->run_evals();
                        });
                        return G_SOURCE_REMOVE;
                    },
                    this, nullptr);
            return;
        }
    }
    run_evals();
}

// A dialog keeps only its own window's page from input: its menu bar and shortcuts (Quit, Close) and the
// other windows go on working. A modal GTK dialog would instead grab the input of every window of the
// application.
std::function<void()> GtkBackend::hold_web_view(const std::optional<std::string>& label) {
    WindowRecord* record = nullptr;
    for (auto& [_, candidate] : m_windows) {
        if (label && candidate->label == *label)
            record = candidate.get();
    }
    if (!record)
        return [] {};
    if (record->dialogs_open++ == 0)
        gtk_widget_set_sensitive(GTK_WIDGET(record->webview), FALSE);
    return [this, id = record->id] {
        auto it = m_windows.find(id);
        if (it != m_windows.end() && --it->second->dialogs_open == 0)
            gtk_widget_set_sensitive(GTK_WIDGET(it->second->webview), TRUE);
    };
}

void GtkBackend::show_message_impl(MessageDialog dialog,
                                   std::function<void(std::optional<std::size_t>)> done) {
    GtkWindow* parent = dialog.parent_window ? window_by_label(*dialog.parent_window) : nullptr;
    auto release = hold_web_view(dialog.parent_window);
    show_message_dialog(
        parent, std::move(dialog),
        [release = std::move(release), done = std::move(done)](std::optional<std::size_t> pressed) {
            release();
            done(pressed);
        });
}

void GtkBackend::show_file_chooser_impl(FileChooser chooser,
                                        std::function<void(std::optional<std::vector<std::string>>)> done) {
    GtkWindow* parent = chooser.parent_window ? window_by_label(*chooser.parent_window) : nullptr;
    auto release = hold_web_view(chooser.parent_window);
    show_file_chooser_dialog(parent, std::move(chooser),
                             [release = std::move(release),
                              done = std::move(done)](std::optional<std::vector<std::string>> chosen) {
                                 release();
                                 done(std::move(chosen));
                             });
}

Result<> GtkBackend::run_elevated_impl(const std::string& shell_command) {
    return posix::run_elevated(QUORBEL_ELEVATE, shell_command);
}

bool GtkBackend::can_elevate_impl() const {
    return posix::elevation_available(QUORBEL_ELEVATE);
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
    // Nothing in this program vetoes an exit request. Its code is only reported, never the process's status:
    // a process that ends through the loop ends with status 0.
    (void)code;
    quit(0);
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
    if (record->pending_reload)
        g_source_remove(record->pending_reload);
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
            guarded("a posted call", [&] {
                WindowRecord* record = nullptr;
                for (auto& [_, candidate] : self->m_windows) {
                    if (webkit_web_view_get_user_content_manager(candidate->webview) == content)
                        record = candidate.get();
                }
                if (!record || !record->setup.bridge)
                    return;
                JSCValue* value = webkit_javascript_result_get_js_value(result);
                // The page posts JSON text; anything else is not a call.
                if (!jsc_value_is_string(value)) {
                    std::fprintf(stderr, "a posted call was dropped: the message is not text\n");
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                std::string message = text ? text : "";
                g_free(text);
                self->on_posted_call(*record, std::move(message));
            });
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
    if (m_icon)
        gtk_window_set_icon(window, m_icon.get());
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
            guarded("closing a window", [&] { d->self->on_window_destroyed(d->id); });
        }),
        new DestroyData{this, id}, [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); },
        GConnectFlags{});
    g_signal_connect(webview, "load-changed",
                     as_callback(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         guarded("a load change", [&] {
                             WindowRecord* record = static_cast<GtkBackend*>(self)->record_by_webview(view);
                             if (!record)
                                 return;
                             if (event == WEBKIT_LOAD_STARTED) {
                                 record->committed_url.clear();
                             } else if (event == WEBKIT_LOAD_COMMITTED) {
                                 const char* uri = webkit_web_view_get_uri(view);
                                 record->committed_url = uri ? uri : "";
                             }
                         });
                     }),
                     this);
    // A crashed or killed web process would leave the window blank for good: load the page again, but not
    // more than once in a few seconds, so a page that kills its process at once cannot keep the loop busy.
    g_signal_connect(
        webview, "web-process-terminated",
        as_callback(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
            guarded("a web process ending", [&] {
                WindowRecord* record = static_cast<GtkBackend*>(self)->record_by_webview(view);
                if (!record)
                    return;
                constexpr gint64 reload_interval = 5 * G_USEC_PER_SEC;
                const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                  : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                                     : "was ended";
                gint64 now = g_get_monotonic_time();
                gint64 wait = record->last_crash_reload == 0
                                  ? 0
                                  : std::max<gint64>(0, record->last_crash_reload + reload_interval - now);
                std::fprintf(stderr,
                             "the web process of window `%s` %s; the page is loaded again in %lld s\n",
                             printable_in_line(record->label).c_str(), why,
                             static_cast<long long>((wait + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC));
                record->committed_url.clear();
                if (record->pending_reload)
                    return;
                record->pending_reload = g_timeout_add(
                    static_cast<guint>(wait / 1000),
                    [](gpointer data) -> gboolean {
                        auto* record = static_cast<WindowRecord*>(data);
                        record->pending_reload = 0;
                        record->last_crash_reload = g_get_monotonic_time();
                        guarded("loading the page again", [&] {
                            webkit_web_view_load_uri(record->webview, record->setup.start_url.c_str());
                        });
                        return G_SOURCE_REMOVE;
                    },
                    record);
            });
        }),
        this);
    // Printing is refused whatever asks for it (the page's print() is a refused call already).
    g_signal_connect(
        webview, "print",
        as_callback(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean { return TRUE; }),
        nullptr);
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
