// Going back to the kept bundle where only root may write the bundles' folder: a real unprivileged user, real
// sudo -n as the elevation program (a sudoers drop-in grants the bundles' installation helper to one test
// user and not to another), the menu's way back and the third start on trial as the application runs them,
// and the real helper in each bundle. Needs root to create the users and the bundles; skipped otherwise.
#include "platform/posix/Posix.h"
#include "updater/HelperSupport.h"
#include "updater/UpdaterHarness.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/core/Trial.h"
#include "updater/install/Install.h"
#include "updater/install/Kept.h"

#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

namespace {

constexpr const char* granted_user = "quorbel-test";
constexpr const char* denied_user = "quorbel-test-denied";
constexpr const char* dropin = "/etc/sudoers.d/quorbel-test-go-back";
constexpr const char* identifier = "app.quorbel.desktop";
const std::string kept_0_1_10 = ".QuorBel-previous-0.1.10";
const std::string kept_0_2_0 = ".QuorBel-previous-0.2.0";
const std::string record_name = ".QuorBel-previous.record";
const std::string no_program = "quorbel-no-such-elevation-program";

// Asks for administrator rights with `program` as the product does (posix::run_elevated), and says that it
// can only when that program is installed.
class ElevatingPlatform : public RecordingPlatform {
  public:
    std::string program = "sudo -n";

  protected:
    Result<> run_elevated_impl(const std::vector<std::string>& argv) override {
        {
            std::lock_guard lock(m_mutex);
            elevated.push_back(argv);
        }
        return posix::run_elevated(program, argv);
    }
    bool can_elevate_impl() const override { return posix::elevation_available(program); }
};

// Every entry of the tree, the tree itself as ".", with its kind, mode, owner and bytes or link target.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> entries;
    auto line = [](const fs::path& path) {
        struct stat st {};
        lstat(path.c_str(), &st);
        auto text =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode))
            text += " " + read_text(path);
        else if (S_ISLNK(st.st_mode))
            text += " -> " + fs::read_symlink(path).string();
        return text;
    };
    if (!fs::exists(fs::symlink_status(root)))
        return entries;
    entries["."] = line(root);
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        entries[it->path().lexically_relative(root).string()] = line(it->path());
    return entries;
}

// The lines this program wrote to standard error (the elevation program and the helper write their own).
long our_lines(const std::string& messages) {
    long lines = 0;
    for (std::size_t at = 0; at < messages.size();) {
        auto end = messages.find('\n', at);
        lines += messages.compare(at, 9, "quorbel: ") == 0;
        at = end == std::string::npos ? messages.size() : end + 1;
    }
    return lines;
}

struct Seen {
    std::string outcome;  // what the body returned
    std::string messages; // what the process, and the helper it started, wrote to standard error
};

