// GTK 3 + WebKitGTK backend of the platform interface: event loop, windows and web views, script evaluation.
#include "shell/gtk/GtkBackend.h"

#include "bridge/Bridge.h"
#include "platform/posix/Posix.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/GtkDialogs.h"
#include "shell/gtk/Guard.h"

#include <algorithm>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef QUORBEL_ELEVATE
#error "QUORBEL_ELEVATE names the program that runs a command with administrator rights"
#endif

namespace quorbel::gtk {

GtkBackend::GtkBackend(const std::vector<std::string>& args) : m_hooks(make_backend_hooks(*this, args)) {
    m_display_ok = gtk_init_check(nullptr, nullptr);
}

GtkBackend::~GtkBackend() {
    // Windows still open go first, while everything their dialogs and progress windows answer to is still
    // here.
    auto windows = std::exchange(m_windows, {});
    windows.clear();
    if (m_eval_source)
        g_source_remove(m_eval_source);
}

std::vector<SubmenuSpec> GtkBackend::core_menu_bar() const {
    auto offered = [&](MenuCommand command) {
        return std::ranges::find(m_core_menu.items, command) != m_core_menu.items.end();
    };
    std::optional<std::string> go_back;
    if (offered(MenuCommand::GoBack) && m_core_menu.label)
        go_back = m_core_menu.label(MenuCommand::GoBack);
    return default_menu_bar(
        m_about.name, offered(MenuCommand::CheckForUpdates) ? UpdateCheckItem::Yes : UpdateCheckItem::No,
        go_back);
}

Result<> GtkBackend::install_default_menu(const AboutInfo& about, CoreMenu core_menu) {
    if (!m_display_ok)
        return failure("failed to initialize GTK: cannot open the display");
    m_about = about;
    m_core_menu = std::move(core_menu);
    m_menu = core_menu_bar();
    constexpr int side = 32;
    if (about.icon.size() == side * side * 4) {
        // The pixbuf keeps its own copy; every later window, dialog and the About dialog take it.
        GLibPtr<GBytes, g_bytes_unref> pixels(g_bytes_new(about.icon.data(), about.icon.size()));
        m_icon = GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
        gtk_window_set_default_icon(m_icon.get());
    }
    return {};
}

Result<int> GtkBackend::run_event_loop(std::function<Result<>()> ready) {
    if (!m_display_ok)
        return failure("failed to initialize GTK: cannot open the display");
    if (syscall(SYS_gettid) != getpid())
        return failure("the event loop must run on the main thread");
    m_loop.reset(g_main_loop_new(nullptr, FALSE));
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
    g_main_loop_run(m_loop.get());
    m_running = false;
    // Windows still open when the loop was told to end go with it (their dialogs answer as they go).
    while (!m_windows.empty())
        gtk_widget_destroy(GTK_WIDGET(m_windows.begin()->second->toplevel()));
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
    Window* held = nullptr;
    for (auto& [_, window] : m_windows) {
        if (label && window->label() == *label)
            held = window.get();
    }
    if (!held)
        return [] {};
    held->hold_input();
    return [this, id = held->id()] {
        auto it = m_windows.find(id);
        if (it != m_windows.end())
            it->second->release_input();
    };
}

void GtkBackend::show_message_impl(MessageDialog dialog,
                                   std::function<void(std::optional<std::size_t>)> done) {
    GtkWindow* parent = dialog.parent_window ? toplevel_by_label(*dialog.parent_window) : nullptr;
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
    GtkWindow* parent = chooser.parent_window ? toplevel_by_label(*chooser.parent_window) : nullptr;
    auto release = hold_web_view(chooser.parent_window);
    show_file_chooser_dialog(parent, std::move(chooser),
                             [release = std::move(release),
                              done = std::move(done)](std::optional<std::vector<std::string>> chosen) {
                                 release();
                                 done(std::move(chosen));
                             });
}

Result<> GtkBackend::run_elevated_impl(const std::vector<std::string>& argv) {
    return posix::run_elevated(QUORBEL_ELEVATE, argv);
}

bool GtkBackend::can_elevate_impl() const {
    return posix::elevation_available(QUORBEL_ELEVATE);
}

std::optional<std::string> GtkBackend::user_data_folder_impl() const {
    // GLib's reading of XDG_DATA_HOME (or ~/.local/share), the folder WebKit keeps the page's data under too.
    const char* folder = g_get_user_data_dir();
    if (!folder || !*folder)
        return std::nullopt;
    return std::string(folder);
}

std::optional<std::string> GtkBackend::user_cache_folder_impl() const {
    // GLib's reading of XDG_CACHE_HOME (or ~/.cache).
    const char* folder = g_get_user_cache_dir();
    if (!folder || !*folder)
        return std::nullopt;
    return std::string(folder);
}

std::vector<std::string> GtkBackend::proxies_for_impl(const std::string& url) const {
    // The resolver WebKitGTK's network process asks for the page's requests, so both take one route. Its
    // answer blocks while it reads the desktop's settings (or a PAC file); callers are worker threads.
    GError* error = nullptr;
    GLibPtr<gchar*, g_strfreev> found(
        g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error));
    GErrorPtr failed(error);
    std::vector<std::string> proxies;
    // Not fatal: with no answer the updater falls back to the environment's proxy variables.
    if (failed)
        return proxies;
    for (gchar** proxy = found.get(); proxy && *proxy; ++proxy)
        proxies.emplace_back(*proxy);
    return proxies;
}

