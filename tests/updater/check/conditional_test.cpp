// Conditional checks against a real nginx: the kept manifest and its validators in a data folder on the real
// file system, the 304 that stands for it, the kept file when it is damaged or not a file, the start's two
// checks sharing one answer, and the archive fetched without compression.
#include "support/FifoFreer.h"
#include "support/RecordingPlatform.h"
#include "updater/NginxServer.h"
#include "updater/check/Check.h"
#include "updater/core/Core.h"
#include "updater/core/KeptManifest.h"
#include "updater/download/Download.h"

#include <sys/stat.h>

using namespace quorbel;
using namespace quorbel::testing;
using namespace quorbel::updater;
using nlohmann::json;

namespace {

class ConditionalCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new NginxServer("    location = /always-304 { return 304; }\n"); }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override {
        ASSERT_TRUE(server->started()) << server->error_log();
        server->requests();
    }

    static std::string manifest(const std::string& version, const std::string& notes = "Fixes") {
        return json{{"version", version},
                    {"notes", notes},
                    {"platforms",
                     {{"linux-x86_64", {{"url", "https://dl.example/app.tar.gz"}, {"signature", "c2ln"}}}}}}
            .dump();
    }

    // The memory of a check in `folder`, as a copy's core keeps it.
    static ManifestMemory memory_in(const fs::path& folder) {
        auto limit = Limits{}.manifest_bytes;
        return {[folder, limit] { return read_kept_manifest(folder, limit); },
                [folder](const KeptManifest& kept) { keep_manifest(folder, kept); },
                [folder] { forget_kept_manifest(folder); }};
    }

    static Result<std::optional<Update>> check(std::vector<std::string> endpoints,
                                               std::optional<fs::path> folder) {
        Settings settings;
        settings.endpoints = std::move(endpoints);
        settings.pubkey = "a2V5";
        CheckContext context;
        context.current_version = *parse_version("0.1.10");
        context.extra_ca_file = server->ca_file();
        if (folder)
            context.manifests = memory_in(*folder);
        return check_for_update(settings, {}, context);
    }

    static std::string outcome(const Result<std::optional<Update>>& result) {
        if (!result)
            return result.error();
        return *result ? "<update " + (*result)->offer.version.text() + ">" : "<null>";
    }

    static std::optional<KeptManifest> kept_in(const fs::path& folder) {
        return read_kept_manifest(folder, Limits{}.manifest_bytes);
    }

    static inline NginxServer* server;
};

} // namespace

// The first check reads the whole manifest and keeps it with the server's validators, whether or not it
// offers anything; the next asks whether it changed, and the 304 reads the kept one, in a response that fits
// in 250 bytes. A changed manifest comes whole again and replaces the kept one.
TEST_F(ConditionalCheck, TheNextCheckAsksAboutTheKeptManifestAndReadsItOnA304) {
    auto endpoint = server->url("/latest.json");
    struct Row {
        std::string name;
        std::string version;
        std::string outcome;
    };
    const Row rows[] = {
        {"a newer release", "0.2.0", "<update 0.2.0>"},
        {"nothing new", "0.1.10", "<null>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        auto published = manifest(row.version);
        server->put("latest.json", published);
        EXPECT_EQ(outcome(check({endpoint}, data.path())), row.outcome);
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, 200);
        EXPECT_EQ(seen[0].if_none_match, "-");
        EXPECT_EQ(seen[0].if_modified_since, "-");
        auto kept = kept_in(data.path());
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->url, endpoint);
        EXPECT_EQ(kept->body, published);
        ASSERT_TRUE(kept->etag && kept->last_modified);

        auto again = check({endpoint}, data.path());
        EXPECT_EQ(outcome(again), row.outcome);
        if (again && *again) {
            EXPECT_EQ((*again)->offer.raw, json::parse(published));
        }
        seen = server->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, 304);
        EXPECT_EQ(seen[0].if_none_match, *kept->etag);
        EXPECT_EQ(seen[0].if_modified_since, *kept->last_modified);
        EXPECT_LE(seen[0].bytes_sent, 250);
        EXPECT_EQ(kept_in(data.path()), kept) << "a 304 leaves the kept manifest as it was";
    }

    // Another length makes another ETag, even within the same second.
    TempDir data;
    server->put("latest.json", manifest("0.2.0"));
    ASSERT_EQ(outcome(check({endpoint}, data.path())), "<update 0.2.0>");
    server->put("latest.json", manifest("0.3.0", "Fixes and more"));
    EXPECT_EQ(outcome(check({endpoint}, data.path())), "<update 0.3.0>");
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].status, 200);
    EXPECT_NE(seen[1].if_none_match, "-");
    auto kept = kept_in(data.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, manifest("0.3.0", "Fixes and more"));
}

