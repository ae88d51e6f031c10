// The watcher of a release's first start on trial, as the restart starts it: the kept release's installation
// helper (the test build's, with its step hooks) run without rights over a real installation in a temporary
// folder, and a new program that is a small script ending as each row asks.
#include "updater/HelperSupport.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/core/Trial.h"
#include "updater/core/Watch.h"
#include "updater/core/WayBack.h"
#include "updater/install/Install.h"
#include "updater/install/Kept.h"

#include <chrono>
#include <csignal>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace quorbel::testing;
using namespace quorbel::updater;
using quorbel::Result;

namespace {

constexpr const char* identifier = "app.quorbel.desktop";

// The new program: writes its pid where the test finds it (by its mode), then ends as WATCH_TEST_MODE says.
// "pass" writes a trial file without a release on trial, as a start that passed leaves it.
const std::string new_program = R"(#!/bin/sh
ulimit -c 0
echo $$ > "$WATCH_TEST_DIR/$WATCH_TEST_MODE.pid"
case "$WATCH_TEST_MODE" in
exit0) exit 0 ;;
exit3) exit 3 ;;
segv) kill -SEGV $$ ;;
term) kill -TERM $$ ;;
hup) kill -HUP $$ ;;
pass|pass-and-end)
    printf 'quorbel-trial 1\n' > "$WATCH_TEST_DATA/trial.test" && mv "$WATCH_TEST_DATA/trial.test" "$WATCH_TEST_DATA/trial"
    [ "$WATCH_TEST_MODE" = pass-and-end ] && exit 0
    exec sleep 600 ;;
esac
exec sleep 600
)";

// The previous program: says that it started, and with which arguments.
const std::string previous_program = R"(#!/bin/sh
echo "$@" > "$WATCH_TEST_DIR/previous.started.new" && mv "$WATCH_TEST_DIR/previous.started.new" "$WATCH_TEST_DIR/previous.started"
)";

BundleTarget target_of(const fs::path& bundle) {
    return {bundle, bundle / "quorbel", identifier, "QuorBel"};
}

// Every entry of the tree with its mode and bytes or link target; empty when nothing stands at `root`.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(root, error)))
        return entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        struct stat st;
        lstat(it->path().c_str(), &st);
        auto text = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            text += " " + read_text(it->path());
        entries[it->path().lexically_relative(root).string()] = text;
    }
    return entries;
}

// Starts the watcher beside the test, in the helpers' group, with `variables` added to its environment.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& variables) {
    auto name = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
    for (const auto& variable : variables)
        setenv(name(variable).c_str(), variable.substr(variable.find('=') + 1).c_str(), 1);
    pid_t pid = spawn(argv);
    for (const auto& variable : variables)
        unsetenv(name(variable).c_str());
    return pid;
}