bool GtkBackend::network_metered_impl() const {
    // GIO's monitor (NetworkManager's answer through its portal or D-Bus); false when it cannot tell.
    return g_network_monitor_get_network_metered(g_network_monitor_get_default());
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
        g_main_loop_quit(m_loop.get());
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
        if (Window* window = window_by_webview_label(next.first))
            webkit_web_view_evaluate_javascript(window->webview(), next.second.data(),
                                                static_cast<gssize>(next.second.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    }
}

GtkWindow* GtkBackend::toplevel_by_label(std::string_view label) {
    for (auto& [_, window] : m_windows) {
        if (window->label() == label)
            return window->toplevel();
    }
    return nullptr;
}

Window* GtkBackend::window_by_webview_label(std::string_view label) {
    for (auto& [_, window] : m_windows) {
        if (window->webview_label() == label)
            return window.get();
    }
    return nullptr;
}

Window* GtkBackend::window_by_webview(WebKitWebView* webview) {
    for (auto& [_, window] : m_windows) {
        if (window->webview() == webview)
            return window.get();
    }
    return nullptr;
}

Window* GtkBackend::focused_window() {
    for (auto& [_, window] : m_windows) {
        if (gtk_window_is_active(window->toplevel()))
            return window.get();
    }
    return m_windows.empty() ? nullptr : m_windows.begin()->second.get();
}

void GtkBackend::on_window_destroyed(uint64_t id) {
    auto it = m_windows.find(id);
    if (it == m_windows.end())
        return;
    auto window = std::move(it->second);
    m_windows.erase(it);
    if (Bridge* bridge = window->bridge())
        bridge->remove_webview(window->webview_label());
    window.reset();
    // The last window gone is an exit request with no code; nothing vetoes it.
    if (m_windows.empty() && m_running)
        quit(0);
}

WebKitWebContext* GtkBackend::prepare_context() {
    WebKitWebContext* context = webkit_web_context_get_default();
    if (m_hooks)
        m_hooks->prepare_context(context);
    register_schemes(context);
    return context;
}

Result<> GtkBackend::create_window(const WindowConfig& config, const WebviewSetup& setup) {
    WebKitWebContext* context = prepare_context();
    auto window = std::make_unique<Window>(*this, m_next_window_id++, context, config, setup);
    Window& stored = *window;
    m_windows.emplace(stored.id(), std::move(window));
    stored.show(config);
    return {};
}

} // namespace quorbel::gtk

namespace quorbel {

std::unique_ptr<Backend> make_platform_backend(const std::vector<std::string>& args) {
    return std::make_unique<gtk::GtkBackend>(args);
}

} // namespace quorbel
