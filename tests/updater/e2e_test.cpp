// End to end without the window: a release made by tools/release, served by a private nginx over HTTPS with
// the test CA, found, downloaded, verified and installed by a copy of a test build over itself; its restart
// starts the new program. Needs the test build options (QUORBEL_CONFIG from make-test-fixtures.sh,
// QUORBEL_TEST_CA).
#include "Nginx.h"
#include "UpdaterTestSupport.h"

#include <thread>

using namespace quorbel::testing;
using nlohmann::json;

namespace {

const std::string config_file = QUORBEL_CONFIG_FILE;
const std::string test_ca = QUORBEL_TEST_CA_FILE;

struct Layout {
    const char* name;
    const char* release_args;
    const char* program;   // where the running program sits in the bundle
    const char* restarted; // the program the restart starts
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

class EndToEnd : public ::testing::TestWithParam<Layout> {};

} // namespace

TEST_P(EndToEnd, FindsDownloadsInstallsAndRestartsIntoTheNewVersion) {
    if (test_ca.empty())
        GTEST_SKIP() << "configure with the test build options: -DQUORBEL_CONFIG=OUTDIR/config.json "
                        "-DQUORBEL_TEST_CA=OUTDIR/tls/ca.crt (from tests/fixtures/make-test-fixtures.sh)";
    auto fixtures = fs::path(config_file).parent_path();
    auto endpoint =
        json::parse(read_text(config_file))["plugins"]["updater"]["endpoints"][0].get<std::string>();
    int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const Layout& layout = GetParam();

    TempDir dir;
    auto marker = dir / "restarted";
    // The new version's program tells who it is and with which arguments it was started.
    auto program = dir / "new-program";
    // Like a real build, it carries its configuration (here in a comment): tools/release reads the version
    // and the trusted key from it.
    auto next_config = json::parse(read_text(config_file));
    next_config["appVersion"] = "0.2.0";
    write_text(program, "#!/bin/sh\n# " + next_config.dump() +
                            "\n{ echo \"$0\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$2.tmp\" && mv "
                            "\"$2.tmp\" \"$2\"\n");
    ASSERT_EQ(shell("'" + std::string(QUORBEL_SOURCE_DIR) + "/tools/release' --version 0.2.0 --binary '" +
                    program.string() + "' --secret-key '" + (fixtures / "minisign.key").string() +
                    "' --public-key '" + (fixtures / "minisign.pub").string() +
                    "' --base-url https://127.0.0.1:" + std::to_string(port) +
                    "/ --notes 'End to end' --out '" + (dir / "www").string() + "' " + layout.release_args +
                    " >/dev/null"),
              0);
    ASSERT_FALSE(port_open(port)) << "something already listens on the update port " << port;
    Nginx nginx(dir / "nginx", dir / "www", fixtures / "tls", port);
    ASSERT_TRUE(nginx.started()) << nginx.log();

    // A copy of this build in a bundle of the layout.
    auto installed = dir / layout.program;
    fs::create_directories(installed.parent_path());
    fs::copy_file(QUORBEL_E2E_DRIVER, installed);
    // Marked as a release bundle of the configured application, as tools/release marks its bundles.
    auto identifier = json::parse(read_text(config_file))["identifier"].get<std::string>();
    if (std::string(layout.name) == "macos")
        write_text(installed.parent_path().parent_path() / "Info.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                   "<string>quorbel</string><key>CFBundleIdentifier</key><string>" +
                       identifier + "</string></dict></plist>");
    else
        write_text(installed.parent_path() / ".bundle-identifier", identifier + "\n");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = spawn({installed.string(), "--marker", marker.string()}, fds[1]);
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    ASSERT_FALSE(lines.empty()) << output;
    ASSERT_TRUE(lines.front().starts_with("check: ok: {\"rid\":")) << output;
    auto record = json::parse(lines.front().substr(11));
    EXPECT_EQ(record["currentVersion"], "0.1.10");
    EXPECT_EQ(record["version"], "0.2.0");
    EXPECT_EQ(record["body"], "End to end");
    std::vector<std::string> kinds;
    for (const auto& line : lines) {
        if (line.starts_with("event: ")) {
            auto kind = json::parse(line.substr(7))["event"].get<std::string>();
            if (kinds.empty() || kinds.back() != kind)
                kinds.push_back(kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Started", "Progress", "Finished"})) << output;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "install: ok: null"), lines.end()) << output;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "restart: ok: null"), lines.end()) << output;

    for (int i = 0; i < 250 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_text(marker), (dir / layout.restarted).string() + "\n--marker\n" + marker.string() + "\n");
    EXPECT_EQ(read_text(dir / layout.restarted), read_text(program));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("orvix_")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Layouts, EndToEnd,
                         ::testing::Values(Layout{"portable", "--layout portable", "QuorBel/quorbel",
                                                  "QuorBel/quorbel"},
                                           Layout{"macos", "--layout macos --executable-name quorbel-0.2.0",
                                                  "QuorBel.app/Contents/MacOS/quorbel",
                                                  "QuorBel.app/Contents/MacOS/quorbel-0.2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });
