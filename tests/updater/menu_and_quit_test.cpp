// The updates the user starts from the menu ("Check for Updates…") and the updates installed as the
// application quits (installOnQuit), against a real HTTPS server, real signatures and a bundle in a temporary
// folder; the dialogs and windows are the recording platform's.
#include "Nginx.h"
#include "SignedManifestSupport.h"
#include "UpdaterHarness.h"
#include "UpdaterTestSupport.h"

#include "shell/Shell.h"
#include "updater/core/Trial.h"
#include "updater/install/Kept.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

namespace {

class UserFlows : public ReleasedBundleTest {
  protected:
    void TearDown() override {
        if (harness) {
            // Whatever a test left running ends as at the application's end.
            harness->updater->on_exit();
            harness->platform.run_pending();
        }
        if (immutable)
            shell("chattr -i '" + dir.path().string() + "'");
        for (const auto& file : immutable_files)
            shell("chattr -i " + shell_quote(file.string()));
    }

    // Publishes 0.2.0 (the archive at `path` on the test server) with `more` members in the manifest.
    static void publish(const std::string& path = "/files/app.tar.gz", json more = json::object()) {
        json manifest = {
            {"version", "0.2.0"},
            {"platforms",
             {{"linux-x86_64", {{"url", server->url(path)}, {"signature", key->sign(archive)}}}}}};
        manifest.update(more);
        server->put("latest.json", manifest.dump());
    }

    // Starts the plug-in as the application does; `before` may set up the platform first.
    UpdaterHarness<>& start(json more_settings = json::object(),
                            std::function<void(RecordingPlatform&)> before = nullptr,
                            const std::string& version = "0.1.10",
                            UpdaterHarness<>::PageLoad load = UpdaterHarness<>::PageLoad::Now) {
        if (harness) {
            harness->updater->on_exit();
            harness->platform.run_pending();
        }
        UpdaterOptions options{(bundle / "quorbel").string(), server->ca_file()};
        options.restart = [this] { ++restarts; };
        options.end_start = [this] { ++ended_starts; };
        if (clock)
            options.now = clock;
        harness.emplace(options);
        if (before)
            before(harness->platform);
        json settings = {{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}};
        settings.update(more_settings);
        EXPECT_TRUE(harness->initialize(settings, version, load));
        return *harness;
    }

    // 0.1.10 at the bundle path with its release file, updated to 0.2.0 by the menu's check, which keeps it
    // beside the new one; then 0.2.0 runs. The bundle of 0.1.10 as it was, every entry and byte.
    std::map<std::string, std::string> update_keeping_0_1_10() {
        if (harness) {
            harness->updater->on_exit();
            harness->platform.run_pending();
            harness.reset();
        }
        for (const auto& entry : fs::directory_iterator(dir.path()))
            fs::remove_all(entry.path());
        fs::create_directories(bundle);
        write_text(bundle / "quorbel", "old program");
        write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
        write_text(bundle / ".bundle-release",
                   release_file({".bundle-identifier", ".bundle-release", "quorbel"}, "0.1.10"));
        auto before = tree_of(bundle);
        publish();
        restarts = 0;
        start();
        harness->platform.message_answer = 0;
        EXPECT_TRUE(choose_check([&] { return restarts.load() == 1; })) << "the update did not install";
        EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
        restarts = 0;
        start(json::object(), nullptr, "0.2.0");
        std::lock_guard lock(harness->platform.m_mutex);
        harness->platform.messages.clear();
        return before;
    }

    // The updater's label of "Go back…", as a window's menu is built.
    std::optional<std::string> go_back_label() const {
        return harness->updater->menu_label(MenuCommand::GoBack);
    }

    // The names beside the bundle that are a kept bundle or its record.
    std::vector<std::string> kept_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with(".QuorBel-previous"))
                names.push_back(entry.path().filename());
        std::ranges::sort(names);
        return names;
    }

    // Every entry below `root` and `root` itself, with its type, mode and bytes or link target.
    static std::map<std::string, std::string> tree_of(const fs::path& root) {
        std::map<std::string, std::string> entries;
        auto line = [](const fs::path& path) {
            struct stat st {};
            lstat(path.c_str(), &st);
            auto text = std::to_string(st.st_mode);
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

    // Chooses "Check for Updates…" and runs the main thread until `done` holds.
    template <typename Done>
    bool choose_check(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        harness->updater->on_menu_command(MenuCommand::CheckForUpdates, "main");
        return harness->platform.run_until(done, limit);
    }

    std::vector<MessageDialog> messages() {
        std::lock_guard lock(harness->platform.m_mutex);
        return harness->platform.messages;
    }

    // The paths the server was asked for since the last call.
    static std::vector<std::string> asked() {
        std::vector<std::string> paths;
        for (const auto& request : server->requests())
            paths.push_back(request["path"]);
        return paths;
    }

    // Makes the bundle's folder one that may not be written without administrator rights; false when this
    // machine cannot (root ignores permissions, and the immutable attribute needs a file system that has it).
    bool make_folder_need_elevation() {
        if (geteuid() != 0)
            return shell("chmod a-w '" + dir.path().string() + "'") == 0;
        immutable = shell("chattr +i '" + dir.path().string() + "' 2>/dev/null") == 0;
        return immutable;
    }

    // Makes `name` beside the bundle an old bundle that the start's clean-up cannot remove, as root's files
    // in the user's folder are for the user: a file in it is immutable, which stops root too. False when this
    // machine cannot (chattr needs root and a file system that has the attribute).
    bool make_unremovable_leftover(const std::string& name) {
        auto folder = dir / name;
        fs::create_directories(folder);
        write_text(folder / "quorbel", "older program");
        write_text(folder / ".bundle-identifier", "app.quorbel.desktop\n");
        // The marker: a start removes only a folder that holds one, so it must stay with the folder.
        if (shell("chattr +i " + shell_quote((folder / ".bundle-identifier").string()) + " 2>/dev/null") != 0)
            return false;
        immutable_files.push_back(folder / ".bundle-identifier");
        return true;
    }

    std::optional<UpdaterHarness<>> harness;
    std::atomic<int> restarts{0};
    std::atomic<int> ended_starts{0};
    // The updater's wall clock, when a test sets one.
    std::function<std::chrono::system_clock::time_point()> clock;
    bool immutable = false;
    std::vector<fs::path> immutable_files;
};

} // namespace

TEST_F(UserFlows, TheMenuItemReachesTheUpdaterThroughTheShell) {
    RecordingPlatform backend;
    AppContext context =
        build_app_context(catalogue_of(default_startup(0, nullptr).make_services()), embedded_config_text());
    context.config.plugins["updater"] = json{{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}};
    publish();
    backend.loop_status = 0;
    auto status = run_shell(backend, std::move(context), ShellOptions{{make_updater_plugin()}, {}, {}});
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(backend.core_menu.items,
              (std::vector<MenuCommand>{MenuCommand::CheckForUpdates, MenuCommand::GoBack}));
    // Nothing is kept beside this program: "Go back…" has no label, so the menu leaves it out.
    ASSERT_TRUE(backend.core_menu.label);
    EXPECT_EQ(backend.core_menu.label(MenuCommand::GoBack), std::nullopt);

    // Without the updater, the menu has no such item.
    RecordingPlatform bare;
    auto without = run_shell(
        bare,
        build_app_context(catalogue_of(default_startup(0, nullptr).make_services()), embedded_config_text()),
        ShellOptions{{}, {}, {}});
    ASSERT_TRUE(without) << without.error().text;
    EXPECT_TRUE(bare.core_menu.items.empty());
}