bool running(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

// Waits (up to a deadline that only a broken run reaches) for a file that another process writes.
bool appears(const fs::path& file) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(file))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t pid_in(const fs::path& file) {
    if (!appears(file))
        return -1;
    // Written by a shell's echo, which may not have finished its line yet.
    for (int i = 0; i < 300; ++i) {
        auto text = read_text(file);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// 0.1.10 installed with the helper beside its program, then 0.2.0 installed over it by the real
// installation, which keeps 0.1.10 beside it; 0.2.0 on trial in the copy's data folder.
class WatchedInstall {
  public:
    WatchedInstall() {
        helper_group();
        fs::create_directories(data());
        auto old = bundle();
        fs::create_directories(old);
        write_text(old / "quorbel", previous_program);
        chmod((old / "quorbel").c_str(), 0755);
        add_helper(old);
        write_text(old / ".bundle-identifier", std::string(identifier) + "\n");
        write_text(old / ".bundle-release", release_file({".bundle-identifier", ".bundle-release", "quorbel",
                                                          std::string(helper_name)},
                                                         "0.1.10"));
        m_old = contents(old);
        auto archive = make_tar_gz(released(
            {dir_entry("QuorBel/"), file_entry("QuorBel/.bundle-identifier", std::string(identifier) + "\n"),
             file_entry("QuorBel/quorbel", new_program, 0755),
             file_entry("QuorBel/" + std::string(helper_name), helper_bytes(), 0755)},
            "0.2.0"));
        auto installed = install_update(target_of(old), verified(archive),
                                        [](const std::vector<std::string>&) -> Result<> {
                                            return quorbel::failure("no elevation here");
                                        });
        EXPECT_TRUE(installed) << (installed ? "" : installed.error().text());
        m_new = contents(old);
        EXPECT_TRUE(TrialFile(data()).put_on_trial("0.2.0"));
    }
    ~WatchedInstall() {
        // The new programs a row left running, each in its group.
        for (const auto* name : {"hang.pid", "pass.pid"})
            if (fs::exists(m_dir / name))
                if (auto pid = pid_in(m_dir / name); running(pid))
                    kill(-pid, SIGKILL);
    }

    fs::path parent() const { return m_dir / "apps"; }
    fs::path bundle() const { return parent() / "QuorBel"; }
    fs::path kept() const { return parent() / ".QuorBel-previous-0.1.10"; }
    fs::path data() const { return m_dir / "data" / identifier; }
    const fs::path& dir() const { return m_dir.path(); }

    // The watcher's argument vector, as the restart of 0.1.10 makes it.
    std::vector<std::string> watcher(unsigned deadline = 600) const {
        return restart_argv({(bundle() / "quorbel").string(), "--from-restart"}, target_of(bundle()), data(),
                            "0.1.10", deadline);
    }
    std::vector<std::string> env(const std::string& mode) const {
        return {"WATCH_TEST_DIR=" + m_dir.path().string(), "WATCH_TEST_DATA=" + data().string(),
                "WATCH_TEST_MODE=" + mode};
    }

    // "0.1.10" or "0.2.0": which release stands whole at `folder`; else "neither".
    std::string release_at(const fs::path& folder) const {
        auto now = contents(folder);
        return now == m_old ? "0.1.10" : now == m_new ? "0.2.0" : "neither";
    }
    // The other one's folder beside the bundle, by the record.
    std::string kept_release_now() const {
        auto kept = kept_release(target_of(bundle()));
        return kept ? release_at(kept->folder) : "none";
    }
    std::string trial_now() const {
        auto record = TrialFile(data()).read();
        std::string text = "on trial: " + (record.on_trial.empty() ? "-" : record.on_trial);
        for (const auto& failed : record.failed)
            text += "; failed " + failed.version + " (" + failed.reason + ")";
        return text;
    }
    std::string undone_now() const {
        auto file = data() / std::string(undone_file_name);
        return fs::exists(file) ? read_text(file) : "-";
    }

  private:
    TempDir m_dir;
    std::map<std::string, std::string> m_old, m_new;
};

TEST(TrialWatch, EachEndOfTheNewProgramHasItsVerdict) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    struct Row {
        std::string mode;
        unsigned deadline;
        std::string reason; // empty: no verdict, 0.2.0 stays
        std::string trial;
    };
    const std::vector<Row> rows = {
        {"exit3", 600, "exit status 3", "on trial: -; failed 0.2.0 (exit status 3)"},
        {"exit0", 600, "exit status 0", "on trial: -; failed 0.2.0 (exit status 0)"},
        {"segv", 600, "signal SIGSEGV", "on trial: -; failed 0.2.0 (signal SIGSEGV)"},
        {"hang", 2, "no window within 2 seconds", "on trial: -; failed 0.2.0 (no window within 2 seconds)"},
        // A session's end: no verdict, and the later starts are counted.
        {"term", 600, "", "on trial: 0.2.0"},
        {"hup", 600, "", "on trial: 0.2.0"},
        // Passed: the watcher ends, the program runs on.
        {"pass", 600, "", "on trial: -"},
        // Passed, then closed at once: no failure either.
        {"pass-and-end", 600, "", "on trial: -"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        WatchedInstall copy;
        auto argv = copy.watcher(row.deadline);
        ASSERT_EQ(argv.at(1), std::string(watch_command));
        auto run = run_helper_binary(argv, copy.env(row.mode));
        EXPECT_TRUE(run.exited) << run.messages;
        EXPECT_EQ(run.status, 0) << run.messages;
        auto child = pid_in(copy.dir() / (row.mode + ".pid"));
        EXPECT_GT(child, 0);
        EXPECT_EQ(copy.trial_now(), row.trial);
        if (row.reason.empty()) {
            EXPECT_EQ(copy.release_at(copy.bundle()), "0.2.0");
            EXPECT_EQ(copy.kept_release_now(), "0.1.10");
            EXPECT_EQ(copy.undone_now(), "-");
            EXPECT_FALSE(fs::exists(copy.dir() / "previous.started"));
            // One that passed runs on; one that ended is gone (or, having passed first, ends by itself).
            if (row.mode != "pass-and-end") {
                EXPECT_EQ(running(child), row.mode == "pass");
            }
            continue;
        }
        EXPECT_EQ(copy.release_at(copy.bundle()), "0.1.10");
        EXPECT_EQ(copy.kept_release_now(), "0.2.0");
        EXPECT_EQ(copy.undone_now(), "0.2.0 " + row.reason + "\n");
        EXPECT_NE(run.messages.find("quorbel: update 0.2.0 could not start (" + row.reason +
                                    "): went back to QuorBel 0.1.10"),
                  std::string::npos)
            << run.messages;
        // The previous program, at the bundle path, with the restart's arguments.
        ASSERT_TRUE(appears(copy.dir() / "previous.started"));
        EXPECT_EQ(read_text(copy.dir() / "previous.started"), "--from-restart\n");
        // A new program that hung was ended with its group.
        EXPECT_FALSE(running(child));
    }
}

TEST(TrialWatch, ASessionsEndToTheWatcherIsNoVerdict) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        WatchedInstall copy;
        pid_t watcher = spawn_with(copy.watcher(), copy.env("hang"));
        // The child runs, so the watcher is past its start: from there on its signals are only read.
        auto child = pid_in(copy.dir() / "hang.pid");
        ASSERT_GT(child, 0);
        kill(watcher, signal);
        int status = 0;
        ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(running(child));
        EXPECT_EQ(copy.release_at(copy.bundle()), "0.2.0");
        EXPECT_EQ(copy.trial_now(), "on trial: 0.2.0");
        EXPECT_EQ(copy.undone_now(), "-");
    }
}

