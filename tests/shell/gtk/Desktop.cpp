/*
 * Gives the GTK tests a private X display and session bus, and helpers to drive the main loop,
 * look at windows and take pictures. A global test environment, registered during static
 * initialisation, starts Xvfb and then dbus-daemon, reads from each the address it announces and
 * puts it into the environment. Only then is GTK initialised, as it picks up those variables at
 * that point. The helpers work on the default main context and display, so they need that setup to
 * have succeeded.
 */
#include "Desktop.h"

#include "support/Watchman.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorbel::testing {

namespace {

// Starts `argv` in the helper group (Watchman.h) with a pipe on which it announces itself (Xvfb's -displayfd,
// dbus-daemon's --print-address); "{fd}" in an argument stands for the pipe. Returns the pid and the first
// line written there.
std::pair<pid_t, std::string> start_announcing(std::vector<std::string> argv) {
    pid_t group = helper_group();
    int announce[2];
    if (pipe(announce) != 0)
        return {-1, {}};
    // The write end must survive exec in the child: it is the one descriptor we hand over.
    for (auto& arg : argv) {
        // With a write end of 7, `--print-address={fd}` becomes `--print-address=7`.
        if (auto at = arg.find("{fd}"); at != std::string::npos)
            arg.replace(at, 4, std::to_string(announce[1]));
    }
    // These pointers refer into the strings of `argv`, which must not change from here on. The
    // array is built before the fork because the child of a threaded process should do no more
    // than plain system calls until exec.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (group > 0)
            setpgid(0, group);
        close(announce[0]);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execvp(args[0], args.data());
        // Reached only if exec failed. `_exit` keeps the child from running the parent's exit
        // handlers or flushing its buffers a second time. The pipe then closes, and the caller
        // gets an empty line.
        _exit(127);
    }
    // While the parent held a write end, the loop below would never see the end of the pipe if the
    // child died without announcing itself.
    close(announce[1]);
    std::string line;
    char c;
    while (read(announce[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(announce[0]);
    return {pid, line};
}

void stop(pid_t pid) {
    // -1 marks a helper that was never started, and kill would take it to mean every process we
    // may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

class DesktopSession : public ::testing::Environment {
  public:
    void SetUp() override {
        auto [x_pid, display] = start_announcing(
            {"Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-displayfd", "{fd}"});
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        m_x_pid = x_pid;
        setenv("DISPLAY", (":" + display).c_str(), 1);

        // A bus with no service files: nothing is activated behind the tests' backs.
        m_bus_dir = make_temp_dir("quorbel-bus");
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // completely on disk before the daemon reads it.
        std::ofstream(m_bus_dir + "/session.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << m_bus_dir << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        // `--nofork` keeps the daemon under the pid we started; otherwise TearDown would signal a
        // process that has already gone.
        auto [bus_pid, address] =
            start_announcing({"dbus-daemon", "--config-file=" + m_bus_dir + "/session.conf", "--nofork",
                              "--print-address={fd}"});
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        m_bus_pid = bus_pid;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // A fixed theme keeps the look of the windows independent of the user's settings.
        setenv("GTK_THEME", "Adwaita", 1);
        // The file chooser stores its settings; they must not reach the real user's.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open the display";
        // Stopping the bus at the end must not take the test process with it.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }

    void TearDown() override {
        // `stop` waits for each process, so the folder with the bus's socket is removed only after
        // the daemon has ended.
        stop(m_bus_pid);
        stop(m_x_pid);
        std::filesystem::remove_all(m_bus_dir);
    }

  private:
    pid_t m_x_pid = -1;
    pid_t m_bus_pid = -1;
    std::string m_bus_dir;
};

// GoogleTest takes ownership of the environment and deletes it. The variable exists only to have
// the call run before main.
[[maybe_unused]] auto* const desktop = ::testing::AddGlobalTestEnvironment(new DesktopSession);

} // namespace

// Tests the condition before the deadline, so one that already holds succeeds even with a limit of
// zero. Iterations do not block; the 2 ms pause comes only when nothing was ready, so that waiting
// does not take up a whole core.
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An empty result may mean no output or a command that could not be run, as the exit status is
// dropped. Only newlines at the end are cut: `a\nb\n\n` becomes `a\nb`.
std::string command_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    pclose(pipe);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Blocks until the job has run, so when called from another thread it needs the main loop to be
// turning. That wait is also what lets the job use `finished`, which lives on this stack. If the
// caller already owns the context, the job runs in place and the wait returns at once.
void on_main_thread(std::function<void()> job) {
    std::promise<void> finished;
    auto future = finished.get_future();
    struct Call {
        std::function<void()> job;
        std::promise<void>* finished;
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            call->job();
            call->finished->set_value();
            delete call;
            // The source must not fire again, since `call` has just been deleted.
            return G_SOURCE_REMOVE;
        },
        new Call{std::move(job), &finished});
    future.wait();
}

std::string save_screenshot(const std::string& name) {
    // Let GTK draw what it has queued before the picture is taken.
    for (int i = 0; i < 20; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        gdk_display_sync(gdk_display_get_default());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    std::filesystem::create_directories(QUORBEL_ARTIFACTS_DIR);
    std::string path = std::string(QUORBEL_ARTIFACTS_DIR) + "/" + name + ".png";
    // An empty path tells the caller that there was no picture or that it could not be saved.
    if (!picture || !gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr))
        path.clear();
    if (picture)
        g_object_unref(picture);
    return path;
}

// Hidden and untitled windows are passed over, and if several match, the last in the list is
// returned. Only the list is freed; the window still belongs to GTK, and the caller gets no
// reference of its own.
GtkWindow* find_window(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* text = gtk_window_get_title(window);
        if (text && title == text && gtk_widget_get_visible(GTK_WIDGET(window)))
            found = window;
    }
    g_list_free(windows);
    return found;
}

std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X's in place, so `pattern` holds the real path
    // afterwards. The caller has to remove the folder, and gets an empty string if none could be
    // made.
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

} // namespace quorbel::testing