// Each answer of the server, and of the user, and what the menu's check then shows and does.
TEST_F(UserFlows, CheckForUpdatesSaysWhatItFoundAndInstallsOnYes) {
    struct Row {
        std::string name;
        std::function<void()> serve;
        std::size_t answer; // to the first dialog
        std::string title;
        std::function<bool(const std::string&)> says;
        MessageKind kind;
        std::vector<std::string> buttons;
        bool installs;
        std::string manifest_path = "/files/latest.json";
    };
    const Row rows[] = {
        {"up to date",
         [&] {
             publish("/files/app.tar.gz", {{"version", "0.1.10"}});
         },
         0,
         "You're up to date",
         [](const std::string& m) { return m == "QuorBel 0.1.10 is the newest version."; },
         MessageKind::Info,
         {"OK"},
         false},
        {"found, Yes",
         [&] { publish(); },
         0,
         "Update Available",
         [](const std::string& m) { return m == "Update 0.2.0 is available. Install now?"; },
         MessageKind::Info,
         {"Yes", "Later"},
         true},
        {"found, Later",
         [&] { publish(); },
         1,
         "Update Available",
         [](const std::string& m) { return m == "Update 0.2.0 is available. Install now?"; },
         MessageKind::Info,
         {"Yes", "Later"},
         false},
        {"critical",
         [&] {
             publish("/files/app.tar.gz", {{"critical", true}});
         },
         1,
         "Important Update",
         [](const std::string& m) { return m == "Update 0.2.0 is an important update. Install now?"; },
         MessageKind::Info,
         {"Yes", "Later"},
         false},
        // At 0 % the start's check sees nothing; the user asked, so the menu's check takes the release.
        {"staged rollout at 0 %",
         [&] {
             publish("/files/app.tar.gz",
                     {{"rollout",
                       {{"start", "2026-01-01T00:00:00Z"}, {"steps", {{{"hours", 0}, {"percent", 0}}}}}}});
         },
         0,
         "Update Available",
         [](const std::string& m) { return m == "Update 0.2.0 is available. Install now?"; },
         MessageKind::Info,
         {"Yes", "Later"},
         true},
        // The error in plain words: the client's text, not a JSON string with its quotes.
        {"server answers 500",
         [] {},
         0,
         "Update Check Failed",
         [](const std::string& m) {
             return m == "QuorBel could not check for updates: Could not fetch a valid release JSON from the "
                         "remote";
         },
         MessageKind::Warning,
         {"OK"},
         false,
         "/status/500"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(bundle / "quorbel", "old program");
        restarts = 0;
        row.serve();
        endpoint = server->url(row.manifest_path);
        auto& h = start();
        if (row.name.starts_with("staged")) {
            EXPECT_EQ(outcome(h.call("plugin:updater|check")), "ok: null");
        }
        asked();
        harness->platform.message_answer = row.answer;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(choose_check([&] {
            return !messages().empty() && (!row.installs || restarts.load() == 1);
        })) << "the menu's check showed nothing";
        // Give a wrong flow time to do more than it should.
        harness->platform.run_until([] { return false; }, std::chrono::milliseconds(300));
        auto stderr_text = ::testing::internal::GetCapturedStderr();

        auto shown = messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, row.title);
        EXPECT_TRUE(row.says(shown[0].message)) << shown[0].message;
        EXPECT_EQ(shown[0].kind, row.kind);
        EXPECT_EQ(shown[0].buttons, row.buttons);
        EXPECT_EQ(shown[0].parent_window, "main");
        EXPECT_EQ(read_text(bundle / "quorbel"), row.installs ? "new program" : "old program");
        EXPECT_EQ(restarts.load(), row.installs ? 1 : 0);
        auto paths = asked();
        bool downloaded = std::ranges::find(paths, "/files/app.tar.gz") != paths.end();
        EXPECT_EQ(downloaded, row.installs);
        // After "Yes" the user watched the download in the progress window, as after the page's prompt.
        EXPECT_EQ(harness->platform.progress.size(), row.installs ? 1u : 0u);
        if (row.installs) {
            EXPECT_EQ(harness->platform.progress[0].window.heading, "Downloading QuorBel 0.2.0");
        }
        EXPECT_EQ(stderr_text.empty(), row.title != "Update Check Failed") << stderr_text;
    }
}

// A server that asks for two hours (nginx answering 503 with Retry-After: 7200) is not asked again before
// them by any check of this copy, from the page at start or from the menu, in this run or the next; the menu
// says what the check says, as it is, and writes no failure.
TEST_F(UserFlows, AServerThatAsksForTwoHoursIsNotAskedAgainBeforeThem) {
    using namespace std::chrono;
    TempDir place;
    fs::create_directories(place / "www");
    int port = free_port();
    Nginx nginx(place / "nginx", place / "www", server->tls_folder(), port,
                "    location = /latest.json { add_header Retry-After 7200 always; return 503; }\n");
    ASSERT_TRUE(nginx.started()) << nginx.log();
    endpoint = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
    const auto noon = sys_days{2026y / July / 1} + 12h;
    auto since_noon = std::make_shared<std::atomic<int64_t>>(0);
    clock = [since_noon, noon] { return noon + seconds(since_noon->load()); };
    auto with_data = [&](RecordingPlatform& p) { p.data_folder = (place / "data").string(); };
    auto later = [](const std::string& about) {
        return "The update server asked QuorBel to check again later (in " + about + ").";
    };

    EXPECT_EQ(outcome(start(json::object(), with_data).call("plugin:updater|check")), later("about 2 hours"));
    EXPECT_EQ(nginx.requests(), std::vector<std::string>{"503 /latest.json"});

    const struct {
        const char* what;
        seconds at;
        bool from_the_menu;
        std::string says;
    } rows[] = {
        {"the menu, an hour later", 1h, true, later("about an hour")},
        {"the page at the next start", 1h + 30min, false, later("about 30 minutes")},
        {"the menu, a minute before the end", 2h - 1min, true, later("about a minute")},
        {"the page, a second before the end", 2h - 1s, false, later("about a minute")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        *since_noon = row.at.count();
        auto& h = start(json::object(), with_data);
        if (row.from_the_menu) {
            ::testing::internal::CaptureStderr();
            ASSERT_TRUE(choose_check([&] { return !messages().empty(); }))
                << "the menu's check showed nothing";
            auto stderr_text = ::testing::internal::GetCapturedStderr();
            auto shown = messages();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].title, "Update Check Postponed");
            EXPECT_EQ(shown[0].message, row.says);
            EXPECT_EQ(shown[0].kind, MessageKind::Info);
            EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
            EXPECT_EQ(shown[0].parent_window, "main");
            EXPECT_EQ(stderr_text, "");
        } else {
            EXPECT_EQ(outcome(h.call("plugin:updater|check")), row.says);
        }
        EXPECT_EQ(nginx.requests(), std::vector<std::string>{});
    }

    // Two hours on, the server is asked again (and says the same).
    *since_noon = duration_cast<seconds>(2h).count();
    EXPECT_EQ(outcome(start(json::object(), with_data).call("plugin:updater|check")), later("about 2 hours"));
    EXPECT_EQ(nginx.requests(), std::vector<std::string>{"503 /latest.json"});
}