// A 304 stands for the kept manifest only when the request asked about one: to any other request it is a
// status like 404, and the next endpoint is asked. Validators go only to the endpoint they came from.
TEST_F(ConditionalCheck, A304ToARequestThatAskedNothingIsPassedOver) {
    server->put("latest.json", manifest("0.2.0"));
    auto good = server->url("/latest.json"), always = server->url("/always-304");
    TempDir data;
    ASSERT_EQ(outcome(check({good}, data.path())), "<update 0.2.0>");
    server->requests();
    struct Row {
        std::vector<std::string> endpoints;
        std::optional<fs::path> folder;
        std::string outcome;
        std::vector<std::string> if_none_match; // what each request sent
    };
    const Row rows[] = {
        {{always}, std::nullopt, "Could not fetch a valid release JSON from the remote", {"-"}},
        {{always, good}, std::nullopt, "<update 0.2.0>", {"-", "-"}},
        // The kept manifest is good's: the other endpoint is not asked about it.
        {{always}, data.path(), "Could not fetch a valid release JSON from the remote", {"-"}},
        {{always, good}, data.path(), "<update 0.2.0>", {"-", kept_in(data.path())->etag.value()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.endpoints) + (row.folder ? " with a kept manifest" : ""));
        EXPECT_EQ(outcome(check(row.endpoints, row.folder)), row.outcome);
        std::vector<std::string> sent;
        for (const auto& request : server->requests())
            sent.push_back(request.if_none_match);
        EXPECT_EQ(sent, row.if_none_match);
    }
}

// A kept manifest that does not read now (the server's 304 says it is still the one) fails the check as the
// same body sent whole would, and is forgotten, so that the next check asks for the whole manifest.
TEST_F(ConditionalCheck, AKeptManifestThatNoLongerReadsIsForgotten) {
    auto endpoint = server->url("/latest.json");
    server->put("latest.json", manifest("0.2.0"));
    struct Row {
        std::string name;
        std::string body;
        std::string outcome;
    };
    const Row rows[] = {
        {"not JSON", "this is not JSON", "error decoding response body for url (" + endpoint + ")"},
        {"not a manifest", R"({"notes":"no version"})", "missing field `version`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        ASSERT_EQ(outcome(check({endpoint}, data.path())), "<update 0.2.0>");
        auto kept = kept_in(data.path()).value();
        kept.body = row.body;
        ASSERT_TRUE(keep_manifest(data.path(), kept));
        server->requests();
        auto failed = outcome(check({endpoint}, data.path()));
        EXPECT_NE(failed.find(row.outcome), std::string::npos) << failed;
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / std::string(kept_manifest_file_name))));
        EXPECT_EQ(outcome(check({endpoint}, data.path())), "<update 0.2.0>");
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].status, 304);
        EXPECT_EQ(seen[1].status, 200);
        EXPECT_EQ(seen[1].if_none_match, "-");
    }
}

