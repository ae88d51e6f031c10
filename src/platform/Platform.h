// The one door from the core to the platform: everything that needs the window system goes through here.
// Backends (gtk/, one day cocoa/) implement the protected _impl functions; tests use a recording double.
#pragma once

#include "base/Notice.h"
#include "base/Result.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbel {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    std::vector<std::string> buttons;         // in order; the first is the default button
    std::optional<std::string> parent_window; // label of the window to attach to; none: free-standing
};

enum class FileChooserMode { Open, Save };

struct FileChooser {
    FileChooserMode mode = FileChooserMode::Open;
    std::string title;
    std::optional<std::string> default_path;
    bool multiple = false;
    bool directory = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters; // name, extensions
    std::optional<std::string> parent_window;
};

// A small window that shows the progress of a long task, with a cancel button.
struct ProgressWindow {
    std::string title;
    std::string heading; // what is being done, above the bar
    std::string cancel_label;
    std::optional<std::string> parent_window; // label of the window it stays above; none: free-standing
};

struct ProgressState {
    std::optional<double> fraction; // 0 to 1; none: the amount is unknown and the bar moves to show activity
    std::string text;               // below the bar
    bool cancellable = true;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // Runs `job` on the main thread in a later turn of the event loop; callable from any thread.
    void dispatch(std::function<void()> job) { dispatch_impl(std::move(job)); }

    // Evaluates a script in the named web view, in the order requested; callable from any thread.
    void eval(const std::string& webview, std::string script) { eval_impl(webview, std::move(script)); }

    // Main thread only. Shows a modal message dialog; `done` receives the index of the pressed button, or
    // nothing when the dialog ended another way.
    void show_message(MessageDialog dialog, std::function<void(std::optional<std::size_t>)> done) {
        require_main_thread("show_message");
        m_open_messages.fetch_add(1);
        // Counted down once, however often a backend calls back.
        auto open = std::make_shared<std::atomic<bool>>(true);
        show_message_impl(std::move(dialog),
                          [this, open, done = std::move(done)](std::optional<std::size_t> answer) {
                              if (open->exchange(false))
                                  m_open_messages.fetch_sub(1);
                              done(answer);
                          });
    }

    // Whether a message dialog is on screen (shown and not yet answered), whoever showed it: work that would
    // put a question of its own beside it waits for another time. Callable from any thread.
    bool message_open() const { return m_open_messages.load() > 0; }

    // Main thread only. `done` receives the chosen paths, or nothing when cancelled.
    void show_file_chooser(FileChooser chooser,
                           std::function<void(std::optional<std::vector<std::string>>)> done) {
        require_main_thread("show_file_chooser");
        show_file_chooser_impl(std::move(chooser), std::move(done));
    }

    // Main thread only. Opens a progress window and returns its id; `cancelled` runs on the main thread, at
    // most once, when the user presses the cancel button or closes the window.
    uint64_t open_progress(ProgressWindow window, std::function<void()> cancelled) {
        require_main_thread("open_progress");
        return open_progress_impl(std::move(window), std::move(cancelled));
    }

    // Main thread only. Shows a new state in an open progress window; unknown ids are ignored.
    void update_progress(uint64_t id, ProgressState state) {
        require_main_thread("update_progress");
        update_progress_impl(id, std::move(state));
    }

    // Main thread only. Closes a progress window without running its `cancelled`; unknown ids are ignored.
    void close_progress(uint64_t id) {
        require_main_thread("close_progress");
        close_progress_impl(id);
    }

    // Main thread only. Runs a program with administrator rights and waits for it: argv[0] is its path, each
    // element one argument (no shell).
    Result<> run_elevated(const std::vector<std::string>& argv) {
        require_main_thread("run_elevated");
        return run_elevated_impl(argv);
    }

    // Whether run_elevated can ask for administrator rights at all (its program is installed).
    bool can_elevate() const { return can_elevate_impl(); }

    // Starts a program fully detached from this process; returns once it has been started.
    Result<> spawn_detached(const std::vector<std::string>& argv) { return spawn_detached_impl(argv); }

    // Shows a file, selected, in the file manager.
    Result<> reveal(const std::string& canonical_path) { return reveal_impl(canonical_path); }

    // Asks the event loop to end; false when there is no loop to ask.
    bool request_exit(std::optional<int> code) { return request_exit_impl(code); }

    // The folder where the user's programs keep their own data (the XDG data folder); none when unknown.
    // Callable from any thread.
    std::optional<std::string> user_data_folder() const { return user_data_folder_impl(); }
    // The folder for files that may be lost (the XDG cache folder); none when unknown. Callable from any
    // thread.
    std::optional<std::string> user_cache_folder() const { return user_cache_folder_impl(); }

    // The proxies to try, in order, for `url`, as the desktop's settings give them ("direct://" for none,
    // "http://host:port", "socks5://user:password@host:port", ...); empty when the platform has no answer.
    // Callable from any thread; may block while the desktop's resolver answers.
    std::vector<std::string> proxies_for(const std::string& url) const { return proxies_for_impl(url); }

    // Whether the network is metered (a phone's hotspot, a mobile plan). Callable from any thread.
    bool network_metered() const { return network_metered_impl(); }

  protected:
    // Whether the calling thread is the main thread: the one that runs the event loop and the dispatched
    // jobs.
    virtual bool on_main_thread_impl() const = 0;
    virtual void dispatch_impl(std::function<void()> job) = 0;
    virtual void eval_impl(const std::string& webview, std::string script) = 0;
    virtual void show_message_impl(MessageDialog, std::function<void(std::optional<std::size_t>)> done) = 0;
    virtual void
    show_file_chooser_impl(FileChooser,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual uint64_t open_progress_impl(ProgressWindow, std::function<void()> cancelled) = 0;
    virtual void update_progress_impl(uint64_t id, ProgressState) = 0;
    virtual void close_progress_impl(uint64_t id) = 0;
    virtual Result<> run_elevated_impl(const std::vector<std::string>& argv) = 0;
    virtual bool can_elevate_impl() const { return true; }
    virtual Result<> spawn_detached_impl(const std::vector<std::string>& argv) = 0;
    virtual Result<> reveal_impl(const std::string& canonical_path) = 0;
    virtual bool request_exit_impl(std::optional<int> code) = 0;
    virtual std::optional<std::string> user_data_folder_impl() const { return std::nullopt; }
    virtual std::optional<std::string> user_cache_folder_impl() const { return std::nullopt; }
    virtual std::vector<std::string> proxies_for_impl(const std::string&) const { return {}; }
    virtual bool network_metered_impl() const { return false; }

  private:
    std::atomic<int> m_open_messages{0};

    // A call that only the main thread may make, made from another, is a bug of the caller that would show
    // only as a rare crash inside the toolkit; debug and test builds (QUORBEL_THREAD_CHECKS) end at once
    // instead, naming the call.
    void require_main_thread([[maybe_unused]] const char* call) const {
#ifdef QUORBEL_THREAD_CHECKS
        if (!on_main_thread_impl()) {
            notice(std::string("Platform::") + call + " was called off the main thread",
                   "only the thread that runs the event loop may make it");
            std::abort();
        }
#endif
    }
};

} // namespace quorbel