// A signed answer that expired and offers nothing may be an old one served again: the page's check hears
// null, as of no update, standard error says that this copy cannot tell whether it is up to date, and "Check
// for Updates…" says so too instead of "You're up to date".
TEST_F(UserFlows, AnExpiredAnswerThatOffersNothingIsNoWordOfBeingUpToDate) {
    using namespace std::chrono;
    clock = [] { return sys_days{2027y / February / 1} + 12h; };
    server->put("latest.json", signed_manifest(manifest_of("0.1.10", 5), {{key}, "QuorBel", std::nullopt}));
    const std::string cannot_tell =
        "the update server's answer expired on 2027-01-19; QuorBel cannot tell whether it is up to date";
    auto& h = start({{"manifestSignature", "required"}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(h.call("plugin:updater|check")), "ok: null");
    auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(cannot_tell + "\n"), std::string::npos) << said;

    ASSERT_TRUE(choose_check([&] { return !messages().empty(); })) << "the menu's check showed nothing";
    auto shown = messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Update Status Unknown");
    EXPECT_EQ(
        shown[0].message,
        "The update server's answer expired on 2027-01-19; QuorBel cannot tell whether it is up to date.");
    EXPECT_EQ(shown[0].kind, MessageKind::Warning);
    EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(shown[0].parent_window, "main");
}

// "Check for Updates…" is the user's request: a release that could not start on this computer before is named
// and asked about again with the menu's buttons, and "Yes" installs it as the menu's update does; a newer one
// is asked about as usual.
TEST_F(UserFlows, CheckForUpdatesAsksAgainForAReleaseThatFailedItsTrialHere) {
    struct Row {
        std::string name;
        std::string version;
        bool critical;
        std::size_t answer;
        std::string title;
        std::string message;
        bool installs;
    };
    const std::string again = "QuorBel 0.2.0 could not start on this computer before. Try it again?";
    const Row rows[] = {
        {"failed here, Yes", "0.2.0", false, 0, "Update Available", again, true},
        {"failed here, Later", "0.2.0", false, 1, "Update Available", again, false},
        {"critical and failed here, Later", "0.2.0", true, 1, "Important Update",
         "Update 0.2.0 is an important update, but it could not start on this computer before (exit status "
         "3). Try it again?",
         false},
        {"a newer release", "0.3.0", false, 1, "Update Available", "Update 0.3.0 is available. Install now?",
         false},
    };
    TempDir data;
    auto trial = data / "app.quorbel.desktop" / std::string(updater::trial_file_name);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(bundle / "quorbel", "old program");
        restarts = 0;
        publish("/files/app.tar.gz", {{"version", row.version}, {"critical", row.critical}});
        fs::create_directories(trial.parent_path());
        write_text(trial, "quorbel-trial 1\nfailed 0.2.0 exit status 3\n");
        start(json::object(), [&](RecordingPlatform& p) {
            p.data_folder = data.path().string();
            p.message_answer = row.answer;
        });
        asked();
        ASSERT_TRUE(choose_check([&] {
            return !messages().empty() && (!row.installs || restarts.load() == 1);
        })) << "the menu's check showed nothing";
        harness->platform.run_until([] { return false; }, std::chrono::milliseconds(300));

        auto shown = messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, row.title);
        EXPECT_EQ(shown[0].message, row.message);
        EXPECT_EQ(shown[0].kind, MessageKind::Info);
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Yes", "Later"}));
        EXPECT_EQ(shown[0].parent_window, "main");
        EXPECT_EQ(read_text(bundle / "quorbel"), row.installs ? "new program" : "old program");
        EXPECT_EQ(restarts.load(), row.installs ? 1 : 0);
        auto paths = asked();
        EXPECT_EQ(std::ranges::find(paths, "/files/app.tar.gz") != paths.end(), row.installs);
        EXPECT_EQ(harness->platform.progress.size(), row.installs ? 1u : 0u);
    }
}

TEST_F(UserFlows, OneCheckFromTheMenuAtATime) {
    publish("/files/app.tar.gz", {{"version", "0.1.10"}});
    auto& h = start();
    h.platform.hold_messages = true;
    ASSERT_TRUE(choose_check([&] { return messages().size() == 1; }));
    // Chosen again while the answer is on screen, and again: nothing more comes up, nothing more is asked.
    asked();
    h.updater->on_menu_command(MenuCommand::CheckForUpdates, "main");
    h.updater->on_menu_command(MenuCommand::CheckForUpdates, std::nullopt);
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_TRUE(asked().empty());

    // Once the user has closed it, the item checks again.
    decltype(h.platform.held_messages) held;
    {
        std::lock_guard lock(h.platform.m_mutex);
        held = std::exchange(h.platform.held_messages, {});
    }
    held[0](0);
    EXPECT_TRUE(h.platform.run_until([&] {
        h.updater->on_menu_command(MenuCommand::CheckForUpdates, "main");
        return messages().size() == 2;
    }));
    {
        std::lock_guard lock(h.platform.m_mutex);
        held = std::exchange(h.platform.held_messages, {});
    }
    for (auto& answer : held)
        answer(0);
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(200));
}

