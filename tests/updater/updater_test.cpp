// The updater's commands through the bridge, as the page calls them: check, download, install and
// download_and_install against a real HTTPS server and a bundle in a temporary folder.
#include "DeltaSupport.h"
#include "UpdaterHarness.h"
#include "UpdaterTestSupport.h"
#include "support/FifoFreer.h"

#include "shell/Shell.h"
#include "updater/core/Bucket.h"
#include "updater/core/Trial.h"
#include "updater/core/Wording.h"
#include "updater/download/Part.h"
#include "updater/user/Progress.h"

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;
using quorbel::updater::decimal_size_text;

namespace {

class UpdaterPlugin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new TestServer;
        keys = new TempDir;
        key = new MinisignKey(keys->path() / "key");
        other = new MinisignKey(keys->path() / "other");
        archive =
            make_tar_gz(released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new program", 0755),
                                  file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n"),
                                  file_entry("QuorBel/data.bin", std::string(300000, 'd'))}));
        server->put("app.tar.gz", archive);
        server->put("empty", "");
    }
    static void TearDownTestSuite() {
        delete other;
        delete key;
        delete keys;
        delete server;
    }

    void SetUp() override {
        fs::create_directories(bundle);
        write_text(bundle / "quorbel", "old program");
        write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
        harness.emplace(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
        ASSERT_TRUE(harness->initialize(settings()));
    }

    json settings() const {
        return {{"endpoints", {server->url("/files/latest.json")}}, {"pubkey", key->pubkey()}};
    }

    // Publishes a manifest for the archive at `path` on the test server (or at the address `path`) with
    // `signature`.
    static void publish(const std::string& path, const std::string& signature,
                        const std::string& version = "0.2.0") {
        auto url = path.find("://") == std::string::npos ? server->url(path) : path;
        server->put("latest.json",
                    json{{"version", version},
                         {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
                        .dump());
    }

    uint32_t check_rid() {
        auto reply = harness->call("plugin:updater|check");
        EXPECT_TRUE(reply && reply->ok) << outcome(reply);
        return reply && reply->ok ? json::parse(reply->body)["rid"].get<uint32_t>() : 0;
    }

    static inline TestServer* server;
    static inline TempDir* keys;
    static inline MinisignKey* key;
    static inline MinisignKey* other;
    static inline std::string archive;
    TempDir dir;
    fs::path bundle = dir / "QuorBel";
    std::optional<UpdaterHarness<>> harness;
};

const json finished_event = {{"event", "Finished"}};

// TMPDIR names `folder` while this lives.
class TempFolderOverride {
  public:
    explicit TempFolderOverride(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR"))
            m_old = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TempFolderOverride() {
        if (m_old)
            setenv("TMPDIR", m_old->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TempFolderOverride(const TempFolderOverride&) = delete;
    TempFolderOverride& operator=(const TempFolderOverride&) = delete;

  private:
    std::optional<std::string> m_old;
};

} // namespace

TEST_F(UpdaterPlugin, SettingsFailuresStopStartUp) {
    UpdaterHarness<> h(UpdaterOptions{});
    EXPECT_EQ(
        h.initialize(json{{"endpoints", {"https://u.example/"}}}).error(),
        "Error deserializing 'plugins.updater' within your Orvix configuration: missing field `pubkey`");
    EXPECT_EQ(h.initialize(json{{"endpoints", {"http://u.example/"}}, {"pubkey", "k"}}).error(),
              "Error deserializing 'plugins.updater' within your Orvix configuration: The configured updater "
              "endpoint must use a secure protocol like `https`.");

    RecordingPlatform backend;
    AppContext context =
        build_app_context(catalogue_of(default_startup(0, nullptr).make_services()), embedded_config_text());
    context.config.plugins["updater"] = json{{"endpoints", json::array()}};
    auto status = run_shell(backend, std::move(context), ShellOptions{{make_updater_plugin()}, {}, {}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text,
              "error while running orvix application: Error deserializing 'plugins.updater' "
              "within your Orvix configuration: missing field `pubkey`");
}

TEST_F(UpdaterPlugin, CheckLeavesAPendingUpdateAndAnswersTheRecord) {
    publish("/files/app.tar.gz", key->sign(archive));
    auto reply = harness->call("plugin:updater|check");
    ASSERT_TRUE(reply && reply->ok) << outcome(reply);
    auto record = json::parse(reply->body);
    auto rid = record["rid"].get<uint32_t>();
    EXPECT_EQ(reply->body.substr(0, reply->body.find(',')), "{\"rid\":" + std::to_string(rid));
    // The documented members keep their order; the added ones follow the manifest.
    std::vector<std::string> members;
    auto in_order = nlohmann::ordered_json::parse(reply->body);
    for (auto member = in_order.begin(); member != in_order.end(); ++member)
        members.push_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                                 "rawJson", "downloadSize", "metered", "question"}));
    EXPECT_NE(reply->body.find(R"("currentVersion":"0.1.10","version":"0.2.0","date":null,"body":null,)"
                               R"("rawJson":{)"),
              std::string::npos);
    EXPECT_TRUE(reply->body.ends_with(R"(},"downloadSize":null,"metered":false,"question":{"title":"Update )"
                                      R"(Available","message":"Update 0.2.0 is available. Install now?",)"
                                      R"("ask":true}})"))
        << reply->body;
    EXPECT_EQ(harness->bridge.webview("main")->resources.size(), 1u);
    ASSERT_TRUE(harness->call("plugin:updater|check")->ok);
    EXPECT_EQ(harness->bridge.webview("main")->resources.size(), 2u);
    EXPECT_EQ(outcome(harness->call("plugin:resources|close", {{"rid", rid}})), "ok: null");

    publish("/files/app.tar.gz", key->sign(archive), "0.1.10");
    EXPECT_EQ(outcome(harness->call("plugin:updater|check")), "ok: null");

    const std::pair<json, std::string> invalid[] = {
        {{{"headers", json::array({json::array({"k", "v"})})}}, "ok: null"},
        {{{"headers", json::object()}},
         "invalid args `headers` for command `check`: invalid type: map, expected a sequence"},
        {{{"headers", json::array({json::array({"k"})})}},
         "invalid args `headers` for command `check`: invalid length 1, expected a tuple of size 2"},
        {{{"headers", json::array({json::array({"k", 1})})}},
         "invalid args `headers` for command `check`: invalid type: integer `1`, expected a string"},
        {{{"timeout", -1}},
         "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
        {{{"proxy", 3}},
         "invalid args `proxy` for command `check`: invalid type: integer `3`, expected a string"},
        {{{"headers", nullptr}, {"timeout", nullptr}, {"proxy", nullptr}, {"target", nullptr}}, "ok: null"},
    };
    for (const auto& [args, text] : invalid) {
        EXPECT_EQ(outcome(harness->call("plugin:updater|check", args)), text) << args.dump();
    }
}

// The plug-in asks the platform for the proxies of each request it makes, the check's and the download's, and
// takes the route the desktop gives; the page's own proxy option comes first and the platform is not asked.
TEST_F(UpdaterPlugin, CheckAndDownloadTakeTheDesktopsProxies) {
    publish("/files/app.tar.gz", key->sign(archive));
    server->requests();
    auto& platform = harness->platform;
    platform.proxies = {"http://127.0.0.1:1", server->proxy()};
    auto rid = check_rid();
    auto reply = harness->call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:77"}});
    ASSERT_TRUE(reply && reply->ok) << outcome(reply);
    auto seen = server->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()["path"], "CONNECT 127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(platform.proxy_lookups, (std::vector<std::string>{server->url("/files/latest.json"),
                                                                server->url("/files/app.tar.gz")}));

    // Direct only when the desktop says so: a proxy that cannot be reached is no reason to go without one.
    platform.proxies = {"http://127.0.0.1:1"};
    EXPECT_EQ(outcome(harness->call("plugin:updater|check")),
              "error sending request for url (" + server->url("/files/latest.json") + ")");
    platform.proxies = {"direct://"};
    EXPECT_TRUE(harness->call("plugin:updater|check")->ok);
    EXPECT_FALSE(server->requests().front()["path"].get<std::string>().starts_with("CONNECT"));

    platform.proxy_lookups.clear();
    platform.proxies = {"http://127.0.0.1:1"};
    rid = json::parse(harness->call("plugin:updater|check", {{"proxy", server->proxy()}})->body)["rid"];
    reply = harness->call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:78"}});
    EXPECT_TRUE(reply && reply->ok) << outcome(reply);
    EXPECT_TRUE(platform.proxy_lookups.empty());
}

