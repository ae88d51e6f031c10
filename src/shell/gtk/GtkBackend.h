// The GTK 3 + WebKitGTK backend's own declarations, shared by the files of this folder only.
#pragma once

#include "shell/Backend.h"
#include "shell/gtk/Connections.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/Hooks.h"
#include "shell/gtk/MenuModel.h"
#include "shell/gtk/Window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::gtk {

class GtkBackend;

// One open progress window (ProgressWindow.cpp).
struct ProgressView {
    GtkBackend* backend = nullptr;
    uint64_t id = 0;
    GtkWidget* window = nullptr;
    GtkProgressBar* bar = nullptr;
    GtkLabel* text = nullptr;
    GtkWidget* cancel = nullptr;
    guint pulse = 0;
    std::function<void()> cancelled; // emptied once it has run, or when the owner closes the window

    void run_cancelled() {
        auto job = std::exchange(cancelled, nullptr);
        if (!job)
            return;
        try {
            job();
        } catch (...) {
            // Nothing may cross into GTK; the owner's flag is all a cancel does.
        }
    }
};

class GtkBackend final : public Backend, private HookHost {
  public:
    explicit GtkBackend(const std::vector<std::string>& args);

    ~GtkBackend() override;

    Result<> install_default_menu(const AboutInfo& about, CoreMenu core_menu) override;

    Result<> create_window(const WindowConfig& config, const WebviewSetup& setup) override;

    Result<int> run_event_loop(std::function<Result<>()> ready) override;

  protected:
    // The process's first thread, the only one that run_event_loop runs on.
    bool on_main_thread_impl() const override { return on_main_thread(); }

    void dispatch_impl(std::function<void()> job) override;

    void eval_impl(const std::string& webview, std::string script) override;

    void show_message_impl(MessageDialog dialog,
                           std::function<void(std::optional<std::size_t>)> done) override;

    void show_file_chooser_impl(FileChooser chooser,
                                std::function<void(std::optional<std::vector<std::string>>)> done) override;

    uint64_t open_progress_impl(ProgressWindow window, std::function<void()> cancelled) override;

    void update_progress_impl(uint64_t id, ProgressState state) override;

    void close_progress_impl(uint64_t id) override;

    Result<> run_elevated_impl(const std::vector<std::string>& argv) override;

    bool can_elevate_impl() const override;

    Result<> spawn_detached_impl(const std::vector<std::string>& argv) override;

    Result<> reveal_impl(const std::string& canonical_path) override;

    bool request_exit_impl(std::optional<int> code) override;

    std::optional<std::string> user_data_folder_impl() const override;
    std::optional<std::string> user_cache_folder_impl() const override;

    std::vector<std::string> proxies_for_impl(const std::string& url) const override;

    bool network_metered_impl() const override;

  private:
    friend class Window;

    static bool on_main_thread();

    // HookHost
    const AboutInfo& about() const override { return m_about; }
    Window* window_by_webview_label(std::string_view label) override;
    void quit(int status) override;

    void run_evals();

    GtkWindow* toplevel_by_label(std::string_view label);

    Window* window_by_webview(WebKitWebView* webview);

    Window* focused_window();

    // Blocks the input of the web view in the window labelled `label` until the returned function runs.
    std::function<void()> hold_web_view(const std::optional<std::string>& label);

    WebKitWebContext* prepare_context();
    void register_schemes(WebKitWebContext*);
    void on_page_request(WebKitURISchemeRequest*);
    void on_call_request(WebKitURISchemeRequest*);
    void on_posted_call(Window&, std::string text);
    GtkWidget* build_menu_bar(GtkAccelGroup* accelerators);
    // The menu bar as the core's items stand now.
    std::vector<SubmenuSpec> core_menu_bar() const;
    void on_menu_action(MenuAction);
    void on_window_destroyed(uint64_t id);

    std::unique_ptr<BackendHooks> m_hooks; // test builds only
    bool m_display_ok = false;
    AboutInfo m_about;
    GObjectPtr<GdkPixbuf> m_icon; // the application's icon, when it has one
    std::vector<SubmenuSpec> m_menu;
    CoreMenu m_core_menu;
    GLibPtr<GMainLoop, g_main_loop_unref> m_loop;
    bool m_running = false;
    std::atomic<bool> m_loop_ended{false};
    int m_exit_status = 0;
    std::optional<std::string> m_ready_error;
    std::map<uint64_t, std::unique_ptr<Window>> m_windows;
    uint64_t m_next_window_id = 1;
    std::vector<WebKitWebContext*> m_contexts_with_schemes;
    std::map<uint64_t, std::unique_ptr<ProgressView>> m_progress;
    uint64_t m_next_progress_id = 1;

    std::mutex m_eval_mutex;
    std::deque<std::pair<std::string, std::string>> m_evals;
    guint m_eval_source = 0;
};

} // namespace quorbel::gtk