// The setting on: the update found at start downloads in the background when nothing needs the user (a
// network that costs nothing, a folder that needs no password), and installs only as the application quits.
TEST_F(UserFlows, InstallOnQuitDownloadsInTheBackgroundAndInstallsAtTheEnd) {
    struct Row {
        std::string name;
        std::function<bool(RecordingPlatform&)> set_up; // false: this machine cannot make the case
        bool downloads;
    };
    TempDir cache;
    auto part = cache / "app.quorbel.desktop/download.part";
    const Row rows[] = {
        {"an ordinary network", [](RecordingPlatform&) { return true; }, true},
        {"an ordinary network, the download kept in the cache folder",
         [&](RecordingPlatform& p) {
             p.cache_folder = cache.path().string();
             return true;
         },
         true},
        {"a metered network",
         [](RecordingPlatform& p) {
             p.metered = true;
             return true;
         },
         false},
        {"a folder that needs administrator rights",
         [this](RecordingPlatform&) { return make_folder_need_elevation(); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(bundle / "quorbel", "old program");
        publish();
        asked();
        bool can = true;
        auto& h = start({{"installOnQuit", true}}, [&](RecordingPlatform& p) { can = row.set_up(p); });
        if (!can) {
            std::cerr << "skipped: " << row.name << " cannot be made on this machine\n";
            continue;
        }
        // The page's check answers once the start's check has decided; its record keeps every member and says
        // whether the page should ask.
        auto reply = h.call("plugin:updater|check");
        ASSERT_TRUE(reply && reply->ok) << outcome(reply);
        auto record = json::parse(reply->body);
        for (const char* member : {"rid", "currentVersion", "version", "date", "body", "rawJson"})
            EXPECT_TRUE(record.contains(member)) << member;
        EXPECT_EQ(record.value("installOnQuit", false), row.downloads) << reply->body;

        // The download completes unseen (no progress window, no dialog) and installs nothing yet.
        h.platform.run_until(
            [&] {
                auto paths = asked();
                return std::ranges::find(paths, "/files/app.tar.gz") != paths.end();
            },
            std::chrono::seconds(row.downloads ? 30 : 1));
        h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(h.platform.progress.empty());
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");

        bool kept_in_cache = fs::exists(part);
        h.updater->on_exit();
        EXPECT_EQ(read_text(bundle / "quorbel"), row.downloads ? "new program" : "old program");
        EXPECT_FALSE(fs::exists(part)) << "the installed release's download is kept no longer";
        if (row.name.find("cache folder") != std::string::npos) {
            EXPECT_TRUE(kept_in_cache) << "the download waits for the quit in the cache folder";
        }
        EXPECT_EQ(restarts.load(), 0);
        EXPECT_TRUE(h.platform.elevated.empty());
        if (immutable)
            shell("chattr -i '" + dir.path().string() + "'");
        immutable = false;
        harness.reset();
    }
}

// The background check of installOnQuit is nobody's request either: a release that could not start here
// before is neither downloaded nor installed at quit. The page's check then offers it only when it is
// critical, and asks itself, naming the failure.
TEST_F(UserFlows, InstallOnQuitTakesNoReleaseThatFailedItsTrialHere) {
    TempDir data;
    auto trial = data / "app.quorbel.desktop" / std::string(updater::trial_file_name);
    for (bool critical : {false, true}) {
        SCOPED_TRACE(critical ? "critical" : "not critical");
        write_text(bundle / "quorbel", "old program");
        publish("/files/app.tar.gz", {{"critical", critical}});
        fs::create_directories(trial.parent_path());
        write_text(trial, "quorbel-trial 1\nfailed 0.2.0 exit status 3\n");
        asked();
        auto& h = start({{"installOnQuit", true}},
                        [&](RecordingPlatform& p) { p.data_folder = data.path().string(); });
        ::testing::internal::CaptureStderr();
        auto reply = h.call("plugin:updater|check");
        auto stderr_text = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reply && reply->ok) << outcome(reply);
        if (critical) {
            auto record = json::parse(reply->body);
            EXPECT_FALSE(record.contains("installOnQuit")) << reply->body;
            EXPECT_EQ(record["question"]["message"],
                      "Update 0.2.0 is an important update, but it could not start on this computer before "
                      "(exit status 3). Try it again?");
        } else {
            EXPECT_EQ(reply->body, "null");
            EXPECT_NE(stderr_text.find("update 0.2.0 not offered"), std::string::npos) << stderr_text;
        }
        h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
        h.updater->on_exit();
        auto paths = asked();
        EXPECT_TRUE(std::ranges::find(paths, "/files/app.tar.gz") == paths.end())
            << "downloaded in the background";
        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
        EXPECT_TRUE(messages().empty());
        harness.reset();
    }
}

// The page's check and the background check of installOnQuit ask the same question at a start: one manifest
// request answers both, whichever comes first, and the background still downloads what it found.
TEST_F(UserFlows, TheStartsChecksSendOneManifestRequest) {
    struct Row {
        std::string name;
        bool at_quit;
        bool page_first;
    };
    const Row rows[] = {
        {"installOnQuit, the background check first", true, false},
        {"installOnQuit, the page's check first", true, true},
        {"without installOnQuit", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(bundle / "quorbel", "old program");
        publish();
        asked();
        std::vector<std::string> paths;
        auto downloaded = [&] {
            for (auto& path : asked())
                paths.push_back(path);
            return std::ranges::find(paths, "/files/app.tar.gz") != paths.end();
        };
        auto& h = start(row.at_quit ? json{{"installOnQuit", true}} : json::object(), nullptr, "0.1.10",
                        row.page_first ? UpdaterHarness<>::PageLoad::Later : UpdaterHarness<>::PageLoad::Now);
        if (!row.page_first) {
            ASSERT_TRUE(h.platform.run_until(downloaded, std::chrono::seconds(30)));
        }
        auto reply = h.call("plugin:updater|check");
        ASSERT_TRUE(reply && reply->ok) << outcome(reply);
        EXPECT_EQ(json::parse(reply->body)["version"], "0.2.0");
        if (!row.page_first) {
            EXPECT_EQ(json::parse(reply->body).value("installOnQuit", false), true) << reply->body;
        }
        if (row.page_first) {
            h.page_loaded();
            if (row.at_quit) {
                ASSERT_TRUE(h.platform.run_until(downloaded, std::chrono::seconds(30)));
            }
        }
        h.updater->on_exit();
        downloaded();
        EXPECT_EQ(std::ranges::count(paths, "/files/latest.json"), 1) << ::testing::PrintToString(paths);
        harness.reset();
    }
}

TEST_F(UserFlows, InstallOnQuitIsOffByDefaultAndThePageAsksAsBefore) {
    publish();
    auto& h = start();
    auto reply = h.call("plugin:updater|check");
    ASSERT_TRUE(reply && reply->ok) << outcome(reply);
    EXPECT_FALSE(json::parse(reply->body).contains("installOnQuit"));
    EXPECT_EQ(asked(), std::vector<std::string>{"/files/latest.json"});
    h.updater->on_exit();
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
}

TEST_F(UserFlows, QuitDuringTheBackgroundDownloadInstallsNothing) {
    // The server sends four bytes a second: the quit comes long before the last one.
    publish("/trickle/app.tar.gz");
    auto& h = start({{"installOnQuit", true}});
    ASSERT_TRUE(h.platform.run_until(
        [&] {
            auto paths = asked();
            return std::ranges::find(paths, "/trickle/app.tar.gz") != paths.end();
        },
        std::chrono::seconds(30)));
    auto quit = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    h.updater->on_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(3));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a quit is not a failure";
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"QuorBel"});
}