TEST_F(UpdaterPlugin, DownloadSendsEventsAndKeepsVerifiedBytes) {
    // The announced length as the started event reports it: none without a Content-Length or when it is not a
    // number (the download goes on and reads to the end of the connection).
    const std::pair<std::string, json> rows[] = {
        {"/files/app.tar.gz", archive.size()},
        {"/chunked/app.tar.gz", nullptr},
        {"/length/+" + std::to_string(archive.size()) + "/app.tar.gz", archive.size()},
        {"/length/many/app.tar.gz", nullptr},
        {"/length/-1/app.tar.gz", nullptr},
        {"/length/12x/app.tar.gz", nullptr},
    };
    uint32_t channel = 1000;
    for (const auto& [path, announced] : rows) {
        SCOPED_TRACE(path);
        publish(path, key->sign(archive, MinisignKey::Legacy::Yes));
        auto rid = check_rid();
        ++channel;
        auto reply = harness->call("plugin:updater|download",
                                   {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
        ASSERT_TRUE(reply && reply->ok) << outcome(reply);
        auto events = harness->channel(channel);
        ASSERT_GE(events.messages.size(), 3u);
        auto started = events.messages.front();
        EXPECT_EQ(started["event"], "Started");
        EXPECT_EQ(started["data"]["contentLength"], announced);
        EXPECT_EQ(events.messages.back(), finished_event);
        std::size_t total = 0;
        for (std::size_t i = 1; i + 1 < events.messages.size(); ++i) {
            EXPECT_EQ(events.messages[i]["event"], "Progress");
            total += events.messages[i]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(total, archive.size());
        EXPECT_EQ(events.end, events.messages.size());

        // The kept bytes install later; the pending update is not consumed.
        auto bytes_rid = json::parse(reply->body).get<uint32_t>();
        EXPECT_EQ(outcome(harness->call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", rid}})),
                  "The resource id " + std::to_string(rid) + " is invalid.");
        EXPECT_EQ(
            outcome(harness->call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes_rid}})),
            "ok: null");
        EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
        EXPECT_FALSE(harness->bridge.webview("main")->resources.contains(bytes_rid));
        EXPECT_TRUE(harness->bridge.webview("main")->resources.contains(rid));
        write_text(bundle / "quorbel", "old program");
    }
}

// A release archive that holds `size` bytes of random noise beside the program: it does not compress, so the
// archive is about as large.
static std::string archive_with_noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string noise(size, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    return make_tar_gz(released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new program", 0755),
                                 file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n"),
                                 file_entry("QuorBel/noise.bin", noise)}));
}

// The client hands over 16 KiB at a time; the page gets one Progress event per 256 KiB (or per 100 ms of a
// slow transfer), and the events still add up to the archive.
TEST_F(UpdaterPlugin, ProgressComesInBatchesThatAddUpToTheArchive) {
    auto big = archive_with_noise(3 << 20, 7);
    server->put("big.tar.gz", big);
    uint32_t channel = 76;
    for (std::string path : {"/files/big.tar.gz", "/chunked/big.tar.gz"}) {
        SCOPED_TRACE(path);
        ++channel;
        publish(path, key->sign(big));
        auto rid = check_rid();
        auto started = std::chrono::steady_clock::now();
        auto reply = harness->call("plugin:updater|download",
                                   {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(reply && reply->ok) << outcome(reply);
        auto events = harness->channel(channel);
        ASSERT_GE(events.messages.size(), 3u);
        std::size_t total = 0, progress = 0;
        for (const auto& message : events.messages) {
            if (message["event"] == "Progress") {
                ++progress;
                total += message["data"]["chunkLength"].get<std::size_t>();
            }
        }
        EXPECT_EQ(total, big.size());
        // One event per 16 KiB piece would be about 200; one per 100 ms is the rule, besides the first piece
        // and the rest before Finished.
        EXPECT_LE(progress, static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)) + 2);
        EXPECT_EQ(events.messages.back(), finished_event);
        ASSERT_TRUE(harness->call("plugin:resources|close", {{"rid", json::parse(reply->body)}})->ok);
    }
}

TEST_F(UpdaterPlugin, FailuresAfterAndBeforeTheBody) {
    struct Row {
        std::string path;
        std::string signature;
        std::string error;
        bool finished;
    };
    auto tampered = archive;
    tampered[tampered.size() / 2] ^= 1;
    server->put("tampered.tar.gz", tampered);
    // The trusted comment changed after signing (as a rollback would change its version), and a signature
    // line that holds 73 bytes where 74 belong.
    auto signature = key->signature_file(archive);
    auto altered = signature;
    altered.replace(altered.find("QuorBel test"), 12, "QuorBel 0.1.0");
    auto short_line = signature;
    auto line_start = short_line.find('\n') + 1;
    short_line.replace(line_start, short_line.find('\n', line_start) - line_start,
                       base64(std::string(73, '\1')));
    // A server whose certificate comes from a CA that nothing trusts.
    TestServer stranger;
    const std::string closed_port = "https://127.0.0.1:1/app.tar.gz";
    const Row rows[] = {
        {closed_port, key->sign(archive), "error sending request for url (" + closed_port + ")", false},
        {stranger.url("/files/app.tar.gz"), key->sign(archive),
         "error sending request for url (" + stranger.url("/files/app.tar.gz") + ")", false},
        {"/cycle/A", key->sign(archive), "error following redirect for url (" + server->url("/cycle/A") + ")",
         false},
        {"/redirect/11/files/app.tar.gz", key->sign(archive),
         "error following redirect for url (" + server->url("/redirect/11/files/app.tar.gz") + ")", false},
        // "No content" is an empty archive, whose signature cannot match.
        {"/status/204", key->sign(archive), "InvalidSignature", true},
        {"/status/404", key->sign(archive), "`Download request failed with status: 404 Not Found`", false},
        {"/status/503", key->sign(archive), "`Download request failed with status: 503 Service Unavailable`",
         false},
        {"/status/599", key->sign(archive),
         "`Download request failed with status: 599 <unknown status code>`", false},
        // An error answer cut off before or inside its body still reports its status.
        {"/cut/500/0", key->sign(archive), "`Download request failed with status: 500 Internal Server Error`",
         false},
        {"/cut/404/10", key->sign(archive), "`Download request failed with status: 404 Not Found`", false},
        {"/files/app.tar.gz", other->sign(archive), "UnexpectedKeyId", true},
        {"/files/tampered.tar.gz", key->sign(archive), "InvalidSignature", true},
        {"/files/empty", key->sign(archive), "InvalidSignature", true},
        {"/files/app.tar.gz", "bm90IGEgc2lnbmF0dXJl", "InvalidEncoding", true},
        {"/files/app.tar.gz", base64(altered), "InvalidSignature", true},
        {"/files/app.tar.gz", base64(short_line), "InvalidEncoding", true},
        {"/drop/app.tar.gz", key->sign(archive),
         "request or response body error for url (" + server->url("/drop/app.tar.gz") + ")", false},
    };
    uint32_t channel = 1;
    for (const auto& row : rows) {
        publish(row.path, row.signature);
        auto rid = check_rid();
        ++channel;
        for (std::string command : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
            ::testing::internal::CaptureStderr();
            auto reply =
                harness->call(command, {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
            auto stderr_text = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(outcome(reply), row.error) << row.path;
            // Besides the page's console, every failure is one line on standard error.
            EXPECT_EQ(stderr_text, "quorbel: updater " + command.substr(command.find('|') + 1) +
                                       " failed: " + row.error + "\n");
        }
        auto events = harness->channel(channel);
        EXPECT_EQ(!events.messages.empty() && events.messages.back() == finished_event, row.finished)
            << row.path;
        if (row.path == "/files/empty" || row.path == "/status/204") {
            EXPECT_EQ(events.messages.size(), 2u); // one Finished per command, no Started or Progress
        } else if (row.path.starts_with("/status")) {
            EXPECT_TRUE(events.messages.empty());
        }
        EXPECT_EQ(harness->bridge.webview("main")->resources.size(), 1u);
        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
        harness->bridge.webview("main")->resources.clear();
    }
    EXPECT_EQ(outcome(harness->call("plugin:updater|download", {{"rid", 7}, {"onEvent", "__CHANNEL__:1"}})),
              "The resource id 7 is invalid.");
    EXPECT_EQ(outcome(harness->call("plugin:updater|download", {{"onEvent", "__CHANNEL__:1"}})),
              "invalid args `rid` for command `download`: command download missing required key rid");
}

TEST_F(UpdaterPlugin, DownloadHeadersReplaceTheCheckHeaders) {
    publish("/files/app.tar.gz", key->sign(archive));
    auto reply = harness->call(
        "plugin:updater|check",
        {{"headers", json::array({json::array({"X-From-Check", "1"}), json::array({"Accept", "x/y"})})}});
    auto rid = json::parse(reply->body)["rid"].get<uint32_t>();
    auto seen = [&] { return server->requests().back()["headers"]; };
    auto names = [](const json& headers, const std::string& name) {
        return TestServer::header(headers, name);
    };
    ASSERT_TRUE(harness->call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}})->ok);
    auto kept = seen();
    EXPECT_EQ(names(kept, "X-From-Check"), std::vector<std::string>{"1"});
    EXPECT_EQ(names(kept, "Accept"), std::vector<std::string>{"x/y"});

    ASSERT_TRUE(
        harness
            ->call("plugin:updater|download",
                   {{"rid", rid},
                    {"onEvent", "__CHANNEL__:2"},
                    {"headers", json::array({json::array({"X-Twice", "a"}), json::array({"X-Twice", "b"})})}})
            ->ok);
    auto replaced = seen();
    EXPECT_TRUE(names(replaced, "X-From-Check").empty());
    EXPECT_EQ(names(replaced, "X-Twice"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(replaced, "Accept"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(names(replaced, "User-Agent"), std::vector<std::string>{"orvix-plugin-updater/2.7.1"});

    EXPECT_EQ(outcome(harness->call("plugin:updater|download",
                                    {{"rid", rid},
                                     {"onEvent", "__CHANNEL__:3"},
                                     {"headers", json::array({json::array({"bad name", "a"})})}})),
              "invalid HTTP header name");
}

TEST_F(UpdaterPlugin, DownloadAndInstallReplacesTheBundle) {
    publish("/files/app.tar.gz", key->sign(archive));
    auto rid = check_rid();
    auto reply =
        harness->call("plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:9"}, {"rid", rid}});
    EXPECT_EQ(outcome(reply), "ok: null");
    EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
    EXPECT_EQ(read_text(bundle / "data.bin").size(), 300000u);
    EXPECT_EQ(harness->bridge.webview("main")->resources.size(), 1u);
    EXPECT_TRUE(harness->platform.elevated.empty());

    // The user watched it in a progress window above `main`: the version, a moving bar until the length is
    // known, bytes of the total, then "Installing…" without Cancel; the window is gone afterwards.
    harness->platform.run_pending();
    ASSERT_EQ(harness->platform.progress.size(), 1u);
    const auto& shown = harness->platform.progress[0];
    EXPECT_EQ(shown.window.title, "Updating QuorBel");
    EXPECT_EQ(shown.window.heading, "Downloading QuorBel 0.2.0");
    EXPECT_EQ(shown.window.cancel_label, "Cancel");
    EXPECT_EQ(shown.window.parent_window, "main");
    ASSERT_GE(shown.states.size(), 2u);
    EXPECT_EQ(shown.states.front().fraction, std::nullopt);
    EXPECT_TRUE(shown.states.front().cancellable);
    EXPECT_EQ(shown.states.back().text, "Installing…");
    EXPECT_EQ(shown.states.back().fraction, 1.0);
    EXPECT_FALSE(shown.states.back().cancellable);
    auto total = decimal_size_text(archive.size());
    for (std::size_t i = 1; i + 1 < shown.states.size(); ++i) {
        EXPECT_TRUE(shown.states[i].text.ends_with(" of " + total)) << shown.states[i].text;
        EXPECT_GE(shown.states[i].fraction.value_or(-1), shown.states[i - 1].fraction.value_or(0));
    }
    EXPECT_TRUE(shown.closed);
}

// With a cache folder the archive is written there as it arrives and installed from there; the part goes once
// its release is installed, and a check that offers another release (or none) removes a part kept for one.
TEST_F(UpdaterPlugin, TheDownloadsPartInTheCacheFolderGoesWithItsRelease) {
    auto cache = dir / "cache";
    auto folder = cache / "app.quorbel.desktop";
    harness->platform.cache_folder = cache.string();
    auto keep_part_of = [&](const std::string& version) {
        ASSERT_EQ(updater::part_folder(cache, "app.quorbel.desktop"), folder);
        updater::PartRecord record{version, "linux-x86_64", server->url("/files/app.tar.gz"), {}, {}, {}, 0};
        auto part = updater::open_part(folder, record, std::chrono::system_clock::now());
        ASSERT_TRUE(part);
        part->record.etag = "\"e\"";
        ASSERT_TRUE(updater::keep_part_record(*part));
    };
    auto part_kept = [&] { return fs::exists(folder / std::string(updater::part_file_name)); };

    struct Row {
        std::string name;
        std::string kept_for;
        std::string offered;
        bool stays;
    };
    for (const auto& row : std::vector<Row>{
             {"the offered release's part stays", "0.2.0", "0.2.0", true},
             {"another release offered", "0.2.0", "0.3.0", false},
             {"nothing newer offered", "0.2.0", "0.1.0", false},
         }) {
        SCOPED_TRACE(row.name);
        keep_part_of(row.kept_for);
        publish("/files/app.tar.gz", key->sign(archive), row.offered);
        harness->call("plugin:updater|check");
        EXPECT_EQ(part_kept(), row.stays);
    }

    publish("/files/app.tar.gz", key->sign(archive));
    auto rid = check_rid();
    EXPECT_EQ(outcome(harness->call("plugin:updater|download_and_install",
                                    {{"onEvent", "__CHANNEL__:9"}, {"rid", rid}})),
              "ok: null");
    EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
    EXPECT_EQ(read_text(bundle / "data.bin").size(), 300000u);
    EXPECT_FALSE(part_kept()) << "the installed release's part is kept no longer";
    EXPECT_FALSE(fs::exists(folder / std::string(updater::part_record_name)));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdaterPlugin, CancelStopsTheDownloadAtOnceAndChangesNothing) {
    // The server waits 30 s before it answers: only the cancel can end the call early.
    publish("/slow/30000/app.tar.gz", key->sign(archive));
    auto rid = check_rid();
    std::optional<Reply> reply;
    harness->bridge.receive(page_request(harness->bridge, "plugin:updater|download_and_install",
                                         json{{"onEvent", "__CHANNEL__:4"}, {"rid", rid}}),
                            [&](Reply got) { reply = std::move(got); });

    auto& platform = harness->platform;
    auto pressed = std::chrono::steady_clock::time_point();
    ::testing::internal::CaptureStderr();
    bool answered = platform.run_until(
        [&] {
            if (pressed == decltype(pressed)() && !platform.progress.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the request is on its way
                pressed = std::chrono::steady_clock::now();
                platform.progress[0].cancelled();
            }
            return reply.has_value();
        },
        std::chrono::seconds(25));
    auto stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered) << "the cancelled download went on";
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(5));
    EXPECT_EQ(outcome(reply), "the update was cancelled");
    // A cancel is the user's choice, not a failure: nothing on standard error.
    EXPECT_EQ(stderr_text, "");
    platform.run_pending();
    EXPECT_TRUE(platform.progress[0].closed);
    // Nothing changed: the old bundle, nothing beside it, the pending update still there (as after "Later").
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"QuorBel"});
    EXPECT_EQ(harness->bridge.webview("main")->resources.size(), 1u);
}