// Whatever stands at the kept manifest's name, the check asks for the whole manifest unless it is a regular
// file in this format whose body is the one it names; it never blocks, never follows a link, and the answer
// replaces what stood there when a file can take its place.
TEST_F(ConditionalCheck, AKeptManifestThatIsDamagedOrNotARegularFileIsNotUsed) {
    auto endpoint = server->url("/latest.json");
    server->put("latest.json", manifest("0.2.0"));
    std::string good_text;
    {
        TempDir data;
        ASSERT_EQ(outcome(check({endpoint}, data.path())), "<update 0.2.0>");
        good_text = read_text(data / std::string(kept_manifest_file_name));
    }
    server->requests();
    auto without_validators = [&] {
        auto kept = parse_kept_manifest(good_text).value();
        kept.etag.reset();
        kept.last_modified.reset();
        return kept_manifest_text(kept);
    }();
    auto changed_byte = good_text;
    changed_byte[changed_byte.size() - 3] ^= 0x20;
    auto another_format = good_text;
    another_format.replace(0, another_format.find('\n'), "quorbel-manifest 2");
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> place;
        bool replaced; // a regular file takes its place afterwards
    };
    const Row rows[] = {
        {"cut short", [&](const fs::path& at) { write_text(at, good_text.substr(0, good_text.size() - 10)); },
         true},
        {"a changed byte", [&](const fs::path& at) { write_text(at, changed_byte); }, true},
        {"another format", [&](const fs::path& at) { write_text(at, another_format); }, true},
        {"no validator", [&](const fs::path& at) { write_text(at, without_validators); }, true},
        {"empty", [&](const fs::path& at) { write_text(at, ""); }, true},
        {"a link to a good one",
         [&](const fs::path& at) {
             write_text(at.parent_path() / "elsewhere", good_text);
             fs::create_symlink("elsewhere", at);
         },
         true},
        {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, true},
        {"a folder", [&](const fs::path& at) { fs::create_directories(at / "inside"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        auto at = data / std::string(kept_manifest_file_name);
        row.place(at);
        std::string found;
        {
            FifoFreer freer(at);
            found = outcome(check({endpoint}, data.path()));
            EXPECT_FALSE(freer.finish()) << "the check blocked on the kept manifest";
        }
        EXPECT_EQ(found, "<update 0.2.0>");
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, 200);
        EXPECT_EQ(seen[0].if_none_match, "-");
        auto status = fs::symlink_status(at);
        EXPECT_EQ(fs::is_regular_file(status), row.replaced);
        if (row.replaced) {
            EXPECT_EQ(read_text(at), good_text);
        }
        if (fs::exists(data / "elsewhere")) {
            EXPECT_EQ(read_text(data / "elsewhere"), good_text) << "written through the link";
        }
    }
}

// The core keeps the manifest in the copy's data folder, under its identifier; the page's check and the
// background check of the installation at quit take one answer at a start, in either order, and a check
// with options of its own or a second one by the same driver asks the server itself.
TEST_F(ConditionalCheck, TheCoreKeepsTheManifestAndTheStartsTwoChecksShareOneAnswer) {
    server->put("latest.json", manifest("0.2.0"));
    TempDir dir;
    fs::create_directories(dir / "QuorBel");
    write_text(dir / "QuorBel" / "quorbel", "old program");
    write_text(dir / "QuorBel" / ".bundle-identifier", "app.quorbel.desktop\n");
    TempDir data;
    RecordingPlatform platform;
    platform.data_folder = data.path().string();
    auto make_core = [&] {
        CoreSetup setup;
        setup.settings.endpoints = {server->url("/latest.json")};
        setup.settings.pubkey = "a2V5";
        setup.context.current_version = *parse_version("0.1.10");
        setup.context.extra_ca_file = server->ca_file();
        setup.executable = (dir / "QuorBel" / "quorbel").string();
        setup.identifier = "app.quorbel.desktop";
        setup.app_name = "QuorBel";
        return std::make_unique<UpdaterCore>(std::move(setup), platform);
    };
    auto statuses = [&] {
        std::vector<int> out;
        for (const auto& request : server->requests())
            out.push_back(request.status);
        return out;
    };
    CheckOptions own;
    own.headers = {{"X-Token", "one"}};
    for (auto first : {StartCheck::Page, StartCheck::AtQuit}) {
        SCOPED_TRACE(first == StartCheck::Page ? "the page's check first" : "the background check first");
        auto other = first == StartCheck::Page ? StartCheck::AtQuit : StartCheck::Page;
        fs::remove_all(data / "app.quorbel.desktop");
        auto core = make_core();
        auto asked = core->find_update_at_start(first, {});
        ASSERT_TRUE(asked && *asked) << (asked ? "null" : asked.error().text());
        EXPECT_EQ(statuses(), std::vector<int>{200});
        EXPECT_TRUE(kept_in(data / "app.quorbel.desktop"));
        auto taken = core->find_update_at_start(other, {});
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, *asked) << "the same answer";
        EXPECT_TRUE(statuses().empty());
        // The next start: the kept manifest answers, one 304.
        core = make_core();
        ASSERT_TRUE(core->find_update_at_start(other, {}));
        ASSERT_TRUE(core->find_update_at_start(first, {}));
        EXPECT_EQ(statuses(), std::vector<int>{304});
        ASSERT_TRUE(core->find_update_at_start(first, {}));
        ASSERT_TRUE(core->find_update_at_start(other, own));
        EXPECT_EQ(statuses(), (std::vector<int>{304, 304}));
    }
    // Without a data folder nothing is kept, and every start costs a whole manifest.
    platform.data_folder.reset();
    fs::remove_all(data / "app.quorbel.desktop");
    for (int start = 0; start < 2; ++start)
        ASSERT_TRUE(make_core()->find_update_at_start(StartCheck::Page, {}));
    EXPECT_EQ(statuses(), (std::vector<int>{200, 200}));
    EXPECT_FALSE(fs::exists(data / "app.quorbel.desktop"));
}

// Compression is asked for the manifest only: an archive is compressed already, its signature covers the
// bytes as sent, and a server that compresses everything it may (as this one would) must not touch it.
TEST_F(ConditionalCheck, TheArchiveIsAskedForWithoutCompression) {
    std::string archive(256 * 1024, 'a');
    server->put("app.tar.gz", archive);
    const auto& key = test_signing_key();
    server->put(
        "latest.json",
        json{{"version", "0.2.0"},
             {"platforms",
              {{"linux-x86_64", {{"url", server->url("/app.tar.gz")}, {"signature", key.sign(archive)}}}}}}
            .dump());
    auto found = check({server->url("/latest.json")}, std::nullopt);
    ASSERT_TRUE(found && *found) << outcome(found);
    NoDownloadEvents events;
    auto downloaded = download_update(**found, {{key.pubkey()}, "QuorBel"}, {}, events);
    ASSERT_TRUE(downloaded) << downloaded.error();
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/latest.json");
    auto encodings = accepted_encodings();
    EXPECT_EQ(seen[0].accept_encoding, encodings.empty() ? "-" : encodings);
    EXPECT_EQ(seen[1].path, "/app.tar.gz");
    EXPECT_EQ(seen[1].accept_encoding, "-");
    EXPECT_GT(seen[1].bytes_sent, static_cast<long>(archive.size())) << "the archive came compressed";
}