// The background download was planned over the bundle that stood there at start: at quit it installs only
// over that one, never over a newer release that another copy, the user or this run's own prompt put there
// meanwhile.
TEST_F(UserFlows, AnInstallationAtQuitReplacesOnlyWhatItWasPlannedOver) {
    auto inode = [&] {
        struct stat st;
        return lstat(bundle.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    struct Row {
        std::string name;
        std::function<void(UpdaterHarness<>&)> meanwhile;
        std::string program; // what the bundle holds after the quit
    };
    const Row rows[] = {
        {"another copy put a newer release in place",
         [&](UpdaterHarness<>&) {
             auto newer = dir / "QuorBel.newer";
             fs::create_directories(newer);
             write_text(newer / "quorbel", "0.3.0 program");
             write_text(newer / ".bundle-identifier", "app.quorbel.desktop\n");
             fs::rename(bundle, dir / "QuorBel.older");
             fs::rename(newer, bundle);
             fs::remove_all(dir / "QuorBel.older");
         },
         "0.3.0 program"},
        {"the user unpacked a newer release over it",
         [&](UpdaterHarness<>&) {
             write_text(bundle / "quorbel", "0.3.0 program");
             write_text(bundle / ".bundle-release", "identifier app.quorbel.desktop\nversion 0.3.0\nplatform "
                                                    "linux-x86_64\npath .bundle-identifier\npath quorbel\n");
         },
         "0.3.0 program"},
        {"the page's own prompt installed the update",
         [&](UpdaterHarness<>& h) {
             auto reply = h.call("plugin:updater|check");
             ASSERT_TRUE(reply && reply->ok) << outcome(reply);
             auto rid = json::parse(reply->body)["rid"].get<uint32_t>();
             reply =
                 h.call("plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:5"}, {"rid", rid}});
             EXPECT_EQ(outcome(reply), "ok: null");
         },
         "new program"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(bundle);
        SetUp();
        publish();
        asked();
        auto& h = start({{"installOnQuit", true}});
        ASSERT_TRUE(h.platform.run_until(
            [&] {
                auto paths = asked();
                return std::ranges::find(paths, "/files/app.tar.gz") != paths.end();
            },
            std::chrono::seconds(30)));
        h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
        row.meanwhile(h);
        auto before_quit = inode();
        h.updater->on_exit();
        EXPECT_EQ(read_text(bundle / "quorbel"), row.program);
        EXPECT_EQ(inode(), before_quit) << "the quit installed again";
        harness.reset();
    }
}

// An old bundle that root unpacked into the user's folder stays beside the new one after an update: the start
// after it tells the person once, naming the folder and the command that removes it, and removes it with
// administrator rights when asked to (only that folder); a new leftover, even at the same path, is told
// again.
TEST_F(UserFlows, ALeftoverThatCannotBeRemovedIsToldOnceWithTheCommandThatRemovesIt) {
    if (!make_unremovable_leftover("orvix_updated_appAbC123"))
        GTEST_SKIP() << "chattr +i cannot be used here";
    auto first = dir / "orvix_updated_appAbC123";
    TempDir data;
    // A start as the application makes it: the dialogs it shows once the main thread runs, and what it wrote
    // to standard error at the clean-up.
    struct Start {
        std::vector<MessageDialog> shown;
        std::string stderr_text;
    };
    auto start_with = [&](bool can_elevate, std::size_t expected, std::size_t answer = 1,
                          Result<> elevated = {}) {
        ::testing::internal::CaptureStderr();
        auto& h = start(json::object(), [&](RecordingPlatform& p) {
            p.data_folder = data.path().string();
            p.elevation_available = can_elevate;
            p.message_answer = answer;
            p.elevated_answer = elevated;
        });
        Start out;
        EXPECT_TRUE(h.platform.run_until([&] { return messages().size() >= expected; }));
        // Give a wrong flow time to show more than it should (and the clean-up on its worker to finish).
        h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
        out.stderr_text = ::testing::internal::GetCapturedStderr();
        out.shown = messages();
        return out;
    };
    auto says_of = [](const MessageDialog& dialog, const fs::path& folder) {
        return dialog.message.find(folder.string() + " (Operation not permitted)") != std::string::npos &&
               dialog.message.find("sudo rm -rf -- " + shell_quote(folder.string())) != std::string::npos;
    };

    // Told once, in a dialog that names the folder and the command; the line on standard error stays.
    auto told = start_with(true, 1);
    ASSERT_EQ(told.shown.size(), 1u);
    EXPECT_EQ(told.shown[0].title, "Old Version Left Behind");
    EXPECT_TRUE(says_of(told.shown[0], first)) << told.shown[0].message;
    EXPECT_EQ(told.shown[0].buttons, (std::vector<std::string>{"Remove…", "Keep"}));
    EXPECT_NE(told.stderr_text.find("could not remove " + first.string()), std::string::npos)
        << told.stderr_text;
    // "Keep" removes nothing.
    EXPECT_TRUE(harness->platform.elevated.empty());
    EXPECT_TRUE(fs::exists(first));

    // The next start tells nothing, though the folder still stays and standard error still says so.
    auto again = start_with(true, 0);
    EXPECT_TRUE(again.shown.empty());
    EXPECT_NE(again.stderr_text.find("could not remove " + first.string()), std::string::npos);

    // A new leftover at the same path (another folder: another inode) is told again, and so is the old one
    // under another name. Without a program that asks for administrator rights, the dialog has OK only.
    ASSERT_TRUE(make_unremovable_leftover("orvix_current_appXyZ789"));
    auto moved = dir / "orvix_updated_appMoved1";
    fs::rename(first, moved);
    fs::rename(dir / "orvix_current_appXyZ789", first);
    immutable_files = {first / ".bundle-identifier", moved / ".bundle-identifier"};
    auto both = start_with(false, 2, 0);
    ASSERT_EQ(both.shown.size(), 2u);
    for (const auto& dialog : both.shown)
        EXPECT_EQ(dialog.buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(says_of(both.shown[0], first) || says_of(both.shown[1], first));
    EXPECT_TRUE(says_of(both.shown[0], moved) || says_of(both.shown[1], moved));
    EXPECT_TRUE(harness->platform.elevated.empty());

    // A damaged record counts as none. "Remove…" runs the removal with administrator rights, for exactly
    // that folder; when that fails the person is told so.
    write_text(data / "app.quorbel.desktop" / "leftovers-told", "not a record\n");
    shell("chattr -i " + shell_quote((moved / ".bundle-identifier").string()));
    fs::remove_all(moved);
    immutable_files = {first / ".bundle-identifier"};
    auto removing = start_with(true, 1, 0);
    ASSERT_EQ(harness->platform.elevated.size(), 1u);
    EXPECT_EQ(harness->platform.elevated[0],
              (std::vector<std::string>{"/bin/rm", "-rf", "--one-file-system", "--", first.string()}));
    // The recording platform's elevated program removes nothing, and succeeded: nothing more is said.
    EXPECT_EQ(removing.shown.size(), 1u);

    EXPECT_TRUE(removing.stderr_text.find("with administrator rights") == std::string::npos);

    // An empty record names none either.
    write_text(data / "app.quorbel.desktop" / "leftovers-told", "");
    auto failing = start_with(true, 2, 0, failure("`sudo -n` exited with status 1"));
    ASSERT_EQ(failing.shown.size(), 2u);
    EXPECT_EQ(harness->platform.elevated.size(), 1u);
    EXPECT_EQ(failing.shown[1].title, "Old Version Not Removed");
    EXPECT_EQ(failing.shown[1].message, first.string() +
                                            " could not be removed: `sudo -n` exited with status 1. To "
                                            "remove it, run:\n\nsudo rm -rf -- " +
                                            shell_quote(first.string()));
    EXPECT_EQ(failing.shown[1].buttons, std::vector<std::string>{"OK"});
}

// "Go back to 0.1.10…" stands in the menu only while the bundle of a release older than the running one is
// kept: not before any update, not in the release that was kept (its way forward is not offered), and not
// once the kept bundle is gone.
TEST_F(UserFlows, GoBackIsOfferedOnlyWhileAnOlderReleaseIsKept) {
    start();
    EXPECT_EQ(go_back_label(), std::nullopt) << "nothing is kept yet";
    update_keeping_0_1_10();
    EXPECT_EQ(go_back_label(), "Go back to 0.1.10\u2026");
    start();
    EXPECT_EQ(go_back_label(), std::nullopt) << "0.1.10 itself is running";
    start(json::object(), nullptr, "0.2.0");
    fs::remove_all(dir / ".QuorBel-previous-0.1.10");
    EXPECT_EQ(go_back_label(), std::nullopt) << "the kept bundle is gone";
}

// The question, and each answer: "Cancel" and a closed dialog change nothing; "Go Back" puts the bundle of
// 0.1.10 back byte for byte, removes 0.2.0 and restarts.
TEST_F(UserFlows, GoBackAsksAndPutsThePreviousReleaseBackOnlyOnGoBack) {
    struct Row {
        std::string name;
        std::optional<std::size_t> answer;
        bool goes_back;
    };
    const Row rows[] = {{"Go Back", 0, true}, {"Cancel", 1, false}, {"dialog closed", std::nullopt, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto old_tree = update_keeping_0_1_10();
        auto new_tree = tree_of(bundle);
        auto kept_tree = tree_of(dir / ".QuorBel-previous-0.1.10");
        harness->platform.message_answer = row.answer;
        harness->updater->on_menu_command(MenuCommand::GoBack, "main");
        ASSERT_TRUE(harness->platform.run_until(
            [&] { return !messages().empty() && (!row.goes_back || restarts.load() == 1); },
            std::chrono::seconds(30)));
        // Give a wrong flow time to do more than it should.
        harness->platform.run_until([] { return false; }, std::chrono::milliseconds(300));

        auto shown = messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Go Back");
        EXPECT_EQ(shown[0].message, "Go back to QuorBel 0.1.10? QuorBel 0.2.0 will be removed.");
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Go Back", "Cancel"}));
        EXPECT_EQ(shown[0].parent_window, "main");
        EXPECT_EQ(restarts.load(), row.goes_back ? 1 : 0);
        if (row.goes_back) {
            EXPECT_EQ(tree_of(bundle), old_tree);
            EXPECT_TRUE(kept_names().empty()) << "0.2.0 was to be removed";
        } else {
            EXPECT_EQ(tree_of(bundle), new_tree);
            EXPECT_EQ(tree_of(dir / ".QuorBel-previous-0.1.10"), kept_tree);
            EXPECT_EQ(go_back_label(), "Go back to 0.1.10\u2026");
        }
    }
}

// A signed manifest that withdraws the running 0.2.0 back to the kept 0.1.10: the page's check hears null and
// the publisher's question follows, and "Check for Updates…" asks it instead of saying "up to date"; "Yes"
// puts 0.1.10 back byte for byte and restarts, "No" changes nothing. The same withdrawal unsigned asks
// nothing (and the menu then says it is up to date).
TEST_F(UserFlows, AWithdrawnReleaseAsksToGoBackToTheKeptOne) {
    using namespace std::chrono;
    clock = [] { return sys_days{2026y / December / 20} + 12h; };
    auto withdrawing = manifest_of("0.2.0", 5);
    withdrawing["withdrawn"] = {{{"version", "0.2.0"},
                                 {"to", "0.1.10"},
                                 {"reason", "it loses drafts"},
                                 {"platforms", nlohmann::ordered_json::object()}}};
    const std::string question =
        "QuorBel 0.2.0 was withdrawn by its publisher: it loses drafts. Go back to 0.1.10?";
    struct Row {
        std::string name;
        std::string manifest;
        std::optional<std::size_t> answer;
        bool asks;
        bool goes_back;
        bool from_menu = false;
    };
    const Row rows[] = {
        {"Yes", signed_manifest(withdrawing, {{key}, "QuorBel", std::nullopt}), 0, true, true},
        {"No", signed_manifest(withdrawing, {{key}, "QuorBel", std::nullopt}), 1, true, false},
        {"unsigned", withdrawing.dump(), 0, false, false},
        {"Yes, from the menu", signed_manifest(withdrawing, {{key}, "QuorBel", std::nullopt}), 0, true, true,
         true},
        {"unsigned, from the menu", withdrawing.dump(), 0, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto old_tree = update_keeping_0_1_10();
        auto new_tree = tree_of(bundle);
        server->put("latest.json", row.manifest);
        harness->platform.message_answer = row.answer;
        if (row.from_menu)
            harness->updater->on_menu_command(MenuCommand::CheckForUpdates, "main");
        else
            EXPECT_EQ(outcome(harness->call("plugin:updater|check")), "ok: null");
        if (row.asks || row.from_menu) {
            ASSERT_TRUE(harness->platform.run_until(
                [&] { return !messages().empty() && (!row.goes_back || restarts.load() == 1); },
                seconds(30)));
        }
        // Give a wrong flow time to do more than it should.
        harness->platform.run_until([] { return false; }, milliseconds(300));

        auto shown = messages();
        ASSERT_EQ(shown.size(), row.asks || row.from_menu ? 1u : 0u);
        if (row.asks) {
            EXPECT_EQ(shown[0].message, question);
            EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Yes", "No"}));
        } else if (row.from_menu) {
            EXPECT_EQ(shown[0].title, "You're up to date") << shown[0].message;
        }
        EXPECT_EQ(restarts.load(), row.goes_back ? 1 : 0);
        EXPECT_EQ(tree_of(bundle), row.goes_back ? old_tree : new_tree);
    }
}

// A copy that does not keep the release a withdrawal names fetches it from the signed manifest's entries and
// installs it although it is older, on Yes; its archive must still be that release: one whose signature or
// release file names another version is refused, and nothing changes.
TEST_F(UserFlows, AWithdrawalToAReleaseNotKeptDownloadsIt) {
    using namespace std::chrono;
    clock = [] { return sys_days{2026y / December / 20} + 12h; };
    auto archive_of = [](const std::string& version) {
        return make_tar_gz(
            released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "program 0.1.10", 0755),
                      file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n")},
                     version));
    };
    struct Row {
        std::string name;
        std::string archive;
        std::string comment;
        std::optional<std::size_t> answer;
        bool goes_back;
    };
    const Row rows[] = {
        {"Yes", archive_of("0.1.10"), "QuorBel 0.1.10 linux-x86_64", 0, true},
        {"No", archive_of("0.1.10"), "QuorBel 0.1.10 linux-x86_64", 1, false},
        {"signed as another version", archive_of("0.1.10"), "QuorBel 0.1.9 linux-x86_64", 0, false},
        {"its release file another version", archive_of("0.1.9"), "QuorBel 0.1.10 linux-x86_64", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(bundle / ".bundle-release",
                   release_file({".bundle-identifier", ".bundle-release", "quorbel"}, "0.2.0"));
        write_text(bundle / "quorbel", "program 0.2.0");
        auto before = tree_of(bundle);
        server->put("app-0.1.10.tar.gz", row.archive);
        auto manifest = manifest_of("0.2.0", 5);
        manifest["withdrawn"] = {
            {{"version", "0.2.0"},
             {"to", "0.1.10"},
             {"reason", "it loses drafts"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server->url("/files/app-0.1.10.tar.gz")},
                 {"signature", key->sign(row.archive, MinisignKey::Legacy::No, row.comment)}}}}}}};
        server->put("latest.json", signed_manifest(manifest, {{key}, "QuorBel", std::nullopt}));
        restarts = 0;
        auto& h = start(json::object(), nullptr, "0.2.0");
        h.platform.message_answer = row.answer;
        EXPECT_EQ(outcome(h.call("plugin:updater|check")), "ok: null");
        ASSERT_TRUE(h.platform.run_until(
            [&] { return !messages().empty() && (!row.goes_back || restarts.load() == 1); }, seconds(30)));
        h.platform.run_until([] { return false; }, milliseconds(300));
        auto shown = messages();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0].message,
                  "QuorBel 0.2.0 was withdrawn by its publisher: it loses drafts. Go back to 0.1.10?");
        EXPECT_EQ(restarts.load(), row.goes_back ? 1 : 0);
        EXPECT_EQ(read_text(bundle / "quorbel"), row.goes_back ? "program 0.1.10" : "program 0.2.0");
        if (!row.goes_back) {
            EXPECT_EQ(tree_of(bundle), before);
        }
        if (row.answer == 0u && !row.goes_back) {
            ASSERT_EQ(shown.size(), 2u) << "the refusal is told";
        }
    }
}