TEST_F(UpdaterPlugin, TheApplicationsEndStopsEveryTransferAtOnceAndInstallsNothing) {
    // The server sends four bytes a second: only the application's end can end these calls within seconds.
    publish("/trickle/app.tar.gz", key->sign(archive));
    struct Row {
        std::string command;
        std::string endpoint;
    };
    const Row rows[] = {
        {"check", "/trickle/latest.json"},
        {"download", "/files/latest.json"},
        {"download_and_install", "/files/latest.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        UpdaterHarness<> h(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
        ASSERT_TRUE(h.initialize({{"endpoints", {server->url(row.endpoint)}}, {"pubkey", key->pubkey()}}));
        json arguments = json::object();
        if (row.command != "check") {
            auto check = h.call("plugin:updater|check");
            ASSERT_TRUE(check && check->ok) << outcome(check);
            arguments = {{"rid", json::parse(check->body)["rid"]}, {"onEvent", "__CHANNEL__:5"}};
        }
        auto start = [&](std::optional<Reply>& reply) {
            h.bridge.receive(page_request(h.bridge, "plugin:updater|" + row.command, arguments),
                             [&reply](Reply got) { reply = std::move(got); });
        };

        ::testing::internal::CaptureStderr();
        std::optional<Reply> reply;
        start(reply);
        h.platform.run_until([] { return false; },
                             std::chrono::milliseconds(500)); // the transfer is under way
        EXPECT_FALSE(reply) << outcome(reply);
        auto ended = std::chrono::steady_clock::now();
        h.updater->on_exit();
        EXPECT_TRUE(h.platform.run_until([&] { return reply.has_value(); }, std::chrono::seconds(10)));
        EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(2));
        EXPECT_EQ(outcome(reply), "the update was cancelled");

        // A call that comes after the end does not start a transfer.
        std::optional<Reply> late;
        ended = std::chrono::steady_clock::now();
        start(late);
        EXPECT_TRUE(h.platform.run_until([&] { return late.has_value(); }, std::chrono::seconds(10)));
        EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(1));
        EXPECT_EQ(outcome(late), "the update was cancelled");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"QuorBel"});
    }
}

TEST_F(UpdaterPlugin, ProgramOutsideAReleaseBundleChecksButDoesNotInstall) {
    // A copy of the program in a folder of the user's files: the check works, the install refuses before it
    // fetches anything, and the folder keeps every file.
    auto downloads = dir / "Downloads";
    fs::create_directories(downloads / "photos");
    write_text(downloads / "quorbel", "old program");
    write_text(downloads / "thesis.pdf", "%PDF");
    write_text(downloads / "photos/holiday.jpg", "jpeg");
    UpdaterHarness<> h(UpdaterOptions{(downloads / "quorbel").string(), server->ca_file()});
    ASSERT_TRUE(h.initialize(settings()));
    publish("/files/app.tar.gz", key->sign(archive));
    auto check = h.call("plugin:updater|check");
    ASSERT_TRUE(check && check->ok) << outcome(check);
    auto rid = json::parse(check->body)["rid"];
    server->requests();
    EXPECT_EQ(
        outcome(h.call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:5"}})),
        "QuorBel is not installed from a release bundle, so it cannot replace itself: " + downloads.string() +
            " is not a bundle of app.quorbel.desktop. Nothing was changed; install a release bundle to get "
            "updates.");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(read_text(downloads / "thesis.pdf"), "%PDF");
    EXPECT_EQ(read_text(downloads / "photos/holiday.jpg"), "jpeg");
    EXPECT_EQ(read_text(downloads / "quorbel"), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 3);

    // Downloading alone still works; installing those bytes refuses the same way.
    auto bytes = h.call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:6"}});
    ASSERT_TRUE(bytes && bytes->ok) << outcome(bytes);
    EXPECT_NE(outcome(h.call("plugin:updater|install",
                             {{"updateRid", rid}, {"bytesRid", json::parse(bytes->body)}}))
                  .find("is not installed from a release bundle"),
              std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 3);
}

TEST_F(UpdaterPlugin, HostileServerCannotCrashOrPinTheDownload) {
    // Smaller bounds than the real ones, so that the test need not send a gigabyte or wait half a minute.
    updater::Limits limits;
    limits.archive_bytes = 64 << 10;
    limits.stall = std::chrono::seconds(1);
    limits.rate_window = std::chrono::seconds(2);
    UpdaterHarness<> h(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file(), limits});
    ASSERT_TRUE(h.initialize(settings()));

    // A newer version with a member nested 100,000 levels deep: refused, where copying it into the record
    // would exhaust the stack.
    server->put("latest.json", R"({"version":"0.2.0","url":"https://dl.example/a","signature":"s","junk":)" +
                                   std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(outcome(h.call("plugin:updater|check")), "error decoding response body for url (" +
                                                           server->url("/files/latest.json") +
                                                           "): the manifest nests deeper than 64 levels");

    server->put("big.bin", std::string(100 << 10, 'b'));
    // One byte past the cap is refused, though it arrives in a piece of its own after the last whole one.
    server->put("cap-plus-one.bin", std::string((64 << 10) + 1, 'b'));
    server->put("pace.bin", std::string(60 << 10, 'p'));
    auto body_error = [](const std::string& url, const std::string& reason) {
        return "request or response body error for url (" + url + "): " + reason;
    };
    struct Row {
        std::string path;
        std::string error;
        bool events; // whether Started and Progress came before the failure
    };
    const Row rows[] = {
        {"/files/big.bin",
         body_error(server->url("/files/big.bin"),
                    "the update archive announces 102400 bytes, more than the limit of 64 KiB"),
         false},
        {"/chunked/big.bin",
         body_error(server->url("/chunked/big.bin"), "the update archive is larger than 64 KiB"), true},
        {"/endless", body_error(server->url("/endless"), "the update archive is larger than 64 KiB"), true},
        {"/chunked/cap-plus-one.bin",
         body_error(server->url("/chunked/cap-plus-one.bin"), "the update archive is larger than 64 KiB"),
         true},
        {"/stall/app.tar.gz",
         body_error(server->url("/stall/app.tar.gz"), "the server sent nothing for 1 second"), true},
        {"/hang",
         "error sending request for url (" + server->url("/hang") + "): the server sent nothing for 1 second",
         false},
        // A byte every half second keeps the stall period at bay, not the minimum rate.
        {"/drip/500/app.tar.gz",
         body_error(server->url("/drip/500/app.tar.gz"),
                    "the server sent less than 1 KiB a second over 2 seconds"),
         true},
        // Fast for two windows, then a byte every half second: the pace of each window counts, not the
        // average since the start.
        {"/burst/4000/pace.bin",
         body_error(server->url("/burst/4000/pace.bin"),
                    "the server sent less than 1 KiB a second over 2 seconds"),
         true},
    };
    uint32_t channel = 40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        publish(row.path, key->sign(archive));
        auto check = h.call("plugin:updater|check");
        ASSERT_TRUE(check && check->ok) << outcome(check);
        auto rid = json::parse(check->body)["rid"];
        ++channel;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(h.call("plugin:updater|download_and_install",
                                 {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}})),
                  row.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        auto events = h.channel(channel);
        EXPECT_EQ(!events.messages.empty(), row.events);
        for (const auto& event : events.messages)
            EXPECT_NE(event, finished_event);
        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    }
}

TEST_F(UpdaterPlugin, SignedVersionAndPlatformMustBeWhatTheManifestOffers) {
    // The manifest is not signed, the archive is: a server without the key can relabel an old archive or
    // offer another platform's. A trusted comment of the release tool's form settles what the archive is.
    struct Row {
        std::string comment;
        std::string manifest_version;
        std::string outcome;
    };
    auto refused = [](const std::string& signed_as, const std::string& offered) {
        return "The archive is signed as QuorBel " + signed_as + ", but the server offers it as " + offered +
               ". It was refused and nothing was installed.";
    };
    const Row rows[] = {
        {"QuorBel 0.2.0 linux-x86_64", "0.2.0", "ok: null"},
        {"QuorBel 0.2.0 linux-x86_64", "v0.2.0", "ok: null"},
        {"QuorBel 0.1.9 linux-x86_64", "99.0.0",
         refused("0.1.9 for linux-x86_64", "99.0.0 for linux-x86_64")},
        {"QuorBel v0.1.9 linux-x86_64", "0.2.0", refused("0.1.9 for linux-x86_64", "0.2.0 for linux-x86_64")},
        {"QuorBel 0.2.0 darwin-x86_64", "0.2.0",
         refused("0.2.0 for darwin-x86_64", "0.2.0 for linux-x86_64")},
        {"QuorBel 0.2.0+rebuild linux-x86_64", "0.2.0",
         refused("0.2.0+rebuild for linux-x86_64", "0.2.0 for linux-x86_64")},
        // Other forms are signed by hand and accepted as they are.
        {"QuorBel test", "0.2.0", "ok: null"},
        {"QuorBel release notes", "0.2.0", "ok: null"},
        {"Other 0.1.0 linux-x86_64", "0.2.0", "ok: null"},
        {"QuorBel 0.1.0 linux-x86_64 extra", "0.2.0", "ok: null"},
    };
    uint32_t channel = 60;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment + " offered as " + row.manifest_version);
        write_text(bundle / "quorbel", "old program");
        publish("/files/app.tar.gz", key->sign(archive, MinisignKey::Legacy::No, row.comment),
                row.manifest_version);
        auto rid = check_rid();
        ++channel;
        EXPECT_EQ(
            outcome(harness->call("plugin:updater|download_and_install",
                                  {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}})),
            row.outcome);
        EXPECT_EQ(read_text(bundle / "quorbel"), row.outcome == "ok: null" ? "new program" : "old program");
        // The download alone refuses the same way, and keeps no bytes.
        auto size = harness->bridge.webview("main")->resources.size();
        auto download =
            harness->call("plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
        EXPECT_EQ(download && download->ok, row.outcome == "ok: null");
        EXPECT_EQ(harness->bridge.webview("main")->resources.size(),
                  size + (download && download->ok ? 1 : 0));
    }

    // A download that redirects from https to http is refused unless the settings allow insecure transport.
    publish("/to-plain/files/app.tar.gz", key->sign(archive));
    write_text(bundle / "quorbel", "old program");
    EXPECT_EQ(outcome(harness->call("plugin:updater|download_and_install",
                                    {{"rid", check_rid()}, {"onEvent", "__CHANNEL__:2"}})),
              "error following redirect for url (" + server->url("/to-plain/files/app.tar.gz") +
                  "): a redirect from https to http is refused");
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
}

