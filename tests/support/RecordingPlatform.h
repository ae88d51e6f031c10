// A recording double of the platform backend: no display, every request kept for the test to inspect.
#pragma once

#include "shell/Backend.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::testing {

class RecordingPlatform : public Backend {
  public:
    struct Eval {
        std::string webview;
        std::string script;
    };

    // Runs the jobs posted to the "main thread" so far (and those they post), on the calling thread.
    std::size_t run_pending() {
        std::size_t ran = 0;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_mutex);
                if (jobs.empty())
                    return ran;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
            ++ran;
        }
    }

    // Waits until `done()` holds, running posted jobs meanwhile (for replies from the worker pool).
    template <typename Predicate>
    bool run_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (run_pending() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<Eval> evals_snapshot() {
        std::lock_guard lock(m_mutex);
        return evals;
    }

    // Scripted answers.
    std::optional<std::size_t> message_answer = 0;
    std::optional<std::vector<std::string>> chooser_answer;
    // When set, message dialogs stay open: their completions wait here instead of being called.
    bool hold_messages = false;
    std::vector<std::function<void(std::optional<std::size_t>)>> held_messages;
    Result<> elevated_answer = {};
    bool elevation_available = true; // whether an elevation program is installed
    Result<> spawn_answer = {};
    Result<> reveal_answer = {};
    bool exit_accepted = true;
    std::optional<std::string> data_folder;
    std::optional<std::string> cache_folder; // unset: downloads are held in memory
    std::vector<std::string> proxies;        // the desktop's proxies for every URL
    bool metered = false;

    // The thread that counts as the main thread: the one that made the platform, which runs its jobs
    // (run_pending, run_until, run_event_loop).
    std::thread::id main_thread = std::this_thread::get_id();

    // Backend behaviour for start-up tests.
    Result<> menu_result = {};
    Result<> window_result = {};
    int loop_status = 0;

    // What was asked for.
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> proxy_lookups; // the URLs whose proxies were asked for
    std::deque<std::function<void()>> jobs;
    std::vector<Eval> evals;
    std::vector<MessageDialog> messages;
    std::vector<FileChooser> choosers;
    std::vector<std::vector<std::string>> elevated;
    std::vector<std::vector<std::string>> spawned;
    std::vector<std::string> revealed;
    std::vector<std::optional<int>> exit_requests;
    std::vector<std::string> calls; // "menu", "window:<label>", "loop"
    std::vector<WebviewSetup> windows;
    AboutInfo about;
    CoreMenu core_menu; // the core's items of the application menu, and what choosing one does
    // The progress windows opened, in order (id = index + 1), with every state shown in each.
    struct ProgressRecord {
        ProgressWindow window;
        std::vector<ProgressState> states;
        std::function<void()> cancelled; // what the window's cancel button runs
        bool closed = false;
    };
    std::vector<ProgressRecord> progress;

    Result<> install_default_menu(const AboutInfo& info, CoreMenu menu) override {
        calls.push_back("menu");
        about = info;
        core_menu = std::move(menu);
        return menu_result;
    }
    Result<> create_window(const WindowConfig& window, const WebviewSetup& setup) override {
        calls.push_back("window:" + window.label);
        windows.push_back(setup);
        return window_result;
    }
    Result<int> run_event_loop(std::function<Result<>()> ready) override {
        calls.push_back("loop");
        TRY(ready());
        run_pending();
        return loop_status;
    }

  protected:
    bool on_main_thread_impl() const override { return std::this_thread::get_id() == main_thread; }
    void dispatch_impl(std::function<void()> job) override {
        std::lock_guard lock(m_mutex);
        jobs.push_back(std::move(job));
    }
    void eval_impl(const std::string& webview, std::string script) override {
        std::lock_guard lock(m_mutex);
        evals.push_back({webview, std::move(script)});
    }
    void show_message_impl(MessageDialog dialog,
                           std::function<void(std::optional<std::size_t>)> done) override {
        {
            std::lock_guard lock(m_mutex);
            messages.push_back(std::move(dialog));
            if (hold_messages) {
                held_messages.push_back(std::move(done));
                return;
            }
        }
        done(message_answer);
    }
    void show_file_chooser_impl(FileChooser chooser,
                                std::function<void(std::optional<std::vector<std::string>>)> done) override {
        {
            std::lock_guard lock(m_mutex);
            choosers.push_back(std::move(chooser));
        }
        done(chooser_answer);
    }
    uint64_t open_progress_impl(ProgressWindow window, std::function<void()> cancelled) override {
        std::lock_guard lock(m_mutex);
        progress.push_back({std::move(window), {}, std::move(cancelled), false});
        return progress.size();
    }
    void update_progress_impl(uint64_t id, ProgressState state) override {
        std::lock_guard lock(m_mutex);
        if (id >= 1 && id <= progress.size())
            progress[id - 1].states.push_back(std::move(state));
    }
    void close_progress_impl(uint64_t id) override {
        std::lock_guard lock(m_mutex);
        if (id >= 1 && id <= progress.size())
            progress[id - 1].closed = true;
    }
    Result<> run_elevated_impl(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_mutex);
        elevated.push_back(argv);
        return elevated_answer;
    }
    Result<> spawn_detached_impl(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_mutex);
        spawned.push_back(argv);
        return spawn_answer;
    }
    Result<> reveal_impl(const std::string& path) override {
        std::lock_guard lock(m_mutex);
        revealed.push_back(path);
        return reveal_answer;
    }
    bool request_exit_impl(std::optional<int> code) override {
        std::lock_guard lock(m_mutex);
        exit_requests.push_back(code);
        return exit_accepted;
    }
    bool can_elevate_impl() const override { return elevation_available; }
    std::optional<std::string> user_data_folder_impl() const override { return data_folder; }
    std::optional<std::string> user_cache_folder_impl() const override { return cache_folder; }
    std::vector<std::string> proxies_for_impl(const std::string& url) const override {
        std::lock_guard lock(m_mutex);
        proxy_lookups.push_back(url);
        return proxies;
    }
    bool network_metered_impl() const override { return metered; }
};

} // namespace quorbel::testing