TEST(TrialWatch, ASigchldIgnoredByTheStartBeforeStillShowsTheChildsEnd) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    WatchedInstall copy;
    // Short, so that a watcher that missed the end fails with another reason rather than hangs.
    auto argv = copy.watcher(20);
    auto env = copy.env("exit3");
    // An ignored SIGCHLD survives exec: the kernel would reap the child unseen.
    pid_t watcher = fork();
    if (watcher == 0) {
        std::signal(SIGCHLD, SIG_IGN);
        for (const auto& variable : env)
            putenv(const_cast<char*>(variable.c_str()));
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(copy.trial_now(), "on trial: -; failed 0.2.0 (exit status 3)");
    EXPECT_EQ(copy.release_at(copy.bundle()), "0.1.10");
}

TEST(TrialWatch, ASecondCopyThatPassesTheTrialEndsTheWatch) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    WatchedInstall copy;
    pid_t watcher = spawn_with(copy.watcher(), copy.env("hang"));
    auto first = pid_in(copy.dir() / "hang.pid");
    ASSERT_GT(first, 0);
    // The person starts the program again while the first start shows nothing yet; that one passes.
    auto second = run_helper_binary({(copy.bundle() / "quorbel").string()}, copy.env("pass-and-end"));
    EXPECT_TRUE(second.exited && second.status == 0) << second.messages;
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(running(first));
    EXPECT_EQ(copy.release_at(copy.bundle()), "0.2.0");
    EXPECT_EQ(copy.trial_now(), "on trial: -");
    EXPECT_EQ(copy.undone_now(), "-");
}

TEST(TrialWatch, KilledAtEachStepItLeavesOneWholeReleaseAtTheBundlePathAndTheOtherKept) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    struct Row {
        std::string step;
        std::string at_bundle; // the release standing there after the kill
        std::string trial;
        std::string undone;
    };
    const std::string on = "on trial: 0.2.0", failed = "on trial: -; failed 0.2.0 (exit status 3)";
    const std::vector<Row> rows = {
        {"watch", "0.2.0", on, "-"},
        {"wait", "0.2.0", on, "-"},
        {"check", "0.2.0", on, "-"},
        {"exchange", "0.2.0", on, "-"},
        {"flush", "0.1.10", on, "-"},
        {"rename", "0.1.10", on, "-"},
        {"record", "0.1.10", on, "-"},
        {"word", "0.1.10", failed, "-"},
        {"start", "0.1.10", failed, "0.2.0 exit status 3\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        WatchedInstall copy;
        auto env = copy.env("exit3");
        env.push_back("QUORBEL_INSTALL_KILL_AT=" + row.step);
        auto run = run_helper_binary(copy.watcher(), env);
        EXPECT_FALSE(run.exited) << run.messages;
        EXPECT_EQ(run.status, SIGKILL);
        EXPECT_EQ(copy.release_at(copy.bundle()), row.at_bundle);
        EXPECT_EQ(copy.kept_release_now(), row.at_bundle == "0.1.10" ? "0.2.0" : "0.1.10");
        EXPECT_EQ(copy.trial_now(), row.trial);
        EXPECT_EQ(copy.undone_now(), row.undone);
        EXPECT_FALSE(fs::exists(copy.dir() / "previous.started"));
        // The new program was started from the wait on, and only then.
        EXPECT_EQ(fs::exists(copy.dir() / "exit3.pid"), row.step != "watch");
    }
}