class GoBackWithRights : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || shell("command -v sudo >/dev/null && command -v useradd >/dev/null") != 0 ||
            helper_unavailable())
            return;
        for (const char* user : {granted_user, denied_user})
            shell(std::string("id -u ") + user +
                  " >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin " + user);
        // The helper of every bundle these tests make, and nothing else.
        auto helpers = fs::temp_directory_path() / "quorbel-test-*" / "locked" / "*" / "quorbel-install";
        write_text(std::string(dropin) + ".new",
                   std::string(granted_user) + " ALL=(root) NOPASSWD: " + helpers.string() + "\n");
        if (shell(std::string("chmod 0440 ") + dropin + ".new && visudo -cqf " + dropin + ".new && mv " +
                  dropin + ".new " + dropin) != 0)
            return;
        // Read here: the test users may not read the key folder.
        pubkey = test_signing_key().pubkey();
        ready = true;
    }
    static void TearDownTestSuite() { unlink(dropin); }

    void SetUp() override {
        if (!ready)
            GTEST_SKIP()
                << "needs root, sudo, useradd and the test build's key to run as an unprivileged user "
                   "with sudo -n";
        chmod(dir.path().c_str(), 0755);
        bundle = kept_install(locked);
    }

    // In `parent` (made root's, 0755): 0.1.10 as an administrator installed it, root's with the helper beside
    // the program, then updated by root to 0.2.0, which keeps 0.1.10 beside it under root's record.
    static fs::path kept_install(const fs::path& parent) {
        fs::create_directories(parent);
        chmod(parent.c_str(), 0755);
        auto old = parent / "QuorBel";
        fs::create_directories(old);
        write_text(old / "quorbel", "old program");
        write_text(old / ".bundle-identifier", std::string(identifier) + "\n");
        add_helper(old);
        write_text(
            old / ".bundle-release",
            release_file({".bundle-identifier", ".bundle-release", "quorbel", "quorbel-install"}, "0.1.10"));
        auto archive =
            make_tar_gz(released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new program", 0755),
                                  file_entry("QuorBel/quorbel-install", helper_bytes(), 0755),
                                  file_entry("QuorBel/.bundle-identifier", std::string(identifier) + "\n")}));
        auto installed = updater::install_update(
            {old, old / "quorbel", identifier, "QuorBel"}, verified(archive),
            [](const std::vector<std::string>&) -> Result<> { return failure("root needs no elevation"); });
        EXPECT_TRUE(installed) << (installed ? "" : installed.error().text());
        EXPECT_TRUE(fs::exists(parent / kept_0_1_10));
        return old;
    }

    // Runs `body` as `user` in a child process, with the current folder the test's and standard error
    // captured.
    Seen as_user(const char* user, const std::function<std::string()>& body) {
        passwd* pw = getpwnam(user);
        FILE* messages = std::tmpfile();
        int fds[2];
        if (!pw || !messages || pipe(fds) != 0)
            return {"<no user, file or pipe>", ""};
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fileno(messages), STDERR_FILENO);
            std::string text;
            if (chdir(dir.path().c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
                setuid(pw->pw_uid) != 0)
                text = "<cannot become " + std::string(user) + ">";
            else
                text = body();
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        }
        close(fds[1]);
        Seen seen;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            seen.outcome.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        std::rewind(messages);
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, messages)) > 0;)
            seen.messages.append(buffer, n);
        std::fclose(messages);
        return seen;
    }

    // The updater of 0.2.0 started from the bundle, as the application starts it; `data` is the user's data
    // folder, if any.
    UpdaterHarness<ElevatingPlatform>& start(
        std::optional<UpdaterHarness<ElevatingPlatform>>& h, const std::string& program,
        const std::string& data = {},
        UpdaterHarness<ElevatingPlatform>::PageLoad load = UpdaterHarness<ElevatingPlatform>::PageLoad::Now) {
        UpdaterOptions options{(bundle / "quorbel").string(), std::nullopt};
        options.restart = [this] { ++restarts; };
        options.end_start = [this] { ++ended_starts; };
        h.emplace(options);
        h->platform.program = program;
        h->platform.message_answer = 0;
        if (!data.empty())
            h->platform.data_folder = data;
        EXPECT_TRUE(h->initialize({{"endpoints", {"https://127.0.0.1:9/latest.json"}}, {"pubkey", pubkey}},
                                  "0.2.0", load));
        return *h;
    }

    // As `user`: chooses "Go back to 0.1.10…" with `program` as the elevation program, answers "Go Back" and
    // waits for the restart or a second dialog. "<label>|<restarts>|<elevations>|<titles and texts>".
    Seen go_back_as(const char* user, const std::string& program) {
        return as_user(user, [&] {
            std::optional<UpdaterHarness<ElevatingPlatform>> h;
            auto& started = start(h, program);
            auto label = started.updater->menu_label(MenuCommand::GoBack).value_or("<no item>");
            started.updater->on_menu_command(MenuCommand::GoBack, "main");
            auto shown = [&] {
                std::lock_guard lock(started.platform.m_mutex);
                return started.platform.messages;
            };
            started.platform.run_until([&] { return restarts.load() == 1 || shown().size() >= 2; },
                                       std::chrono::seconds(60));
            auto text = label + "|" + std::to_string(restarts.load()) + "|" +
                        std::to_string(started.platform.elevated.size());
            for (const auto& dialog : shown())
                text += "|" + dialog.title + ": " + dialog.message;
            started.updater->on_exit();
            started.platform.run_pending();
            return text;
        });
    }

    std::string helper() const { return (bundle / "quorbel-install").string(); }

    static inline bool ready = false;
    static inline std::string pubkey;
    TempDir dir;
    fs::path locked = dir / "locked";
    fs::path bundle;
    std::atomic<int> restarts{0};
    std::atomic<int> ended_starts{0};
};