// A trusted comment of another form (minisign's default, or any hand-written one) names no release; the
// unpacked bundle's release file must then be what the manifest offers, or a server could roll the app back.
TEST_F(UpdaterPlugin, AnArchiveSignedByHandInstallsOnlyAsTheReleaseItSaysItIs) {
    struct Row {
        std::string comment;
        std::string archive_version; // in the archive's release file
        std::string offered;
        std::string outcome;
    };
    auto refused = [](const std::string& is, const std::string& offered) {
        return "The update cannot be installed: the new version is app.quorbel.desktop " + is +
               " for linux-x86_64, but the server offers it as app.quorbel.desktop " + offered +
               " for linux-x86_64. Nothing was changed.";
    };
    const Row rows[] = {
        {"timestamp:1700000000\tfile:QuorBel-0.1.9.tar.gz", "0.1.9", "99.0.0", refused("0.1.9", "99.0.0")},
        {"QuorBel test", "0.2.0", "0.3.0", refused("0.2.0", "0.3.0")},
        {"timestamp:1700000000\tfile:QuorBel-0.2.0.tar.gz", "0.2.0", "v0.2.0", "ok: null"},
    };
    uint32_t channel = 80;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment + " offered as " + row.offered);
        write_text(bundle / "quorbel", "old program");
        auto signed_archive =
            make_tar_gz(released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new program", 0755),
                                  file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n")},
                                 row.archive_version));
        server->put("hand.tar.gz", signed_archive);
        publish("/files/hand.tar.gz", key->sign(signed_archive, MinisignKey::Legacy::No, row.comment),
                row.offered);
        auto rid = check_rid();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(
            outcome(harness->call("plugin:updater|download_and_install",
                                  {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(++channel)}})),
            row.outcome);
        auto stderr_text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderr_text, row.outcome == "ok: null"
                                   ? ""
                                   : "quorbel: updater download_and_install failed: " + row.outcome + "\n");
        EXPECT_EQ(read_text(bundle / "quorbel"), row.outcome == "ok: null" ? "new program" : "old program");
    }
}

// What would refuse the installation refuses the download before any byte of the archive is fetched: the
// user's files in the bundle, a disk without room for the unpacked size the manifest gives, a read-only file
// system.
TEST_F(UpdaterPlugin, RefusalsComeBeforeAnyByteOfTheArchive) {
    struct Row {
        std::string name;
        std::function<fs::path(const fs::path& dir)> lay_out; // the bundle
        std::optional<uint64_t> unpacked_size;
        std::function<std::string(const fs::path& bundle)> error;
    };
    auto release_bundle = [](const fs::path& at) {
        fs::create_directories(at);
        write_text(at / "quorbel", "old program");
        write_text(at / ".bundle-identifier", "app.quorbel.desktop\n");
        write_text(at / ".bundle-release",
                   release_file({".bundle-identifier", ".bundle-release", "quorbel"}, "0.1.10"));
        return at;
    };
    const Row rows[] = {
        {"the user's file beside the program",
         [&](const fs::path& d) {
             auto b = release_bundle(d / "tools");
             write_text(b / "thesis.tex", "years of work");
             return b;
         },
         std::nullopt,
         [](const fs::path& b) {
             return "QuorBel cannot replace itself: " + b.string() +
                    " holds a file that is not part of QuorBel: `thesis.tex`. An update replaces the whole "
                    "folder, "
                    "so nothing was changed. To get updates, move it out of " +
                    b.string() + ", or reinstall QuorBel into a folder of its own.";
         }},
        {"more unpacked bytes than the disk has free",
         [&](const fs::path& d) { return release_bundle(d / "QuorBel"); }, uint64_t(1) << 60,
         [](const fs::path& b) {
             return "QuorBel cannot install the update: it needs 1152921504606.8 MB in " +
                    b.parent_path().string() + ", which has";
         }},
        {"a read-only file system",
         [&](const fs::path& d) {
             fs::create_directories(d / "ro");
             if (geteuid() != 0 ||
                 shell("mount -t tmpfs -o size=1m quorbel-test '" + (d / "ro").string() + "'") != 0)
                 return fs::path();
             auto b = release_bundle(d / "ro/QuorBel");
             EXPECT_EQ(shell("mount -o remount,ro '" + (d / "ro").string() + "'"), 0);
             return b;
         },
         std::nullopt,
         [](const fs::path& b) {
             return "QuorBel cannot replace itself: " + b.parent_path().string() +
                    " lies on a read-only file system. Nothing was downloaded.";
         }},
    };
    uint32_t channel = 90;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        auto at = row.lay_out(folder.path());
        if (at.empty())
            continue; // mounting a tmpfs needs root

        auto before = read_text(at / "quorbel");
        UpdaterHarness<> h(UpdaterOptions{(at / "quorbel").string(), server->ca_file()});
        ASSERT_TRUE(h.initialize(settings()));
        auto url = server->url("/files/app.tar.gz");
        json entry = {{"url", url}, {"signature", key->sign(archive)}};
        if (row.unpacked_size)
            entry["unpackedSize"] = *row.unpacked_size;
        server->put("latest.json",
                    json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump());
        auto check = h.call("plugin:updater|check");
        ASSERT_TRUE(check && check->ok) << outcome(check);
        // The check's question already says so: the update is announced, not offered.
        auto question = json::parse(check->body)["question"];
        EXPECT_EQ(question["ask"], false);
        EXPECT_TRUE(
            question["message"].get<std::string>().starts_with("Update 0.2.0 is available. " + row.error(at)))
            << question;
        server->requests();
        ::testing::internal::CaptureStderr();
        auto result = outcome(h.call("plugin:updater|download_and_install",
                                     {{"rid", json::parse(check->body)["rid"]},
                                      {"onEvent", "__CHANNEL__:" + std::to_string(++channel)}}));
        auto stderr_text = ::testing::internal::GetCapturedStderr();
        auto error = row.error(at);
        EXPECT_TRUE(result.starts_with(error)) << result;
        EXPECT_TRUE(result.ends_with("Nothing was downloaded; free some space and try again.") ||
                    !row.unpacked_size)
            << result;
        EXPECT_EQ(stderr_text, "quorbel: updater download_and_install failed: " + result + "\n");
        EXPECT_TRUE(server->requests().empty());
        EXPECT_TRUE(h.channel(channel).messages.empty());
        EXPECT_EQ(read_text(at / "quorbel"), before);
        if (row.name == "a read-only file system")
            shell("umount '" + at.parent_path().string() + "'");
    }
}

