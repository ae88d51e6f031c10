// The watcher of a release's first start on trial, and the restart that starts it.
#include "updater/core/Watch.h"

#include "base/Fd.h"
#include "base/Notice.h"
#include "base/OsError.h"
#include "base/Text.h"
#include "platform/bundle/Bundle.h"
#include "updater/check/SemVer.h"
#include "updater/core/Trial.h"
#include "updater/core/WayBack.h"
#include "updater/install/Kept.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Puts a watcher between a restart and the new program, and runs that watcher. In the installing
// process, restart_argv decides whether a watch is possible and, if so, wraps the program's
// arguments with watch_argv; parse_watch_argv reads that form back into a WatchRequest.
// watch_trial checks the request, blocks its signals, starts the program as a child and turns what
// wait_for_verdict finds into an exit status or a call to go_back. The trial file in the data
// folder is the state all of this turns on: the version no longer being on_trial there is what
// counts as passed.
extern char** environ;

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Without the folder's changes to wake it (inotify refused), the watcher reads the trial this often.
constexpr int reread_ms = 500;

// Starts `argv` as a child with the signals as a new program expects them; in a process group of its own
// when `own_group`, so that the deadline can end whatever it started too.
Result<pid_t> start_child(const std::vector<std::string>& argv, bool own_group) {
    // Both args[0] and argv[0] are read below, so an empty list has to end here.
    if (argv.empty())
        return failure("nothing to start");
    // The pointers borrow the strings of `argv`, which stay alive and unmoved until the spawn
    // returns; the array ends with a null, as posix_spawn expects.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec and the mask is inherited too, so both are reset:
    // watch_trial has blocked three of these by the time it starts a child.
    for (int signal : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGPIPE})
        sigaddset(&defaults, signal);
    // An attribute set below takes effect only when its flag is given here, so the setpgroup call
    // does nothing without `own_group`.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (own_group ? POSIX_SPAWN_SETPGROUP : 0);
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group with the child's own pid as its id, which is what lets
    // kill(-child) reach the whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // The error is the return value, not errno. args[0] is a path; PATH is not searched.
    int error = posix_spawn(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return failure("cannot start " + argv[0] + ": " + os_error(error));
    return pid;
}