const std::string question = "Go Back: Go back to QuorBel 0.1.10? QuorBel 0.2.0 will be removed.";

} // namespace

// Granted: one prompt (sudo -n asks none) runs the bundle's helper for that exchange alone, 0.1.10 stands at
// the bundle path again, root's and byte for byte, 0.2.0 is kept beside it under its own name, and the
// program restarts into 0.1.10 without another dialog.
TEST_F(GoBackWithRights, TheMenuGoesBackThroughTheHelperWhenSudoGrantsIt) {
    auto old_tree = contents(locked / kept_0_1_10);
    auto new_tree = contents(bundle);
    auto seen = go_back_as(granted_user, "sudo -n");
    EXPECT_EQ(seen.outcome, "Go back to 0.1.10\u2026|1|1|" + question) << seen.messages;
    EXPECT_EQ(contents(bundle), old_tree);
    EXPECT_EQ(contents(locked / kept_0_2_0), new_tree);
    auto kept = updater::kept_release({bundle, bundle / "quorbel", identifier, "QuorBel"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->version, "0.2.0");
    EXPECT_EQ(kept->bundle_version, "0.1.10");
    EXPECT_NE(seen.messages.find("went back with administrator rights"), std::string::npos) << seen.messages;
    EXPECT_EQ(our_lines(seen.messages), 1) << seen.messages;
}

// Rights that are not given change nothing: the person is told that it did not go back and why, standard
// error says it in one line, and the program runs on.
TEST_F(GoBackWithRights, ElevationNotGivenChangesNothingAndIsTold) {
    struct Row {
        const char* name;
        const char* user;
        std::string program;
        std::string why; // in the dialog
    };
    const Row rows[] = {
        {"sudo refuses a user it does not grant the helper", denied_user, "sudo -n",
         "`sudo -n` exited with status 1"},
        // pkexec's prompt cannot run here; `false` stands in for one that the person cancels.
        {"a cancelled prompt (false stands in for the elevation program)", granted_user, "false",
         "`false` exited with status 1"},
        // Whether it went back is read from the folder: a status of 0 alone is not taken for it.
        {"an elevation program that runs nothing (true stands in)", granted_user, "true",
         "the bundles were not exchanged"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto before = contents(locked);
        auto seen = go_back_as(row.user, row.program);
        auto told =
            "Could Not Go Back: QuorBel did not go back to QuorBel 0.1.10: administrator rights were not "
            "given, or the installation helper refused (" +
            row.why + "). Nothing was changed.";
        EXPECT_EQ(seen.outcome, "Go back to 0.1.10\u2026|0|1|" + question + "|" + told) << seen.messages;
        EXPECT_NE(
            seen.messages.find("quorbel: updater go back needs administrator rights: QuorBel did not go "
                               "back"),
            std::string::npos)
            << seen.messages;
        EXPECT_EQ(our_lines(seen.messages), 1) << seen.messages;
        EXPECT_EQ(contents(locked), before);
    }
}

// Without a program that asks for administrator rights the person is told what happened and the one command
// that goes back, which works as it is given, whatever the folder's name holds; standard error says the same
// in one line.
TEST_F(GoBackWithRights, WithoutAnElevationProgramTheCommandIsToldAndWorks) {
    locked = dir / "it's \"locked\" $(x) `y`";
    bundle = kept_install(locked);
    auto before = contents(locked);
    auto old_tree = contents(locked / kept_0_1_10);
    auto seen = go_back_as(granted_user, no_program);
    auto command = "sudo " + shell_quote(helper()) + " --go-back " + shell_quote(bundle.string());
    auto told =
        "Could Not Go Back: Going back to QuorBel 0.1.10 needs administrator rights, and no program here "
        "can ask for them. Nothing was changed. To go back, run this, then start QuorBel again:\n\n" +
        command;
    EXPECT_EQ(seen.outcome, "Go back to 0.1.10\u2026|0|0|" + question + "|" + told) << seen.messages;
    EXPECT_EQ(our_lines(seen.messages), 1) << seen.messages;
    EXPECT_NE(seen.messages.find("no program here can ask for them"), std::string::npos) << seen.messages;
    EXPECT_NE(seen.messages.find(command), std::string::npos) << seen.messages;
    EXPECT_EQ(contents(locked), before);
    // The administrator runs it, as root, through a shell.
    EXPECT_EQ(shell(command), 0);
    EXPECT_EQ(contents(bundle), old_tree);
}

// The third start of a release on trial after two that did not pass goes back with rights as the menu does,
// before its window: granted, 0.1.10 stands again, the failure is recorded and 0.1.10 is started in place of
// this start; otherwise this release runs on, standard error says why, and once the page has loaded the
// person is told what happened (and, without an elevation program, what to run).
TEST_F(GoBackWithRights, TheThirdStartOnTrialGoesBackWithRights) {
    struct Row {
        const char* name;
        const char* user;
        std::string program;
        bool goes_back;
        std::string told; // once the page has loaded, after "QuorBel 0.2.0 could not start (…), and "
    };
    auto failed =
        std::string("Could Not Go Back: QuorBel 0.2.0 could not start (it did not start twice), and ");
    const Row rows[] = {
        {"granted by sudo", granted_user, "sudo -n", true, ""},
        {"refused by sudo", denied_user, "sudo -n", false,
         "QuorBel did not go back to QuorBel 0.1.10: administrator rights were not given, or the "
         "installation "
         "helper refused (`sudo -n` exited with status 1). Nothing was changed."},
        {"no elevation program", granted_user, no_program, false,
         "going back to QuorBel 0.1.10 needs administrator rights, and no program here can ask for them. "
         "Nothing "
         "was changed. To go back, run this, then start QuorBel again:\n\nsudo {helper} --go-back {bundle}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir fresh;
        chmod(fresh.path().c_str(), 0755);
        locked = fresh / "locked";
        bundle = kept_install(locked);
        auto before = contents(locked);
        auto old_tree = contents(locked / kept_0_1_10);
        // The user's data folder, with two starts of 0.2.0 that did not pass.
        auto data = fresh / "data";
        fs::create_directories(data / identifier);
        write_text(data / identifier / std::string(updater::trial_file_name),
                   "quorbel-trial 1\non-trial 0.2.0 2\n");
        ASSERT_EQ(shell("chown -R " + std::string(row.user) + " " + shell_quote(data.string())), 0);
        auto seen = as_user(row.user, [&] {
            std::optional<UpdaterHarness<ElevatingPlatform>> h;
            auto& started =
                start(h, row.program, data.string(), UpdaterHarness<ElevatingPlatform>::PageLoad::Later);
            auto text =
                std::to_string(ended_starts.load()) + "|" + std::to_string(started.platform.spawned.size());
            started.page_loaded();
            auto shown = [&] {
                std::lock_guard lock(started.platform.m_mutex);
                return started.platform.messages;
            };
            started.platform.run_until([&] { return !shown().empty(); },
                                       std::chrono::milliseconds(row.goes_back ? 300 : 30000));
            for (const auto& dialog : shown())
                text += "|" + dialog.title + ": " + dialog.message;
            started.updater->on_exit();
            started.platform.run_pending();
            return text;
        });
        auto trial = read_text(data / identifier / std::string(updater::trial_file_name));
        if (row.goes_back) {
            EXPECT_EQ(seen.outcome, "1|1") << seen.messages;
            EXPECT_EQ(contents(bundle), old_tree);
            EXPECT_EQ(trial, "quorbel-trial 1\nfailed 0.2.0 it did not start twice\n");
            EXPECT_NE(seen.messages.find("update 0.2.0 did not start twice: went back to QuorBel 0.1.10"),
                      std::string::npos)
                << seen.messages;
            continue;
        }
        auto told = row.told;
        for (auto [mark, value] : {std::pair{std::string("{helper}"), shell_quote(helper())},
                                   std::pair{std::string("{bundle}"), shell_quote(bundle.string())}})
            if (auto at = told.find(mark); at != std::string::npos)
                told.replace(at, mark.size(), value);
        EXPECT_EQ(seen.outcome, "0|0|" + failed + told) << seen.messages;
        EXPECT_EQ(our_lines(seen.messages), 1) << seen.messages;
        EXPECT_NE(seen.messages.find("update 0.2.0 did not start twice, and cannot go back"),
                  std::string::npos)
            << seen.messages;
        EXPECT_EQ(contents(locked), before);
        EXPECT_EQ(trial, "quorbel-trial 1\non-trial 0.2.0 3\n");
    }
}

// The helper, as root, goes back only to the kept bundle of its own bundle, under a record of root's: any
// other request is refused with one line on standard error and a non-zero status, and nothing changes.
TEST_F(GoBackWithRights, TheHelperRefusesAnythingButItsOwnKeptBundle) {
    using Argv = std::vector<std::string>;
    struct Row {
        const char* name;
        // Changes the folder of the bundles, or the arguments (the helper first).
        std::function<void(const fs::path& locked, Argv&)> change;
        std::string said; // in the line on standard error
    };
    TempDir elsewhere;
    chmod(elsewhere.path().c_str(), 0755);
    auto other = kept_install(elsewhere / "locked");
    const Row rows[] = {
        {"another copy's bundle", [&](const fs::path&, Argv& argv) { argv[2] = other.string(); },
         "is not the bundle this helper belongs to"},
        {"a bundle of another application",
         [](const fs::path& at, Argv&) {
             write_text(at / "QuorBel/.bundle-identifier", "org.example.other\n");
         },
         "is not a bundle of app.quorbel.desktop"},
        {"a record of the user's",
         [](const fs::path& at, Argv&) {
             EXPECT_EQ(chown((at / record_name).c_str(), getpwnam(granted_user)->pw_uid, 0), 0);
         },
         "no earlier version is kept beside"},
        {"a record that others may write",
         [](const fs::path& at, Argv&) { chmod((at / record_name).c_str(), 0646); },
         "no earlier version is kept beside"},
        {"a folder planted at the kept bundle's name",
         [](const fs::path& at, Argv&) {
             fs::rename(at / kept_0_1_10, at / "aside");
             EXPECT_EQ(shell("cp -a " + shell_quote((at / "aside").string()) + " " +
                             shell_quote((at / kept_0_1_10).string())),
                       0);
         },
         "is not the copy of QuorBel 0.1.10 that was kept at the update"},
        {"the kept bundle changed",
         [](const fs::path& at, Argv&) { write_text(at / kept_0_1_10 / "quorbel", "old progrAm"); },
         "was changed since the update"},
        {"a helper that others may write",
         [](const fs::path& at, Argv&) { chmod((at / "QuorBel/quorbel-install").c_str(), 0757); },
         "is not a file of root's that only root may write"},
        {"more than the bundle",
         [](const fs::path&, Argv& argv) {
             argv.insert(argv.end(), {"--version", "0.1.10"});
         },
         "--go-back BUNDLE goes alone"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir fresh;
        chmod(fresh.path().c_str(), 0755);
        auto at = fresh / "locked";
        auto own = kept_install(at);
        Argv argv{(own / "quorbel-install").string(), "--go-back", own.string()};
        row.change(at, argv);
        auto before = contents(at);
        auto other_before = contents(elsewhere / "locked");
        auto run = run_helper_binary(argv, {invoked_by(getpwnam(granted_user)->pw_uid)});
        EXPECT_TRUE(run.exited && run.status == 1) << run.status;
        EXPECT_TRUE(run.messages.starts_with("quorbel-install: ")) << run.messages;
        EXPECT_NE(run.messages.find(row.said), std::string::npos) << run.messages;
        EXPECT_EQ(std::ranges::count(run.messages, '\n'), 1) << run.messages;
        EXPECT_EQ(contents(at), before);
        EXPECT_EQ(contents(elsewhere / "locked"), other_before);
    }
}
