// Process control through the bridge: restart and exit requests, and the relaunch that follows the event
// loop, with real child processes.
#include "Run.h"
#include "platform/bundle/BundleFixture.h"
#include "services/Process.h"
#include "support/RecordingPlatform.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program that writes its name and arguments, one per line, to `marker`.
void write_program(const fs::path& path, const fs::path& marker) {
    // The output goes to a `.tmp` file that is then renamed, so whoever polls for the marker finds
    // it complete or not at all. Arguments `--flag` and `two words` give two lines after the name,
    // which shows that argument boundaries were kept. The marker's path stands in single quotes
    // and must not contain one.
    write_file(path, "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                         marker.string() +
                         ".tmp'\n"
                         "mv '" +
                         marker.string() + ".tmp' '" + marker.string() + "'\n");
    // Without the execute bit the relaunch could not start the script.
    fs::permissions(path, fs::perms::owner_all);
}

// Returns as soon as the marker exists, or nothing once the limit has passed. A test that expects
// no start has to sit out the whole limit, so those pass a few hundred milliseconds instead of
// five seconds.
std::optional<std::string> wait_for(const fs::path& marker,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(marker))
            return read(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// The members are initialised in the order they are declared: `bridge` needs `platform` and
// `context.grant` to be ready. The callback given to the plugin captures `this`, so a harness must
// stay where it was built.
struct ProcessHarness {
    RecordingPlatform platform;
    std::vector<int> ended;
    std::shared_ptr<Plugin> process;
    // The grant comes from the embedded configuration and the default services, so calls in these
    // tests pass the same permission check as that configuration sets up.
    AppContext context =
        build_app_context(catalogue_of(default_startup(0, nullptr).make_services()), embedded_config_text());
    Bridge bridge{platform, context.grant};
    std::vector<std::string> args;

    // The callback only records the status, so the test process survives what would otherwise end
    // the program. The plugin and the webview are added before `initialize`, which receives the
    // launch arguments.
    ProcessHarness(const fs::path& executable, std::vector<std::string> launch_args,
                   std::function<std::vector<std::string>(std::vector<std::string>)> restart_argv = {})
        : process(make_process_plugin(ProcessOptions{executable.string(),
                                                     [this](int status) { ended.push_back(status); },
                                                     std::move(restart_argv)})),
          args(std::move(launch_args)) {
        bridge.add_plugin(process);
        bridge.add_webview("main", "main");
        PluginInit init{context.config.plugin_settings("process"), context.config, platform, bridge, args};
        EXPECT_TRUE(process->initialize(init));
    }

    // Folds a reply into one string: `ok: ` and the body on success, the bare error text on
    // failure. Nothing here runs a loop, so it suits only commands that answer before `receive`
    // returns; others give `<no reply>`.
    std::string call(std::string command, json body = json::object()) {
        CallRequest r;
        r.command = std::move(command);
        r.body = std::move(body);
        r.key = bridge.call_key();
        r.url = "quorbel://localhost/";
        std::optional<Reply> reply;
        bridge.receive(std::move(r), [&](Reply got) { reply = std::move(got); });
        if (!reply)
            return "<no reply>";
        return reply->ok ? "ok: " + reply->body : json::parse(reply->body).get<std::string>();
    }
};

} // namespace

TEST(Process, RestartRelaunchesWithTheLaunchArgumentsAfterTheLoop) {
    ScratchFolder dir;
    auto exe = dir.path / "QuorBel/quorbel";
    auto marker = dir.path / "started";
    write_program(exe, marker);
    ProcessHarness h(exe, {"/launched/as/quorbel", "--flag", "two words"});

    // The command itself only asks the platform to exit. Until the loop has ended, nothing may be
    // started and no end status reported.
    EXPECT_EQ(h.call("plugin:process|restart"), "ok: null");
    EXPECT_EQ(h.platform.exit_requests, (std::vector<std::optional<int>>{2147483647}));
    EXPECT_TRUE(h.ended.empty());
    EXPECT_FALSE(fs::exists(marker));

    // Calling `on_exit` by hand plays the end of the event loop, which carries out the pending
    // restart.
    h.process->on_exit();
    EXPECT_EQ(h.ended, std::vector<int>{0});
    // The first line is the path that was executed. It is the configured executable, not the name
    // in the first launch argument, while the other arguments are passed on as they were.
    EXPECT_EQ(wait_for(marker).value_or("<not started>"), exe.string() + "\n--flag\ntwo words\n");
}

TEST(Process, RestartStartsWhatTheRouteMakesOfTheProgramsArguments) {
    ScratchFolder dir;
    auto exe = dir.path / "QuorBel/quorbel";
    auto watcher = dir.path / "kept/watcher";
    auto marker = dir.path / "started";
    // The two programs have separate markers, so a start of the program itself could not pass for
    // a start of the watcher.
    write_program(exe, dir.path / "not-started");
    write_program(watcher, marker);
    std::vector<std::string> routed;
    ProcessHarness h(exe, {"quorbel", "--flag"}, [&](std::vector<std::string> argv) {
        routed = argv;
        // The route turns `{exe, --flag}` into `{watcher, watch, exe, --flag}`, and the new first
        // element is what gets started. By then `quorbel` has already been replaced by the
        // executable's path, as `routed` shows.
        argv.insert(argv.begin(), {watcher.string(), "watch"});
        return argv;
    });
    h.call("plugin:process|restart");
    h.process->on_exit();
    EXPECT_EQ(routed, (std::vector<std::string>{exe.string(), "--flag"}));
    EXPECT_EQ(h.ended, std::vector<int>{0});
    EXPECT_EQ(wait_for(marker).value_or("<not started>"),
              watcher.string() + "\nwatch\n" + exe.string() + "\n--flag\n");
}