// A kept bundle that is not the one kept at the update (a file changed or added in it, a copy planted at its
// name) is not put back: the refusal is told with its reason, nothing changes and the program does not
// restart. A planted copy is not taken for the kept one at all: the menu leaves the item out, and when it was
// built before the plant, choosing it tells why without asking.
TEST_F(UserFlows, AKeptBundleThatChangedIsRefusedAndTold) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& kept)> change;
        std::string says;
        bool offered; // the kept one is still taken for it until its digest is checked
    };
    const Row rows[] = {
        {"a file changed", [](const fs::path& kept) { write_text(kept / "quorbel", "old progrAm"); },
         "was changed since the update", true},
        {"a file added", [](const fs::path& kept) { write_text(kept / "extra", "x"); },
         "was changed since the update", true},
        {"a copy planted in its place",
         [](const fs::path& kept) {
             auto copy = kept.parent_path() / "copy";
             fs::copy(kept, copy, fs::copy_options::recursive);
             fs::remove_all(kept);
             fs::rename(copy, kept);
         },
         "is not the copy of QuorBel 0.1.10 that was kept at the update", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        update_keeping_0_1_10();
        // Started again without its page loaded: the start's clean-up, which removes a folder of this
        // application's planted at a kept bundle's name, would otherwise race with the change below.
        start(json::object(), nullptr, "0.2.0", UpdaterHarness<>::PageLoad::Later);
        auto kept = dir / ".QuorBel-previous-0.1.10";
        row.change(kept);
        auto new_tree = tree_of(bundle);
        auto kept_tree = tree_of(kept);
        harness->platform.message_answer = 0;
        ::testing::internal::CaptureStderr();
        harness->updater->on_menu_command(MenuCommand::GoBack, "main");
        std::size_t dialogs = row.offered ? 2 : 1;
        ASSERT_TRUE(harness->platform.run_until([&] { return messages().size() >= dialogs; },
                                                std::chrono::seconds(30)));
        harness->platform.run_until([] { return false; }, std::chrono::milliseconds(300));
        auto stderr_text = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(go_back_label().has_value(), row.offered);
        auto shown = messages();
        ASSERT_EQ(shown.size(), dialogs);
        if (row.offered) {
            EXPECT_EQ(shown[0].title, "Go Back");
            EXPECT_NE(stderr_text.find("go back failed"), std::string::npos) << stderr_text;
        }
        const auto& told = shown.back();
        EXPECT_EQ(told.title, "Could Not Go Back");
        EXPECT_NE(told.message.find(row.says), std::string::npos) << told.message;
        EXPECT_TRUE(told.message.ends_with("Nothing was changed.")) << told.message;
        EXPECT_EQ(told.kind, MessageKind::Warning);
        EXPECT_EQ(told.buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(told.parent_window, "main");
        EXPECT_EQ(tree_of(bundle), new_tree);
        EXPECT_EQ(tree_of(kept), kept_tree);
        EXPECT_EQ(restarts.load(), 0);
    }
}

// A user who may not write the folder of a bundle that root installed there: the kept bundle is offered
// (root's record is trusted), and going back in a bundle without the installation helper says that it needs
// administrator rights and has nothing to use them with, changing nothing.
TEST_F(UserFlows, GoingBackInAFolderThisUserMayNotWriteSaysItNeedsAdministratorRights) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to install the bundle as another user than the one who goes back";
    update_keeping_0_1_10();
    auto new_tree = tree_of(bundle);
    auto kept_tree = tree_of(dir / ".QuorBel-previous-0.1.10");
    harness->updater->on_exit();
    harness->platform.run_pending();
    harness.reset();
    // The test user may enter and read, but not write, the folder of the two bundles.
    ASSERT_EQ(shell("chmod 0755 '" + dir.path().string() + "'"), 0);
    auto seen = as_test_user([&] {
        UpdaterOptions options{(bundle / "quorbel").string(), server->ca_file()};
        int went = 0;
        options.restart = [&] { ++went; };
        UpdaterHarness<> h(options);
        if (!h.initialize({{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}}, "0.2.0"))
            return std::string("<not initialised>");
        auto label = h.updater->menu_label(MenuCommand::GoBack).value_or("<no item>");
        h.platform.message_answer = 0;
        h.updater->on_menu_command(MenuCommand::GoBack, "main");
        auto told = [&] {
            std::lock_guard lock(h.platform.m_mutex);
            return h.platform.messages.size() >= 2;
        };
        if (!h.platform.run_until(told, std::chrono::seconds(30)))
            return label + "|<nothing told>";
        std::lock_guard lock(h.platform.m_mutex);
        return label + "|" + h.platform.messages[1].title + "|" + h.platform.messages[1].message + "|" +
               std::to_string(went);
    });
    EXPECT_EQ(seen.outcome,
              "Go back to 0.1.10\u2026|Could Not Go Back|Going back to QuorBel 0.1.10 needs "
              "administrator rights, and this copy of QuorBel has no installation helper to use "
              "them. Nothing was changed.|0")
        << seen.messages;
    EXPECT_EQ(tree_of(bundle), new_tree);
    EXPECT_EQ(tree_of(dir / ".QuorBel-previous-0.1.10"), kept_tree);
}

