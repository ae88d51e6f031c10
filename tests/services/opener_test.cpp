// The URL opener through the bridge, with the recording platform standing in for the launcher and file
// manager.
#include "ServicesHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Calls made through this harness run under the base harness's own grant, so they test what the
// program itself may open. The wider grant of the scope test is built by hand instead.
struct OpenerHarness : ServiceHarness {
    OpenerHarness() : ServiceHarness(make_opener_plugin(OpenLinks::Yes)) {}
};

using Argv = std::vector<std::string>;

} // namespace

TEST(Opener, GrantedScopeOpensOnlyWhatItsPatternsMatchExactly) {
    struct Case {
        std::string url;
        std::optional<std::string> with;
        std::optional<std::string> refusal; // nothing: opened with the default launcher
    };
    const std::vector<Case> cases = {
        {"https://example.com/docs/page?q=1&lang=en#top", std::nullopt, std::nullopt},
        {"http://example.com", std::nullopt, std::nullopt},
        {"mailto:ada@example.com?subject=Hi", std::nullopt, std::nullopt},
        {"tel:+441234567890", std::nullopt, std::nullopt},
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"HTTPS://EXAMPLE.COM/", std::nullopt, "Not allowed to open url HTTPS://EXAMPLE.COM/"},
        {"https:example.com", std::nullopt, "Not allowed to open url https:example.com"},
        {" https://example.com", std::nullopt, "Not allowed to open url  https://example.com"},
        {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
        {"", std::nullopt, "Not allowed to open url "},
        {"https://example.com", "Safari", "Not allowed to open url https://example.com with Safari"},
        {"file:///x", "firefox", "Not allowed to open url file:///x with firefox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh harness for each row keeps `spawned` down to this row's launches, so the whole
        // list can be compared.
        OpenerHarness h;
        json args = {{"url", c.url}};
        if (c.with)
            args["with"] = *c.with;
        auto reply = h.call("plugin:opener|open_url", args);
        if (c.refusal) {
            EXPECT_EQ(rejection(reply), *c.refusal);
            // The refusal text alone would not show that nothing ran: the check has to come before
            // the launcher is started.
            EXPECT_TRUE(h.platform.spawned.empty());
        } else {
            // ASSERT leaves the test here, so the lines below can dereference `reply`.
            ASSERT_TRUE(reply && reply->ok) << rejection(reply);
            EXPECT_EQ(reply->body, "null");
            // The URL arrives as a single argument, unaltered, so the `&` and `#` of the first row
            // survive.
            EXPECT_EQ(h.platform.spawned, std::vector<Argv>{Argv({"xdg-open", c.url})});
        }
    }
}

TEST(Opener, ScopeEntriesAdmitApplicationsByTheirAppRuleAndDenialsWin) {
    // A grant wider than the program's own, to reach every form of scope entry and the open-path command.
    auto opener = make_opener_plugin(OpenLinks::No);
    // The permission is added to this entry before the entry goes into the catalogue, where the
    // grant looks up its names.
    auto entry = *opener->catalogue_entry();
    // Only scope entries are filled in here. The commands themselves are let through by the two
    // allow permissions listed at the grant.
    Permission wide{"test-scope", {}, {}, {}, {}};
    wide.scope_allow = {json{{"url", "https://any-app.example/*"}, {"app", true}},
                        json{{"url", "https://firefox.example/*"}, {"app", "firefox"}},
                        json{{"url", "https://no-app.example/*"}, {"app", false}},
                        json{{"path", "/srv/shared/*"}},
                        json{{"path", "/srv/media/*"}, {"app", "vlc"}},
                        json{{"url", "https://*"}},
                        json("not an entry")};
    wide.scope_deny = {json{{"url", "https://evil.example/*"}}, json{{"path", "/srv/shared/secret*"}}};
    entry.permissions.emplace(wide.name, wide);
    Catalogue catalogue;
    for (auto& builtin : builtin_catalogue())
        catalogue.emplace(builtin.key, builtin);
    // emplace keeps an entry that is already there, so the extended one takes effect only while no
    // built-in has the same key.
    catalogue.emplace(entry.key, entry);
    // `opener:allow-open-path` is needed because the program's own grant refuses that command
    // before any scope is looked at.
    auto grant = Grant::resolve(
        catalogue, {{"main"}, {}, {"opener:allow-open-url", "opener:allow-open-path", "opener:test-scope"}});
    ASSERT_TRUE(grant) << grant.error();
    RecordingPlatform platform;
    Bridge bridge(platform, std::make_shared<const Grant>(*grant));
    bridge.add_plugin(opener);
    bridge.add_webview("main", "main");

    struct Case {
        std::string command;
        std::string target;
        std::optional<std::string> with;
        std::variant<Argv, std::string> outcome; // the launched argv, or the refusal
    };
    const std::vector<Case> cases = {
        {"open_url", "https://any-app.example/a", "chromium", Argv{"chromium", "https://any-app.example/a"}},
        {"open_url", "https://any-app.example/a", std::nullopt,
         Argv{"xdg-open", "https://any-app.example/a"}},
        {"open_url", "https://firefox.example/a", "firefox", Argv{"firefox", "https://firefox.example/a"}},
        {"open_url", "https://firefox.example/a", "chromium",
         "Not allowed to open url https://firefox.example/a with chromium"},
        {"open_url", "https://no-app.example/a", "x",
         "Not allowed to open url https://no-app.example/a with x"},
        {"open_url", "https://no-app.example/a", std::nullopt, Argv{"xdg-open", "https://no-app.example/a"}},
        {"open_url", "https://evil.example/a", std::nullopt,
         "Not allowed to open url https://evil.example/a"},
        {"open_url", "/srv/shared/a", std::nullopt, "Not allowed to open url /srv/shared/a"},
        {"open_path", "/srv/shared/a.txt", std::nullopt, Argv{"xdg-open", "/srv/shared/a.txt"}},
        {"open_path", "/srv/shared/deep/a.txt", std::nullopt, Argv{"xdg-open", "/srv/shared/deep/a.txt"}},
        {"open_path", "/srv/shared/secret.txt", std::nullopt,
         "Not allowed to open path /srv/shared/secret.txt"},
        {"open_path", "/srv/media/film.mkv", "vlc", Argv{"vlc", "/srv/media/film.mkv"}},
        {"open_path", "/srv/media/film.mkv", std::nullopt, "Not allowed to open path /srv/media/film.mkv"},
        {"open_path", "https://example.com", std::nullopt, "Not allowed to open path https://example.com"},
        {"open_path", "/etc/passwd", "vlc", "Not allowed to open path /etc/passwd with vlc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.target + " with " + c.with.value_or("-"));
        // Platform and bridge are shared by all rows here, so launches of the row before must be
        // dropped.
        platform.spawned.clear();
        json body{{c.command == "open_url" ? "url" : "path", c.target}};
        if (c.with)
            body["with"] = *c.with;
        auto reply =
            call_and_wait(platform, bridge, page_request(bridge, "plugin:opener|" + c.command, body));
        ASSERT_TRUE(reply.has_value());
        // The type held by `outcome` decides what is expected: an argv means a launch, a string
        // means a refusal.
        if (auto* argv = std::get_if<Argv>(&c.outcome)) {
            ASSERT_TRUE(reply->ok) << rejection(reply);
            EXPECT_EQ(platform.spawned, std::vector<Argv>{*argv});
        } else {
            EXPECT_EQ(rejection(reply), std::get<std::string>(c.outcome));
            EXPECT_TRUE(platform.spawned.empty());
        }
    }
}

TEST(Opener, OpenPathIsRefusedByTheProgramsGrant) {
    OpenerHarness h;
    // The command is stopped by the access list, before the path is compared with any scope, hence
    // a different message from the "Not allowed to open path" of the scope test.
    EXPECT_EQ(rejection(h.call("plugin:opener|open_path", json{{"path", "/tmp"}})),
              "Command plugin:opener|open_path not allowed by ACL");
    EXPECT_TRUE(h.platform.spawned.empty());
}

TEST(Opener, LauncherFailureIsTheRejection) {
    OpenerHarness h;
    // The URL is one the grant admits, so the request gets as far as the launcher and its error
    // text must come back unchanged.
    h.platform.spawn_answer = failure("No such file or directory");
    EXPECT_EQ(rejection(h.call("plugin:opener|open_url", json{{"url", "https://example.com"}})),
              "No such file or directory");
}

TEST(Opener, ArgumentErrors) {
    OpenerHarness h;
    EXPECT_EQ(rejection(h.call("plugin:opener|open_url", json::object())),
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    // A `with` of the wrong type is an error of its own; it is not treated as absent, which would
    // open the URL with the default launcher.
    EXPECT_EQ(rejection(h.call("plugin:opener|open_url", json{{"url", "https://a.example"}, {"with", 1}})),
              "invalid args `with` for command `open_url`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(rejection(h.call("plugin:opener|reveal_item_in_dir", json{{"path", false}})),
              "invalid args `path` for command `reveal_item_in_dir`: invalid type: boolean `false`, expected "
              "a string");
    EXPECT_TRUE(h.platform.spawned.empty());
    EXPECT_TRUE(h.platform.revealed.empty());
}

TEST(Opener, RevealResolvesTheCanonicalPathOrRejectsWithTheSystemsText) {
    // The process id keeps test processes that run side by side apart. Clearing the folder first
    // removes what an earlier run with the same id may have left.
    auto dir = fs::temp_directory_path() / ("quorbel-reveal-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    { std::ofstream(dir / "real" / "file.txt") << "x"; }
    fs::create_directory_symlink(dir / "real", dir / "link");
    // Taken from the file system rather than put together from `dir`, so the comparison also holds
    // where the temporary folder is itself reached through a link.
    auto canonical = fs::canonical(dir / "real" / "file.txt").string();

    struct Case {
        std::string path;
        // The initialiser's type picks the alternative: `canonical` is a std::string and means
        // success, a plain literal stays a `const char*` and means rejection. An expected path
        // written as a literal would be taken for an error text.
        std::variant<std::string, const char*> outcome; // the revealed path, or the rejection
    };
    // The last row hides a NUL between an existing file's path and an `x`. Cut at the NUL, it
    // would name that file and be revealed, so the rejection shows that the full string is
    // examined. The NUL is added through std::string because a literal would end there.
    const std::vector<Case> cases = {
        {(dir / "link" / "file.txt").string(), canonical},
        {(dir / "real" / ".." / "real" / "file.txt").string(), canonical},
        {(dir / "missing.txt").string(), "No such file or directory"},
        {(dir / "real" / "file.txt" / "inner").string(), "Not a directory"},
        {"", "No such file or directory"},
        {(dir / "real" / "file.txt").string() + std::string(1, '\0') + "x", "Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        OpenerHarness h;
        auto reply = h.call("plugin:opener|reveal_item_in_dir", json{{"path", c.path}});
        if (auto* revealed = std::get_if<std::string>(&c.outcome)) {
            ASSERT_TRUE(reply && reply->ok) << rejection(reply);
            EXPECT_EQ(reply->body, "null");
            EXPECT_EQ(h.platform.revealed, std::vector<std::string>{*revealed});
        } else {
            EXPECT_EQ(rejection(reply), std::get<const char*>(c.outcome));
            EXPECT_TRUE(h.platform.revealed.empty());
        }
    }
    OpenerHarness h;
    // This needs a path that exists, since a missing one is rejected before the platform is asked.
    // That is also why the folder is removed only afterwards.
    h.platform.reveal_answer = failure("the file manager is gone");
    EXPECT_EQ(rejection(h.call("plugin:opener|reveal_item_in_dir", json{{"path", canonical}})),
              "the file manager is gone");
    fs::remove_all(dir);
}

TEST(Opener, LinkClickScriptOnlyWhenAskedFor) {
    EXPECT_TRUE(make_opener_plugin(OpenLinks::No)->start_scripts().empty());
    // Just the number of scripts is checked, not what they contain.
    EXPECT_EQ(make_opener_plugin(OpenLinks::Yes)->start_scripts().size(), 1u);
}