// The restart without a watch: this process becomes the program, as a restart without a trial starts it.
int start_unwatched(const WatchRequest& request, const Error& why) {
    notice("update trial", "the start of " + request.version + " is not watched: " + why.text());
    // watch_trial has already refused an empty request.argv, so the first element exists.
    std::vector<char*> args;
    for (const auto& arg : request.argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The mask survives exec. When signalfd failed, watch_trial comes here with three signals
    // blocked, and the program would never receive its SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Returns only when it failed; on success the lines below are never reached.
    execv(args[0], args.data());
    notice("could not start " + request.argv[0], os_error(errno));
    return 1;
}

// The program must lie inside the bundle, whatever the path's dots say.
bool inside(const fs::path& path, const fs::path& folder) {
    if (!path.is_absolute() || !folder.is_absolute())
        return false;
    // With the folder /opt/App, the program /opt/App/bin/../../x becomes /opt/x, and relative to
    // the folder "../x", so it is refused. The folder itself gives "." and is refused too.
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Asks the kernel for the running binary, so the answer does not depend on argv[0].
Result<fs::path> own_executable() {
    char buffer[PATH_MAX];
    auto n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink writes no terminator and cuts a long path silently. A full buffer therefore counts
    // as too long, and `n` is the only measure of the text.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return failure("cannot tell where the watcher lies: " + os_error(n < 0 ? errno : ENAMETOOLONG));
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// Compares device and inode, so two spellings of one folder match. lstat does not follow a link in
// the last place, so a link to a folder is no match. One S_ISDIR is enough, since equal inodes are
// the same object.
bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat first, second;
    return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 && S_ISDIR(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The bundle the watch is for, when everything it was given holds: its own bundle is the kept one of this
// bundle path, of its own release, beside the release on trial, whose trial this user's data folder holds.
Result<BundleTarget> watched_target(const HelperConfig& self, const WatchRequest& request) {
    // Every failure returned from here on becomes the reason in start_unwatched's notice; the
    // program is still started.
    auto executable = TRY(own_executable());
    auto own_bundle = TRY(bundle::bundle_path_of(executable.string()));
    // The helper's folder within its own bundle is taken as the program's folder in the release on
    // trial: a helper in K/bin gives "bin", and the target's executable is then bin/ plus
    // self.program inside request.bundle.
    auto in_bundle = executable.parent_path().lexically_relative(own_bundle);
    BundleTarget target{request.bundle, (request.bundle / in_bundle / self.program).lexically_normal(),
                        self.identifier, self.app_name};
    auto kept = kept_release(target);
    if (!kept || !same_folder(kept->folder, own_bundle))
        return failure(own_bundle.string() + " is not the release kept beside " + request.bundle.string());
    // A missing bundle_version compares unequal to any version, so it is refused here as well.
    if (kept->version != self.version || kept->bundle_version != request.version)
        return failure("the kept release is not " + self.version + " beside " + request.version);
    struct stat st;
    if (lstat(request.data_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return failure(request.data_folder.string() + " is not a folder of this user's");
    if (TrialFile(request.data_folder).read().on_trial != request.version)
        return failure(request.version + " is not on trial");
    return target;
}

// Only Failed leads to go_back. Passed and NoVerdict both end the watcher with status 0 and leave
// the child running if it still does.
enum class Verdict { Passed, NoVerdict, Failed };

// The reason is filled for NoVerdict too, where watch_trial puts it into its notice; it is empty
// for Passed.
struct Watched {
    Verdict verdict;
    std::string reason; // of a failure
};

// Reads the file anew on each call. Another version on trial counts as over just as none does.
bool trial_over(const WatchRequest& request) {
    return TrialFile(request.data_folder).read().on_trial != request.version;
}

// The wait, with SIGCHLD, SIGTERM and SIGHUP blocked and read from `signals`.
Watched wait_for_verdict(const WatchRequest& request, pid_t child, int signals) {
    // The folder's watch is set up before the trial is first read, so a change between the two
    // still leaves an event to wake the poll. Watching the folder rather than the file also
    // catches a file that is renamed into place or deleted.
    Fd changes(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    bool woken =
        changes && inotify_add_watch(changes.get(), request.data_folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR) >= 0;
    // A steady clock, so setting the system's time neither shortens nor stretches the deadline.
    auto deadline = Clock::now() + std::chrono::seconds(request.deadline_seconds);
    while (true) {
        // Read before the deadline is looked at, so that a program that passed at the last moment
        // is not killed.
        if (trial_over(request))
            return {Verdict::Passed, {}};
        // Rounded up: 0.4 ms left gives 1, not 0, so the deadline is never declared early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // Its group too: a program that started others must not leave them behind with the window.
            kill(-child, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends. It reaps the child, so the program is
            // gone before go_back exchanges the bundles.
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return {Verdict::Failed, no_window_reason(request.deadline_seconds)};
        }
        // poll skips a negative descriptor and reports no events for it, so the second entry is
        // inert without inotify.
        pollfd fds[2] = {{signals, POLLIN, 0}, {woken ? changes.get() : -1, POLLIN, 0}};
        // With 60 s left, the timeout is 60000 ms when changes wake the loop and 500 ms when they
        // do not.
        int timeout = static_cast<int>(std::min<long long>(left, woken ? INT_MAX : reread_ms));
        // After EINTR both revents are still zero, so the round falls through to the next one. Any
        // other error gives up the watch but leaves the program alone.
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            return {Verdict::NoVerdict, "cannot wait: " + os_error(errno)};
        // What the events say does not matter, since the trial is reread at the top of the loop.
        // They are drained because unread ones would make the next poll return at once; the
        // non-blocking read ends the loop when nothing is left.
        if (fds[1].revents & POLLIN) {
            char events[4096];
            while (read(changes.get(), events, sizeof events) > 0) {
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        // Drains all pending signals before looking at the child. A request to end found here wins
        // over a child's end waiting beside it, so a closing session is not taken for a failed
        // start.
        signalfd_siginfo info{};
        while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP)
                return {Verdict::NoVerdict, "the watcher was asked to end"};
        }
        // SIGCHLD also comes when a child is stopped or continued. waitpid then returns 0 and the
        // wait goes on.
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended != child)
            continue;
        // A program that passed and then was closed at once is no failure.
        if (trial_over(request))
            return {Verdict::Passed, {}};
        if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGHUP))
            return {Verdict::NoVerdict, ended_reason(status) + ", as at a session's end"};
        // Any other end before the trial passed is a failure, exit status 0 included.
        return {Verdict::Failed, ended_reason(status)};
    }
}

} // namespace

// Must stay in step with parse_watch_argv, which reads these options back. The `--` keeps the
// program's own arguments apart, so one of them may be called --version too.
std::vector<std::string> watch_argv(const fs::path& watcher, const WatchRequest& request) {
    std::vector<std::string> argv{watcher.string(),
                                  std::string(watch_command),
                                  "--bundle",
                                  request.bundle.string(),
                                  "--data",
                                  request.data_folder.string(),
                                  "--version",
                                  request.version,
                                  "--deadline",
                                  std::to_string(request.deadline_seconds),
                                  "--"};
    argv.insert(argv.end(), request.argv.begin(), request.argv.end());
    return argv;
}

Result<WatchRequest> parse_watch_argv(const std::vector<std::string>& argv) {
    if (argv.size() < 2 || argv[1] != watch_command)
        return failure("the watcher's first argument is " + std::string(watch_command));
    // Optionals tell an option that was not given from one given an empty value, and show when one
    // comes twice.
    std::optional<std::string> bundle, data, version, deadline;
    std::size_t i = 2;
    // Goes by pairs, so `--` ends the options only where an option's name is due; as a value it is
    // taken like any other text.
    for (; i < argv.size() && argv[i] != "--"; i += 2) {
        const auto& option = argv[i];
        if (i + 1 >= argv.size())
            return failure("`" + option + "` needs a value");
        std::optional<std::string>* slot = option == "--bundle"     ? &bundle
                                           : option == "--data"     ? &data
                                           : option == "--version"  ? &version
                                           : option == "--deadline" ? &deadline
                                                                    : nullptr;
        if (!slot)
            return failure("unknown argument `" + option + "`");
        if (*slot)
            return failure("`" + option + "` is given twice");
        *slot = argv[i + 1];
    }
    if (!bundle || !data || !version || !deadline)
        return failure("--bundle, --data, --version and --deadline are needed");
    // `i` stands at `--`, or at the end when there was none; both that and a `--` with nothing
    // after it are caught here.
    if (i + 1 >= argv.size())
        return failure("the program to start follows `--`");
    WatchRequest request;
    request.bundle = *bundle;
    request.data_folder = *data;
    request.version = *version;
    auto seconds = parse_decimal<unsigned>(*deadline);
    if (!seconds || *seconds == 0 || *seconds > trial_deadline_limit)
        return failure("the deadline `" + *deadline + "` is not a number of seconds from 1 to " +
                       std::to_string(trial_deadline_limit));
    request.deadline_seconds = *seconds;
    if (!request.bundle.is_absolute() || !request.data_folder.is_absolute())
        return failure("the bundle and the data folder are absolute paths");
    if (!parse_version(request.version))
        return failure("`" + request.version + "` is not a version");
    // In the form watch_argv writes, the four pairs fill 2 to 9, `--` is at 10 and the program
    // starts at 11.
    request.argv.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    return request;
}

// Whatever condition is not met, `argv` comes back unchanged, so the restart itself goes ahead.
// watched_target later checks the kept release and the trial again from the watcher's side.
std::vector<std::string> restart_argv(std::vector<std::string> argv, const BundleTarget& target,
                                      const std::optional<fs::path>& data_folder, std::string_view running,
                                      unsigned deadline_seconds) {
    if (!data_folder || argv.empty())
        return argv;
    auto kept = kept_release(target);
    if (!kept || !kept->bundle_version || kept->version != running)
        return argv;
    if (TrialFile(*data_folder).read().on_trial != *kept->bundle_version)
        return argv;
    // With the bundle /opt/App, the executable /opt/App/bin/app and a kept folder K, this is
    // K/bin/ followed by helper_name.
    auto watcher = (kept->folder / target.executable.parent_path().lexically_relative(target.bundle) /
                    std::string(helper_name))
                       .lexically_normal();
    // Tested while the plain `argv` can still be returned instead of a watcher that would not
    // start.
    if (access(watcher.c_str(), X_OK) != 0) {
        notice("update trial", "the start of " + *kept->bundle_version +
                                   " is not watched: " + watcher.string() + ": " + os_error(errno));
        return argv;
    }
    // Clamped to what parse_watch_argv accepts: 0 becomes 1 and 7200 becomes 3600.
    return watch_argv(watcher, {target.bundle, *data_folder, *kept->bundle_version,
                                std::clamp(deadline_seconds, 1U, trial_deadline_limit), std::move(argv)});
}

std::string ended_reason(int wait_status) {
    if (WIFEXITED(wait_status))
        return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int signal = WTERMSIG(wait_status);
        // Gives the name without its prefix, such as "SEGV", or null for a signal without one,
        // such as a real-time signal; then the number is shown.
        const char* name = sigabbrev_np(signal);
        return "signal " + (name ? "SIG" + std::string(name) : std::to_string(signal));
    }
    return "status " + std::to_string(wait_status);
}

std::string no_window_reason(unsigned deadline_seconds) {
    return "no window within " + std::to_string(deadline_seconds) +
           (deadline_seconds == 1 ? " second" : " seconds");
}

int watch_trial(const HelperConfig& self, const WatchRequest& request, const WatchOptions& options) {
    auto step = [&](std::string_view name) {
        if (options.before_step)
            options.before_step(name);
    };
    // The emptiness test also protects the later uses of the first argument and of begin() + 1.
    if (request.argv.empty() || !inside(request.argv.front(), request.bundle)) {
        notice("update trial",
               "refusing to watch: the program to start lies outside " + request.bundle.string());
        return 1;
    }
    // Root may watch only a bundle that only root changes: it would run what lies there.
    struct stat st;
    if (geteuid() == 0 && (lstat(request.bundle.c_str(), &st) != 0 || st.st_uid != 0)) {
        notice("update trial", "refusing to watch as root: " + request.bundle.string() + " is not root's");
        return 1;
    }
    // Up to here trouble is refused with status 1 and nothing started. From here on a watch that
    // cannot be set up still starts the program.
    auto target = watched_target(self, request);
    if (!target)
        return start_unwatched(request, target.error());

    // Blocked before the child exists, so that neither its end nor a session's end can come unseen; and not
    // ignored, as a start may have inherited SIGCHLD: then the child would be reaped unseen.
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGCHLD, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
        sigaddset(&watched, signal);
    }
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    // Non-blocking, so that the reading loop in wait_for_verdict ends once the signals are
    // drained; close-on-exec, so that the programs started do not inherit it.
    Fd signals(signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals)
        return start_unwatched(request, Error::from_errno("signalfd", errno));

    step("watch");
    Watched outcome;
    // A program that cannot even be started has failed its trial like one that crashed, so the way
    // back follows. The exact error goes to the notice and the short reason into the record.
    if (auto child = start_child(request.argv, true); !child) {
        outcome = {Verdict::Failed, "its program could not be run"};
        notice("update trial", child.error());
    } else {
        step("wait");
        outcome = wait_for_verdict(request, *child, signals.get());
    }
    if (outcome.verdict == Verdict::Passed)
        return 0;
    if (outcome.verdict == Verdict::NoVerdict) {
        notice("update trial", "the watch of " + request.version + " ended without a verdict (" +
                                   outcome.reason + "); its later starts are counted");
        return 0;
    }

    // Filled by position in the order of WayBack's fields. `args` and `start` follow below; the
    // last, empty one is `exchange`, which makes go_back call exchange_back directly.
    WayBack way{request.version, outcome.reason, request.data_folder, {}, {}, options.before_step, {}};
    // The program's path is left out, since go_back puts target.executable in front itself.
    way.args.assign(request.argv.begin() + 1, request.argv.end());
    // No group of its own and no wait: the previous program has no deadline here, and the watcher
    // ends while it runs on.
    way.start = [](const std::vector<std::string>& argv) -> Result<> {
        TRY(start_child(argv, false));
        return {};
    };
    auto what = "update " + request.version + " could not start (" + outcome.reason + ")";
    TrialFile trial(request.data_folder);
    // An empty target has returned above, so it can be dereferenced.
    auto back = go_back(*target, trial, way);
    if (!back) {
        notice(what + ", and cannot go back", back.error());
        return 1;
    }
    notice(what, "went back to " + self.app_name + " " + back->version.value_or("(its earlier version)"));
    return 0;
}

} // namespace quorbel::updater