// The trial of a release installed with the previous one kept: each of its starts counts until one shows its
// page and answers a call, and the third start after two that did not pass goes back to the kept release.
class TrialStartFlows : public UserFlows {
  protected:
    fs::path trial_file() const {
        return data / "app.quorbel.desktop" / std::string(updater::trial_file_name);
    }
    std::string record() { return fs::exists(trial_file()) ? read_text(trial_file()) : "<none>"; }
    void with_data(RecordingPlatform& p) { p.data_folder = data.path().string(); }

    // Installs 0.2.0 from the menu, as the user does, and ends that run.
    void install_from_the_menu() {
        publish();
        start(json::object(), [&](RecordingPlatform& p) { with_data(p); });
        ASSERT_TRUE(choose_check([&] { return restarts.load() == 1; })) << "nothing was installed";
        harness->updater->on_exit();
        harness.reset();
        ASSERT_EQ(read_text(bundle / "quorbel"), "new program");
    }

    // A start of the installed release, whose page loads (or not) as `load` says.
    UpdaterHarness<>& start_new(UpdaterHarness<>::PageLoad load = UpdaterHarness<>::PageLoad::Later) {
        return start(
            json::object(), [&](RecordingPlatform& p) { with_data(p); }, "0.2.0", load);
    }

    TempDir data;
    const std::string on_trial = "quorbel-trial 1\non-trial 0.2.0 ";
};

TEST_F(TrialStartFlows, AReleaseInstalledWithThePreviousKeptIsPutOnTrial) {
    install_from_the_menu();
    auto target = updater::bundle_target_of((bundle / "quorbel").string(), "app.quorbel.desktop", "QuorBel");
    ASSERT_TRUE(target);
    EXPECT_TRUE(updater::kept_release(*target)) << "the previous bundle was not kept";
    EXPECT_EQ(record(), on_trial + "0\n");
}

TEST_F(TrialStartFlows, TheRestartAfterTheInstallationGoesThroughTheKeptReleasesWatcher) {
    // The watcher is the kept release's own code only when the kept bundle says which release it is.
    write_text(bundle / ".bundle-release",
               release_file({".bundle-identifier", ".bundle-release", "quorbel"}, "0.1.10"));
    publish();
    start(json::object(), [&](RecordingPlatform& p) { with_data(p); });
    ASSERT_TRUE(choose_check([&] { return restarts.load() == 1; })) << "nothing was installed";
    auto service = std::dynamic_pointer_cast<UpdaterService>(harness->updater);
    ASSERT_TRUE(service);
    auto target = updater::bundle_target_of((bundle / "quorbel").string(), "app.quorbel.desktop", "QuorBel");
    ASSERT_TRUE(target);
    auto kept = updater::kept_release(*target);
    ASSERT_TRUE(kept);
    std::vector<std::string> argv{(bundle / "quorbel").string(), "--flag"};
    // A kept release without its helper has no watcher: the restart is as without a trial.
    EXPECT_EQ(service->restart_argv(argv), argv);
    auto watcher = kept->folder / "quorbel-install";
    write_text(watcher, "#!/bin/sh\n");
    chmod(watcher.c_str(), 0755);
    EXPECT_EQ(service->restart_argv(argv),
              (std::vector<std::string>{watcher.string(), "watch-trial", "--bundle", bundle.string(),
                                        "--data", (data / "app.quorbel.desktop").string(), "--version",
                                        "0.2.0", "--deadline", "60", "--", argv[0], "--flag"}));
}