TEST(Process, BundleLayoutStartsTheProgramItsInfoPlistNames) {
    for (const auto& row : relaunch_rows()) {
        ScratchFolder dir;
        auto macos = dir.path / "QuorBel.app/Contents/MacOS";
        auto marker = dir.path / "started";
        // Both programs write the same marker, so the path on its first line tells which one ran.
        write_program(macos / "quorbel", marker);
        write_program(macos / "quorbel-next", marker);
        // An empty `plist` stands for a bundle that has no Info.plist at all.
        if (!row.plist.empty())
            write_file(dir.path / "QuorBel.app/Contents/Info.plist", row.plist);

        ProcessHarness h(macos / "quorbel", {"quorbel", "-x"});
        h.call("plugin:process|restart");
        h.process->on_exit();
        EXPECT_EQ(wait_for(marker).value_or("<not started>"), (macos / row.started).string() + "\n-x\n");
    }
}

TEST(Process, ProgramThatCannotStartEndsTheApplicationAlone) {
    ScratchFolder dir;
    auto macos = dir.path / "QuorBel.app/Contents/MacOS";
    auto marker = dir.path / "started";
    write_program(macos / "quorbel", marker);
    // The plist names a program that does not exist beside one that does. The existing one must
    // not be started in its place, and the application must still end with status 0.
    write_file(dir.path / "QuorBel.app/Contents/Info.plist", info_plist("missing-program", false));
    ProcessHarness h(macos / "quorbel", {"quorbel"});
    h.call("plugin:process|restart");
    ::testing::internal::CaptureStderr();
    h.process->on_exit();
    auto stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.ended, std::vector<int>{0});
    EXPECT_FALSE(wait_for(marker, std::chrono::milliseconds(300)));
    // Started from the desktop, standard error (the journal) is the only place that tells why nothing came
    // back.
    EXPECT_EQ(stderr_text, "quorbel: restart failed: cannot start `" + (macos / "missing-program").string() +
                               "`: No such file or directory\n");
}

TEST(Process, ExitRequestsCarryTheCode) {
    ScratchFolder dir;
    auto marker = dir.path / "started";
    write_program(dir.path / "quorbel", marker);
    ProcessHarness h(dir.path / "quorbel", {"quorbel"});
    EXPECT_EQ(h.call("plugin:process|exit", {{"code", 3}}), "ok: null");
    EXPECT_EQ(h.platform.exit_requests, (std::vector<std::optional<int>>{3}));
    // With no restart pending, the end of the loop neither starts a program nor reports a status.
    h.process->on_exit();
    EXPECT_TRUE(h.ended.empty()); // the loop's own end status applies
    EXPECT_FALSE(wait_for(marker, std::chrono::milliseconds(200)));

    EXPECT_EQ(h.call("plugin:process|exit"),
              "invalid args `code` for command `exit`: command exit missing required key code");
    // One more than 2147483647, the largest 32-bit signed value, so the number must be refused
    // rather than wrapped to a negative code.
    EXPECT_EQ(h.call("plugin:process|exit", {{"code", 2147483648LL}}),
              "invalid args `code` for command `exit`: invalid value: integer `2147483648`, expected i32");
    // Still the one request from the valid call: neither faulty call reached the platform.
    EXPECT_EQ(h.platform.exit_requests.size(), 1u);
}

TEST(Process, WithoutAnEventLoopTheyActAtOnce) {
    ScratchFolder dir;
    auto marker = dir.path / "started";
    write_program(dir.path / "quorbel", marker);
    {
        ProcessHarness h(dir.path / "quorbel", {"quorbel", "again"});
        // A platform that declines the exit request has no loop whose end could be awaited, so the
        // plugin must act within the call. `on_exit` is not called in this test.
        h.platform.exit_accepted = false;
        struct Kept : Resource {};
        // A resource still held when the exit is asked for; it has to be released although no loop
        // end follows.
        h.bridge.app_resources().add(std::make_shared<Kept>());
        h.call("plugin:process|exit", {{"code", 4}});
        EXPECT_EQ(h.ended, std::vector<int>{4});
        EXPECT_EQ(h.bridge.app_resources().size(), 0u); // cleaned up first
    }
    ProcessHarness h(dir.path / "quorbel", {"quorbel", "again"});
    h.platform.exit_accepted = false;
    // Here one call does both steps: it reports status 0 and starts the program again with its
    // arguments.
    h.call("plugin:process|restart");
    EXPECT_EQ(h.ended, std::vector<int>{0});
    EXPECT_EQ(wait_for(marker).value_or("<not started>"), (dir.path / "quorbel").string() + "\nagain\n");
}