TEST(TrialWatch, TheRestartStartsTheWatcherOnlyWhileTheInstalledReleaseIsOnTrial) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    struct Row {
        std::string name;
        std::function<void(WatchedInstall&)> change;
        std::optional<std::string> running = "0.1.10";
        bool data_folder = true;
        bool watched;
    };
    const std::vector<Row> rows = {
        {"on trial", [](WatchedInstall&) {}, "0.1.10", true, true},
        {"passed", [](WatchedInstall& c) { TrialFile(c.data()).trial_passed("0.2.0"); }, "0.1.10", true,
         false},
        {"another release on trial", [](WatchedInstall& c) { TrialFile(c.data()).put_on_trial("0.3.0"); },
         "0.1.10", true, false},
        {"no data folder", [](WatchedInstall&) {}, "0.1.10", false, false},
        {"the running release is not the kept one", [](WatchedInstall&) {}, "0.1.9", true, false},
        {"nothing kept", [](WatchedInstall& c) { ASSERT_TRUE(remove_kept_bundle(target_of(c.bundle()))); },
         "0.1.10", true, false},
        {"no watcher in the kept bundle",
         [](WatchedInstall& c) { fs::remove(c.kept() / std::string(helper_name)); }, "0.1.10", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WatchedInstall copy;
        row.change(copy);
        std::vector<std::string> argv{(copy.bundle() / "quorbel").string(), "--flag"};
        auto data = row.data_folder ? std::optional(copy.data()) : std::nullopt;
        auto restart = restart_argv(argv, target_of(copy.bundle()), data, *row.running, 45);
        if (!row.watched) {
            EXPECT_EQ(restart, argv);
            continue;
        }
        EXPECT_EQ(restart, (std::vector<std::string>{(copy.kept() / std::string(helper_name)).string(),
                                                     "watch-trial", "--bundle", copy.bundle().string(),
                                                     "--data", copy.data().string(), "--version", "0.2.0",
                                                     "--deadline", "45", "--", argv[0], "--flag"}));
    }
}

TEST(TrialWatch, AWatcherThatCannotWatchStartsTheProgramAsARestartWithoutATrialDoes) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    struct Row {
        std::string name;
        std::function<std::vector<std::string>(WatchedInstall&)> argv;
        int status;       // the watcher's: the new program's own when it became it
        bool started;     // the new program ran
        std::string said; // on standard error
    };
    auto with = [](WatchedInstall& c, std::size_t at, std::string value) {
        auto argv = c.watcher();
        argv.at(at) = std::move(value);
        return argv;
    };
    const std::vector<Row> rows = {
        {"not on trial",
         [](WatchedInstall& c) {
             auto argv = c.watcher();
             TrialFile(c.data()).trial_passed("0.2.0");
             return argv;
         },
         3, true, "0.2.0 is not on trial"},
        {"not the kept bundle's helper",
         [](WatchedInstall& c) {
             auto argv = c.watcher();
             argv[0] = (c.bundle() / std::string(helper_name)).string();
             return argv;
         },
         3, true, "is not the release kept beside"},
        {"another version", [&](WatchedInstall& c) { return with(c, 7, "0.3.0"); }, 3, true,
         "the kept release is not 0.1.10 beside 0.3.0"},
        {"a program outside the bundle",
         [&](WatchedInstall& c) { return with(c, 11, (c.kept() / "quorbel").string()); }, 1, false,
         "the program to start lies outside"},
        {"a way out of the bundle",
         [&](WatchedInstall& c) {
             return with(c, 11, (c.bundle() / "../.QuorBel-previous-0.1.10/quorbel").string());
         },
         1, false, "the program to start lies outside"},
        {"a deadline of none", [&](WatchedInstall& c) { return with(c, 9, "0"); }, 1, false,
         "is not a number of seconds"},
        {"an unknown option", [&](WatchedInstall& c) { return with(c, 2, "--elsewhere"); }, 1, false,
         "unknown argument `--elsewhere`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WatchedInstall copy;
        auto argv = row.argv(copy);
        auto run = run_helper_binary(argv, copy.env("exit3"));
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, row.status) << run.messages;
        EXPECT_NE(run.messages.find(row.said), std::string::npos) << run.messages;
        EXPECT_EQ(fs::exists(copy.dir() / "exit3.pid"), row.started);
        EXPECT_EQ(copy.release_at(copy.bundle()), "0.2.0");
        EXPECT_EQ(copy.kept_release_now(), "0.1.10");
        EXPECT_FALSE(fs::exists(copy.dir() / "previous.started"));
    }
}

TEST(TrialWatch, AsRootItWatchesOnlyABundleOfRoots) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    WatchedInstall copy;
    auto argv = copy.watcher();
    ASSERT_EQ(argv.at(1), std::string(watch_command));
    ASSERT_EQ(chown(copy.bundle().c_str(), test_uid, test_uid), 0);
    auto run = run_helper_binary(argv, copy.env("exit3"));
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.messages.find("refusing to watch as root"), std::string::npos) << run.messages;
    EXPECT_FALSE(fs::exists(copy.dir() / "exit3.pid"));
}

} // namespace