// On a metered connection the question says what the update would fetch, learned before any byte of it: the
// manifest's size (the delta's when one applies), else the length the server announces. A download of a few
// hundred kilobytes needs no word.
TEST_F(UpdaterPlugin, AMeteredConnectionIsToldTheDownloadsSizeBeforeAnyByteOfIt) {
    struct Row {
        std::string what;
        bool metered;
        json entry; // members added to the platform entry
        json download_size;
        std::string message;
        std::vector<std::string> fetched; // besides the manifest
    };
    const std::string delta_url = server->url("/files/update.delta");
    const Row rows[] = {
        {"not metered", false, {{"size", 54700000}}, 54700000, "Update 0.2.0 is available. Install now?", {}},
        {"metered, the manifest's size",
         true,
         {{"size", 54700000}},
         54700000,
         "Update 0.2.0 is available. It is a 54.7 MB download, and your connection is metered. Install now?",
         {}},
        {"metered, a delta's size",
         true,
         {{"size", 54700000},
          {"deltas", {{"0.1.10", {{"url", delta_url}, {"signature", "x"}, {"size", 1106141}}}}}},
         1106141,
         "Update 0.2.0 is available. It is a 1.1 MB download, and your connection is metered. Install now?",
         {}},
        // A delta from another release than the running one is not this copy's download.
        {"metered, a delta from another release",
         true,
         {{"size", 54700000},
          {"deltas", {{"0.1.9", {{"url", delta_url}, {"signature", "x"}, {"size", 1106141}}}}}},
         54700000,
         "Update 0.2.0 is available. It is a 54.7 MB download, and your connection is metered. Install now?",
         {}},
        {"metered, a small download",
         true,
         {{"size", 200000}},
         200000,
         "Update 0.2.0 is available. Install now?",
         {}},
        {"metered, the server's length",
         true,
         json::object(),
         archive.size(),
         "Update 0.2.0 is available. Install now?",
         {"/files/app.tar.gz"}},
        {"not metered, no size asked for",
         false,
         json::object(),
         nullptr,
         "Update 0.2.0 is available. Install now?",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json entry = {{"url", server->url("/files/app.tar.gz")}, {"signature", key->sign(archive)}};
        entry.update(row.entry);
        server->put("latest.json",
                    json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump());
        harness->platform.metered = row.metered;
        server->requests();
        auto check = harness->call("plugin:updater|check");
        ASSERT_TRUE(check && check->ok) << outcome(check);
        auto record = json::parse(check->body);
        EXPECT_EQ(record["downloadSize"], row.download_size);
        EXPECT_EQ(record["metered"], row.metered);
        EXPECT_EQ(record["question"]["message"], row.message);
        EXPECT_EQ(record["question"]["ask"], true);
        std::vector<std::string> fetched;
        for (const auto& request : server->requests())
            if (request["path"] != "/files/latest.json")
                fetched.push_back(request["path"]);
        EXPECT_EQ(fetched, row.fetched);
        // Asked over the route the download takes: the desktop's proxies for its URL.
        if (!row.fetched.empty()) {
            EXPECT_EQ(harness->platform.proxy_lookups.back(), server->url("/files/app.tar.gz"));
        }
    }
}

// What the manifest and the question said bound what is fetched: a manifest's size that lies low stops the
// download there, and on a metered connection a download larger than the question said (or than 256 KB when
// it named no size) is asked about again before a byte beyond it.
TEST_F(UpdaterPlugin, TheDownloadNeverSpendsMoreThanTheUserWasTold) {
    auto big = archive_with_noise(600 << 10, 29);
    ASSERT_GT(big.size(), updater::metered_free_bytes);
    server->put("big.tar.gz", big);
    auto received = [](const auto& events) {
        std::size_t total = 0;
        for (const auto& message : events.messages)
            if (message["event"] == "Progress")
                total += message["data"]["chunkLength"].template get<std::size_t>();
        return total;
    };
    auto manifest = [&](const std::string& path, std::optional<uint64_t> size) {
        json entry = {{"url", server->url(path)}, {"signature", key->sign(big)}};
        if (size)
            entry["size"] = *size;
        server->put("latest.json",
                    json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump());
    };
    const std::string announced = std::to_string(big.size());
    struct Row {
        std::string what;
        std::string path;
        std::optional<uint64_t> size;
        bool metered;
        std::string command;
        std::optional<std::size_t> answer; // to a question asked again; none: no question
        std::string outcome;
        std::size_t most_received; // Progress events add up to no more than this
    };
    const Row rows[] = {
        {"a size that lies low, announced", "/files/big.tar.gz", 1000, false, "download", std::nullopt,
         "request or response body error for url (" + server->url("/files/big.tar.gz") +
             "): the server announces " + announced + " bytes, more than the manifest's size of 1000 bytes",
         0},
        {"a size that lies low, not announced", "/chunked/big.tar.gz", 1000, false, "download", std::nullopt,
         "request or response body error for url (" + server->url("/chunked/big.tar.gz") +
             "): the body is larger than the manifest's size of 1000 bytes",
         1000},
        {"a size that lies low, metered", "/files/big.tar.gz", 1000, true, "download_and_install",
         std::nullopt,
         "request or response body error for url (" + server->url("/files/big.tar.gz") +
             "): the server announces " + announced + " bytes, more than the manifest's size of 1000 bytes",
         0},
        {"metered, unknown size, Later", "/chunked/big.tar.gz", std::nullopt, true, "download_and_install", 1,
         std::string(updater::cancelled_text), updater::metered_free_bytes},
        {"metered, unknown size, Yes", "/chunked/big.tar.gz", std::nullopt, true, "download_and_install", 0,
         "ok: null", updater::metered_free_bytes + big.size()},
        {"metered, unknown size, nobody to ask", "/chunked/big.tar.gz", std::nullopt, true, "download",
         std::nullopt,
         "the update is a download of more than the 262144 bytes agreed to on a metered connection, and "
         "nobody can be asked for more here",
         updater::metered_free_bytes},
        {"metered, the size the question named", "/files/big.tar.gz", std::nullopt, true,
         "download_and_install", std::nullopt, "ok: null", big.size()},
        {"not metered, unknown size", "/chunked/big.tar.gz", std::nullopt, false, "download_and_install",
         std::nullopt, "ok: null", big.size()},
    };
    uint32_t channel = 2900;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        write_text(bundle / "quorbel", "old program");
        manifest(row.path, row.size);
        harness->platform.metered = row.metered;
        harness->platform.message_answer = row.answer.value_or(0);
        auto rid = check_rid();
        auto messages = harness->platform.messages.size();
        ++channel;
        auto reply =
            outcome(harness->call("plugin:updater|" + row.command,
                                  {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}}));
        auto installs = row.command == "download_and_install" && reply == "ok: null";
        EXPECT_EQ(reply, row.outcome);
        EXPECT_LE(received(harness->channel(channel)), row.most_received);
        EXPECT_EQ(read_text(bundle / "quorbel"), installs ? "new program" : "old program");
        ASSERT_EQ(harness->platform.messages.size(), messages + (row.answer ? 1 : 0));
        if (row.answer) {
            EXPECT_EQ(harness->platform.messages.back().message,
                      "Update 0.2.0 is a larger download than you were told: its size is unknown, and your "
                      "connection is metered. Download it now?");
        }
    }
    harness->platform.metered = false;
}