TEST_F(TrialStartFlows, StartsOnTrialAreCountedUntilOnePasses) {
    fs::create_directories(trial_file().parent_path());
    write_text(trial_file(), on_trial + "0\n");
    // A start of another release counts nothing.
    start(json::object(), [&](RecordingPlatform& p) { with_data(p); });
    EXPECT_EQ(record(), on_trial + "0\n");
    // Each start of the release on trial counts first thing, before its window.
    start_new();
    EXPECT_EQ(record(), on_trial + "1\n");
    // A call answered before the page has loaded does not pass.
    auto& h = start_new();
    EXPECT_EQ(record(), on_trial + "2\n");
    ASSERT_TRUE(h.call("plugin:updater|nothing"));
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(record(), on_trial + "2\n");
    EXPECT_EQ(ended_starts.load(), 0);
    // A page that has loaded is not enough: its first answered call passes the trial.
    write_text(trial_file(), on_trial + "1\n");
    auto& passing = start_new();
    EXPECT_EQ(record(), on_trial + "2\n");
    passing.page_loaded();
    passing.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(record(), on_trial + "2\n");
    auto reply = passing.call("plugin:updater|nothing");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok) << "an error reply is an answer too";
    EXPECT_TRUE(passing.platform.run_until([&] { return record() == "quorbel-trial 1\n"; })) << record();
    // Passed: later starts count nothing.
    start_new(UpdaterHarness<>::PageLoad::Now);
    EXPECT_EQ(record(), "quorbel-trial 1\n");
    EXPECT_TRUE(harness->platform.spawned.empty());
}

TEST_F(TrialStartFlows, ACallAnsweredWhileThePageLoadedPassesOnceItHasLoaded) {
    fs::create_directories(trial_file().parent_path());
    write_text(trial_file(), on_trial + "0\n");
    auto& h = start_new();
    EXPECT_EQ(record(), on_trial + "1\n");
    // The page's calls at start are answered before its load has finished, and it makes none after.
    ASSERT_TRUE(h.call("plugin:updater|nothing"));
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(record(), on_trial + "1\n");
    h.page_loaded();
    EXPECT_TRUE(h.platform.run_until([&] { return record() == "quorbel-trial 1\n"; })) << record();
}

TEST_F(TrialStartFlows, TheThirdStartAfterTwoThatDidNotPassGoesBack) {
    install_from_the_menu();
    auto target = updater::bundle_target_of((bundle / "quorbel").string(), "app.quorbel.desktop", "QuorBel");
    ASSERT_TRUE(target);
    for (int failed_start = 1; failed_start <= 2; ++failed_start) {
        start_new();
        EXPECT_EQ(record(), on_trial + std::to_string(failed_start) + "\n");
        EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
    }
    ::testing::internal::CaptureStderr();
    auto& h = start_new();
    auto stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ended_starts.load(), 1);
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    EXPECT_EQ(record(), "quorbel-trial 1\nfailed 0.2.0 it did not start twice\n");
    EXPECT_EQ(h.platform.spawned, (std::vector<std::vector<std::string>>{{(bundle / "quorbel").string()}}));
    EXPECT_NE(stderr_text.find("update 0.2.0 did not start twice"), std::string::npos) << stderr_text;
    // The word for the version gone back to.
    EXPECT_EQ(read_text(data / "app.quorbel.desktop" / "undone"), "0.2.0 it did not start twice\n");
    // The release gone back from is kept, the way forward again.
    auto kept = updater::kept_release(*target);
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_text(kept->folder / "quorbel"), "new program");
    // The start that went back does nothing else: no word, no check, and the page's calls find no command.
    h.page_loaded();
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(messages().empty());
}

// The real end of the start that goes back: the process ends at once with status 0 (a desktop that started
// it sees no failure), after the line that says why.
TEST_F(TrialStartFlows, TheStartThatGoesBackEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    install_from_the_menu();
    start_new();
    start_new();
    harness->updater->on_exit();
    harness.reset();
    EXPECT_EXIT(
        {
            UpdaterHarness<> h(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
            h.platform.data_folder = data.path().string();
            auto started = h.initialize({{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}}, "0.2.0",
                                        UpdaterHarness<>::PageLoad::Later);
            std::cerr << "the start ran on: " << started.has_value() << std::endl;
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(0), "update 0.2.0 did not start twice");
}

TEST_F(TrialStartFlows, UpdateUndoneIsToldOnceByTheVersionGoneBackTo) {
    struct Row {
        std::string name;
        std::string word; // what the way back left
        bool told;
    };
    const Row rows[] = {
        {"a later release went back", "0.2.0 it did not start twice\n", true},
        {"an earlier release", "0.1.2 exit status 3\n", false},
        {"this release", "0.1.10 exit status 3\n", false},
        {"two lines", "0.2.0 it did not start twice\n0.3.0 exit status 3\n", false},
        {"a control character", "0.2.0 it did not\x1b[2J start twice\n", false},
        {"no reason", "0.2.0\n", false},
    };
    auto word = data / "app.quorbel.desktop" / "undone";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(word.parent_path());
        write_text(word, row.word);
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("start " + std::to_string(run));
            ::testing::internal::CaptureStderr();
            start(json::object(), [&](RecordingPlatform& p) { with_data(p); });
            bool shown =
                harness->platform.run_until([&] { return !messages().empty(); },
                                            std::chrono::milliseconds(row.told && run == 1 ? 10000 : 300));
            auto stderr_text = ::testing::internal::GetCapturedStderr();
            ASSERT_EQ(shown, row.told && run == 1);
            EXPECT_FALSE(fs::exists(word)) << "the word stays to be told again";
            if (!shown) {
                EXPECT_EQ(stderr_text, "");
                continue;
            }
            auto said =
                "QuorBel 0.2.0 could not start (it did not start twice), so QuorBel went back to 0.1.10. "
                "Nothing of yours was changed.";
            auto dialog = messages().at(0);
            EXPECT_EQ(dialog.title, "Update Undone");
            EXPECT_EQ(dialog.message, said);
            EXPECT_EQ(dialog.buttons, std::vector<std::string>{"OK"});
            EXPECT_EQ(messages().size(), 1u);
            EXPECT_EQ(stderr_text, std::string("quorbel: update undone: ") + said + "\n");
        }
    }
}

// A data folder that cannot be written counts no start: standard error says so in one line, and the start
// runs as it would.
TEST_F(TrialStartFlows, ADataFolderThatCannotBeWrittenSaysLaterStartsAreNotCounted) {
    fs::create_directories(trial_file().parent_path());
    write_text(trial_file(), on_trial + "0\n");
    auto folder = trial_file().parent_path().string();
    bool read_only = geteuid() == 0 ? shell("chattr +i " + shell_quote(folder) + " 2>/dev/null") == 0
                                    : shell("chmod a-w " + shell_quote(folder)) == 0;
    if (!read_only)
        GTEST_SKIP() << "the data folder cannot be made read-only here";
    if (geteuid() == 0)
        immutable_files.push_back(folder);
    ::testing::internal::CaptureStderr();
    start_new();
    auto stderr_text = ::testing::internal::GetCapturedStderr();
    if (geteuid() != 0)
        shell("chmod u+w " + shell_quote(folder));
    EXPECT_EQ(std::ranges::count(stderr_text, '\n'), 1) << stderr_text;
    EXPECT_NE(stderr_text.find("neither its starts"), std::string::npos) << stderr_text;
    EXPECT_EQ(record(), on_trial + "0\n");
    EXPECT_EQ(ended_starts.load(), 0);
}