TEST_F(UpdaterPlugin, StartRemovesWhatAKilledInstallationLeft) {
    // The fixture's copy has started already: its clean-up must not be the one that removes these.
    harness.reset();
    // A temp folder of the test's own: the starts of other tests clean the shared one meanwhile.
    auto temp = dir / "tmp";
    fs::create_directories(temp);
    TempFolderOverride private_temp(temp);
    auto folder = [](const fs::path& path, std::optional<std::string> marker) {
        fs::create_directories(path / "lib");
        write_text(path / "lib/file", "x");
        if (marker)
            write_text(path / ".bundle-identifier", *marker + "\n");
        return path;
    };
    auto stale_beside = folder(dir / "orvix_updated_appAAAAAA", "app.quorbel.desktop");
    // Without a marker a folder is not provably ours (the release tool writes the marker first).
    auto unmarked_beside = folder(dir / "orvix_updated_appFFFFFF", std::nullopt);
    auto old_aside = folder(dir / "orvix_current_appBBBBBB/current_app", "app.quorbel.desktop").parent_path();
    auto not_ours_by_name = folder(dir / "orvix_updated_app-notes", std::nullopt);
    auto stale_in_temp = folder(temp / "orvix_updated_appQ10CCC", "app.quorbel.desktop");
    auto another_apps = folder(temp / "orvix_updated_appQ10DDD", "org.example.other");
    auto in_use = folder(temp / "orvix_updated_appQ10EEE", "app.quorbel.desktop");
    int lock = open(in_use.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    UpdaterHarness<> h(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
    ASSERT_TRUE(h.initialize(settings(), "0.1.10", UpdaterHarness<>::PageLoad::Later));
    // Nothing of it holds the window: the walk waits for the page, then runs on a worker.
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(stale_beside));
    EXPECT_TRUE(fs::exists(stale_in_temp));
    h.page_loaded();
    EXPECT_TRUE(h.platform.run_until(
        [&] { return !fs::exists(stale_beside) && !fs::exists(old_aside) && !fs::exists(stale_in_temp); }));
    // Give a wrong clean-up time to remove more than it should.
    h.platform.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(not_ours_by_name));
    EXPECT_TRUE(fs::exists(unmarked_beside / "lib/file"));
    EXPECT_TRUE(fs::exists(another_apps / "lib/file"));
    EXPECT_TRUE(fs::exists(in_use / "lib/file"));
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    close(lock);
    fs::remove_all(another_apps);
    fs::remove_all(in_use);

    // An installation that comes before the page has loaded runs the clean-up itself, before it begins.
    auto stale_again = folder(dir / "orvix_updated_appGGGGGG", "app.quorbel.desktop");
    UpdaterHarness<> early(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
    ASSERT_TRUE(early.initialize(settings(), "0.1.10", UpdaterHarness<>::PageLoad::Later));
    publish("/files/app.tar.gz", key->sign(archive));
    auto checked = early.call("plugin:updater|check");
    ASSERT_TRUE(checked && checked->ok) << outcome(checked);
    auto rid = json::parse(checked->body)["rid"];
    EXPECT_EQ(outcome(early.call("plugin:updater|download_and_install",
                                 {{"onEvent", "__CHANNEL__:4"}, {"rid", rid}})),
              "ok: null");
    EXPECT_FALSE(fs::exists(stale_again));
    EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
}

// The copy's place in a staged rollout lives in its own data folder: drawn at the first rollout it meets,
// then read back by every later run of the same version.
TEST_F(UpdaterPlugin, AStagedRolloutReadsThisCopysPlaceFromItsDataFolder) {
    auto data = dir / "data";
    auto place = data / "app.quorbel.desktop" / std::string(updater::bucket_file_name);
    auto publish_share = [&](double percent) {
        server->put(
            "latest.json",
            json{{"version", "0.2.0"},
                 {"rollout",
                  {{"start", "2026-01-01T00:00:00Z"}, {"steps", {{{"hours", 0}, {"percent", percent}}}}}},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", server->url("/files/app.tar.gz")}, {"signature", key->sign(archive)}}}}}}
                .dump());
    };
    auto check_with_place = [&](std::optional<std::string> kept) {
        if (kept)
            write_text(place, *kept);
        UpdaterHarness<> copy(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
        copy.platform.data_folder = data.string();
        EXPECT_TRUE(copy.initialize(settings()));
        return outcome(copy.call("plugin:updater|check")).substr(0, 9);
    };

    publish_share(0);
    EXPECT_EQ(check_with_place(std::nullopt), "ok: null");
    auto drawn = read_text(place);
    EXPECT_TRUE(drawn.ends_with(" 0.1.10\n")) << drawn;
    EXPECT_EQ(check_with_place(std::nullopt), "ok: null");
    EXPECT_EQ(read_text(place), drawn);

    publish_share(0.01);
    EXPECT_EQ(check_with_place("0 0.1.10\n"), "ok: {\"rid");
    EXPECT_EQ(check_with_place("1 0.1.10\n"), "ok: null");
    // A place kept by the version before this one is drawn again.
    check_with_place("0 0.1.9\n");
    EXPECT_TRUE(read_text(place).ends_with(" 0.1.10\n"));

    // A data folder that cannot keep the place (here a file): every start decides as the first did.
    publish_share(50);
    write_text(dir / "not-a-folder", "");
    std::set<std::string> answers;
    for (int start = 0; start < 8; ++start) {
        UpdaterHarness<> copy(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
        copy.platform.data_folder = (dir / "not-a-folder").string();
        EXPECT_TRUE(copy.initialize(settings()));
        answers.insert(outcome(copy.call("plugin:updater|check")).substr(0, 9));
    }
    EXPECT_EQ(answers.size(), 1u) << *answers.begin();
}

// A FIFO in the place of a file that a start or a check reads (the marker, the release file, Info.plist, the
// rollout bucket) holds neither: each is opened without blocking and refused as not a regular file.
TEST_F(UpdaterPlugin, AFifoInPlaceOfAFileItReadsHoldsNoStartAndNoCheck) {
    auto app = dir / "QuorBel.app";
    auto data = dir / "data";
    auto lay_out = [&] {
        fs::remove_all(bundle);
        fs::remove_all(app);
        fs::remove_all(data);
        fs::create_directories(bundle);
        write_text(bundle / "quorbel", "old program");
        write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(app / "Contents/Resources");
        write_text(app / "Contents/MacOS/quorbel", "old program");
        write_text(app / "Contents/Resources/.bundle-identifier", "app.quorbel.desktop\n");
        fs::create_directories(data / "app.quorbel.desktop");
    };
    const std::tuple<const char*, fs::path, fs::path> rows[] = {
        {"the marker", bundle / "quorbel", bundle / ".bundle-identifier"},
        {"the release file", bundle / "quorbel", bundle / ".bundle-release"},
        {"Info.plist", app / "Contents/MacOS/quorbel", app / "Contents/Info.plist"},
        {"the rollout bucket", bundle / "quorbel",
         data / "app.quorbel.desktop" / std::string(updater::bucket_file_name)},
    };
    server->put(
        "latest.json",
        json{{"version", "0.2.0"},
             {"rollout", {{"start", "2026-01-01T00:00:00Z"}, {"steps", {{{"hours", 0}, {"percent", 50}}}}}},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server->url("/files/app.tar.gz")}, {"signature", key->sign(archive)}}}}}}
            .dump());
    for (const auto& [what, program, fifo] : rows) {
        SCOPED_TRACE(what);
        lay_out();
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        FifoFreer freer(fifo);
        UpdaterHarness<> copy(UpdaterOptions{program.string(), server->ca_file()});
        copy.platform.data_folder = data.string();
        EXPECT_TRUE(copy.initialize(settings()));
        auto checked = outcome(copy.call("plugin:updater|check"));
        EXPECT_FALSE(freer.finish()) << "the start or the check waited on the FIFO";
        EXPECT_TRUE(checked.starts_with("ok: ")) << checked;
    }
}

// The page's check at start is nobody's request: a release that could not start on this computer before is
// not offered again (one line on standard error says why), a newer one is, and so is a critical one, whose
// question names the failure. A trial file that is damaged, a FIFO or a link is no record and holds nothing;
// a data folder that cannot be written changes nothing.
TEST_F(UpdaterPlugin, ThePagesCheckDoesNotOfferAReleaseThatFailedItsTrialHere) {
    auto data = dir / "data";
    auto folder = data / "app.quorbel.desktop";
    auto trial = folder / std::string(updater::trial_file_name);
    const std::string failed = "quorbel-trial 1\nfailed 0.2.0 exit status 3\n";
    struct Row {
        const char* what;
        std::function<void()> lay_out;
        std::string version;
        bool critical;
        std::string question; // the message; empty: nothing is offered
        bool told;            // standard error says why it is not offered
    };
    const std::string usual = "Update 0.2.0 is available. Install now?";
    const Row rows[] = {
        {"failed here", [&] { write_text(trial, failed); }, "0.2.0", false, "", true},
        {"failed here, the record naming a release on trial too",
         [&] { write_text(trial, "quorbel-trial 1\non-trial 0.2.0 1\nfailed 0.2.0 exit status 3\n"); },
         "0.2.0", false, "", true},
        {"another release failed",
         [&] { write_text(trial, "quorbel-trial 1\nfailed 0.1.12 exit status 3\n"); }, "0.2.0", false, usual,
         false},
        {"a newer release than the failed one", [&] { write_text(trial, failed); }, "0.3.0", false,
         "Update 0.3.0 is available. Install now?", false},
        {"a critical release that failed", [&] { write_text(trial, failed); }, "0.2.0", true,
         "Update 0.2.0 is an important update, but it could not start on this computer before (exit status "
         "3). Try it again?",
         false},
        {"a damaged record", [&] { write_text(trial, "quorbel-trial 1\nfailed 0.2.0 exit\tstatus 3\n"); },
         "0.2.0", false, usual, false},
        {"a FIFO as the record", [&] { ASSERT_EQ(mkfifo(trial.c_str(), 0644), 0); }, "0.2.0", false, usual,
         false},
        {"a link to a record",
         [&] {
             write_text(dir / "elsewhere", failed);
             fs::create_symlink(dir / "elsewhere", trial);
         },
         "0.2.0", false, usual, false},
        {"a data folder that cannot be written (a file)",
         [&] {
             fs::remove_all(data);
             write_text(data, failed);
         },
         "0.2.0", false, usual, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(data);
        fs::remove(dir / "elsewhere");
        fs::create_directories(folder);
        row.lay_out();
        server->put("latest.json",
                    json{{"version", row.version},
                         {"critical", row.critical},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", server->url("/files/app.tar.gz")}, {"signature", key->sign(archive)}}}}}}
                        .dump());
        std::optional<FifoFreer> freer;
        if (fs::is_fifo(fs::symlink_status(trial)))
            freer.emplace(trial);
        UpdaterHarness<> copy(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
        copy.platform.data_folder = data.string();
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(copy.initialize(settings()));
        auto reply = copy.call("plugin:updater|check");
        auto stderr_text = ::testing::internal::GetCapturedStderr();
        if (freer) {
            EXPECT_FALSE(freer->finish()) << "the check waited on the FIFO";
        }
        ASSERT_TRUE(reply && reply->ok) << outcome(reply);
        if (row.question.empty()) {
            EXPECT_EQ(reply->body, "null");
        } else {
            auto question = json::parse(reply->body)["question"];
            EXPECT_EQ(question["message"], row.question);
            EXPECT_EQ(question["title"], row.critical ? "Important Update" : "Update Available");
            EXPECT_EQ(question["ask"], true);
        }
        EXPECT_EQ(stderr_text, row.told ? "quorbel: update 0.2.0 not offered: it could not start on this "
                                          "computer before (exit status 3); Check for Updates… offers it "
                                          "again\n"
                                        : "")
            << stderr_text;
    }
}

// A delta from the running release takes the place of the archive; whatever goes wrong with it before the
// swap, the whole release installs instead, with one line on standard error, and the user sees one update.
TEST_F(UpdaterPlugin, ADeltaFromTheRunningReleaseInstallsAndAnyFaultFallsBackToTheWholeRelease) {
    const std::string data(300000, 'd');
    auto delta_of = [&](const std::string& old_program) {
        DeltaBuilder delta;
        delta.patch("quorbel", old_program, "new program", 0755)
            .keep(".bundle-identifier", "app.quorbel.desktop\n")
            .add("data.bin", data)
            .add(".bundle-release",
                 release_file({".bundle-identifier", ".bundle-release", "data.bin", "quorbel"}, "0.2.0",
                              "linux-x86_64"));
        return delta;
    };
    const auto good = delta_of("old program").bytes();
    const std::string comment = "QuorBel 0.2.0 linux-x86_64 0.1.10";
    auto expanding = delta_of("old program");
    auto list = expanding.list();
    list["entries"][0]["size"] = 3;
    struct Row {
        std::string what;
        std::string delta;
        std::string signature;
        std::function<void()> change_bundle = [] {};
        bool by_delta = false;
        std::string fifo = {}; // a file of the bundle that the change makes a FIFO
    };
    const Row rows[] = {
        {"the delta", good, key->sign(good, MinisignKey::Legacy::No, comment), [] {}, true},
        {"a program the user changed", good, key->sign(good, MinisignKey::Legacy::No, comment),
         [&] { write_text(bundle / "quorbel", "old program, patched by hand"); }},
        {"a FIFO in place of the program", good, key->sign(good, MinisignKey::Legacy::No, comment),
         [&] {
             fs::remove(bundle / "quorbel");
             ASSERT_EQ(mkfifo((bundle / "quorbel").c_str(), 0755), 0);
         },
         false, "quorbel"},
        {"a tampered delta", good + "x", key->sign(good, MinisignKey::Legacy::No, comment)},
        {"signed for another running release", good,
         key->sign(good, MinisignKey::Legacy::No, "QuorBel 0.2.0 linux-x86_64 0.1.9")},
        {"signed for another new release", good,
         key->sign(good, MinisignKey::Legacy::No, "QuorBel 0.2.1 linux-x86_64 0.1.10")},
        {"signed for another platform", good,
         key->sign(good, MinisignKey::Legacy::No, "QuorBel 0.2.0 darwin-x86_64 0.1.10")},
        {"signed as a whole release", good,
         key->sign(good, MinisignKey::Legacy::No, "QuorBel 0.2.0 linux-x86_64")},
        {"signed by another key", good, other->sign(good, MinisignKey::Legacy::No, comment)},
        {"a patch that expands past its signed size", expanding.bytes(list.dump()),
         key->sign(expanding.bytes(list.dump()), MinisignKey::Legacy::No, comment)},
    };
    auto install_each_row = [&] {
        for (const auto& row : rows) {
            fs::remove_all(bundle);
            fs::create_directories(bundle);
            write_text(bundle / "quorbel", "old program");
            write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
            row.change_bundle();
            server->put("app.delta", row.delta);
            server->put(
                "latest.json",
                json{{"version", "0.2.0"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server->url("/files/app.tar.gz")},
                         {"signature", key->sign(archive)},
                         {"deltas",
                          {{"0.1.10",
                            {{"url", server->url("/files/app.delta")}, {"signature", row.signature}}},
                           {"0.1.9", {{"url", server->url("/files/other.delta")}, {"signature", "eA"}}}}}}}}}}
                    .dump());
            auto rid = check_rid();
            server->requests();
            std::optional<FifoFreer> freer;
            if (!row.fifo.empty())
                freer.emplace(bundle / row.fifo);
            auto reply = harness->call("plugin:updater|download_and_install",
                                       {{"onEvent", "__CHANNEL__:9"}, {"rid", rid}});
            EXPECT_FALSE(freer && freer->finish()) << row.what << ": the installation waited on the FIFO";
            EXPECT_EQ(outcome(reply), "ok: null") << row.what;
            EXPECT_EQ(read_text(bundle / "quorbel"), "new program") << row.what;
            EXPECT_EQ(read_text(bundle / "data.bin"), data) << row.what;
            std::vector<std::string> fetched;
            for (const auto& request : server->requests())
                fetched.push_back(request["path"]);
            const std::vector<std::string> by_delta{"/files/app.delta"};
            const std::vector<std::string> by_archive{"/files/app.delta", "/files/app.tar.gz"};
            EXPECT_EQ(fetched, row.by_delta ? by_delta : by_archive) << row.what;
        }
    };
    install_each_row();
    // One progress window for each update, whichever way it came.
    harness->platform.run_pending();
    EXPECT_EQ(harness->platform.progress.size(), std::size(rows));
    // The same with a cache folder: the delta (and the archive after a failed one) written there as it
    // arrives, verified and applied from the file.
    harness->platform.cache_folder = (dir / "cache").string();
    install_each_row();
    harness->platform.cache_folder.reset();

    // On a metered connection the whole release is more than the user agreed to: they are asked again.
    harness->platform.metered = true;
    server->put("app.delta", good);
    server->put("latest.json", json{{"version", "0.2.0"},
                                    {"platforms",
                                     {{"linux-x86_64",
                                       {{"url", server->url("/files/app.tar.gz")},
                                        {"signature", key->sign(archive)},
                                        {"size", 54700000},
                                        {"deltas",
                                         {{"0.1.10",
                                           {{"url", server->url("/files/app.delta")},
                                            {"signature", key->sign(good, MinisignKey::Legacy::No, comment)},
                                            {"size", good.size()}}}}}}}}}}
                                   .dump());
    for (std::size_t answer : {1, 0}) {
        SCOPED_TRACE(answer == 0 ? "Yes" : "Later");
        fs::remove_all(bundle);
        fs::create_directories(bundle);
        write_text(bundle / "quorbel", "old program, patched by hand");
        write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
        harness->platform.message_answer = answer;
        auto rid = check_rid();
        server->requests();
        auto messages = harness->platform.messages.size();
        auto reply = outcome(harness->call("plugin:updater|download_and_install",
                                           {{"onEvent", "__CHANNEL__:9"}, {"rid", rid}}));
        ASSERT_EQ(harness->platform.messages.size(), messages + 1);
        EXPECT_EQ(harness->platform.messages.back().message,
                  "The smaller download of update 0.2.0 could not be used. The whole release is a 54.7 MB "
                  "download, and your connection is metered. Download it now?");
        std::vector<std::string> fetched;
        for (const auto& request : server->requests())
            fetched.push_back(request["path"]);
        if (answer == 0) {
            EXPECT_EQ(reply, "ok: null");
            EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
            EXPECT_EQ(fetched, (std::vector<std::string>{"/files/app.delta", "/files/app.tar.gz"}));
        } else {
            EXPECT_EQ(reply, updater::cancelled_text);
            EXPECT_EQ(read_text(bundle / "quorbel"), "old program, patched by hand");
            EXPECT_EQ(fetched, (std::vector<std::string>{"/files/app.delta"}));
        }
    }
}
