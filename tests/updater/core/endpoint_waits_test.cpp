// The endpoint-waits file on disk: kept across starts for the configured endpoints only, and never a reason
// to block, follow a link or hold a check back when it is damaged.
#include "support/FifoFreer.h"
#include "updater/UpdaterTestSupport.h"

#include "updater/core/EndpointWaits.h"

#include <algorithm>
#include <sys/stat.h>

using namespace quorbel::testing;
using namespace quorbel::updater;
using namespace std::chrono;

namespace {

const WallTime noon = sys_days{2026y / July / 1} + 12h;
const std::string busy = "https://busy.example/latest.json";
const std::string other = "https://other.example/latest.json";

fs::path waits_path(const fs::path& folder) {
    return folder / endpoint_waits_file_name;
}

std::string left_of(EndpointWaitsFile& file, const std::string& endpoint, WallTime now) {
    auto deferral = file.deferral(endpoint, now);
    return deferral
               ? std::to_string(deferral->left.count()) + " s" + (deferral->by_server ? " by the server" : "")
               : "ask";
}

} // namespace

// What one start heard, the next start's object reads; an endpoint the settings no longer name is dropped at
// the next write, and an answer as it should be removes its endpoint's line.
TEST(EndpointWaitsFile, KeptAcrossStartsForTheConfiguredEndpoints) {
    TempDir dir;
    {
        EndpointWaitsFile first(dir.path(), {busy, other}, [] { return 0.0; });
        first.heard(busy, {ServerWord::Kind::Later, 7200s}, noon);
        first.heard(other, {ServerWord::Kind::Failed}, noon);
    }
    EXPECT_EQ(read_text(waits_path(dir.path())),
              "quorbel-endpoint-waits 1\n"
              "wait 1 back-off 1782907200 1782907200 1782907500 https://other.example/latest.json\n"
              "wait 1 server 1782907200 1782907200 1782914400 https://busy.example/latest.json\n");
    EndpointWaitsFile next(dir.path(), {busy, other});
    EXPECT_EQ(left_of(next, busy, noon + 1h), "3600 s by the server");
    EXPECT_EQ(left_of(next, other, noon + 1min), "240 s");
    EXPECT_EQ(left_of(next, other, noon + 5min), "ask");
    next.heard(other, {ServerWord::Kind::Answered}, noon + 5min);
    EXPECT_EQ(read_text(waits_path(dir.path())),
              "quorbel-endpoint-waits 1\n"
              "wait 1 server 1782907200 1782907200 1782914400 https://busy.example/latest.json\n");
    // No answer at all (no connection) changes nothing, and neither does a good answer with nothing to
    // forget.
    next.heard(busy, {ServerWord::Kind::Nothing}, noon + 3h);
    next.heard(other, {ServerWord::Kind::Answered}, noon + 3h);
    EXPECT_EQ(left_of(next, busy, noon + 1h), "3600 s by the server");

    EndpointWaitsFile changed_settings(dir.path(), {other});
    EXPECT_EQ(left_of(changed_settings, busy, noon + 1h), "3600 s by the server"); // still read
    changed_settings.heard(other, {ServerWord::Kind::Later, 60s}, noon + 1h);
    EXPECT_EQ(read_text(waits_path(dir.path())),
              "quorbel-endpoint-waits 1\n"
              "wait 1 server 1782910800 1782910800 1782910860 https://other.example/latest.json\n");
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A clock that went back moves the record with it on disk, so that every later check counts from there.
TEST(EndpointWaitsFile, AClockThatWentBackMovesTheRecord) {
    TempDir dir;
    EndpointWaitsFile file(dir.path(), {busy});
    file.heard(busy, {ServerWord::Kind::Later, 7200s}, noon);
    auto back = noon - 24h * 365;
    EXPECT_EQ(left_of(file, busy, back), "7200 s by the server");
    EXPECT_EQ(read_text(waits_path(dir.path())),
              "quorbel-endpoint-waits 1\n"
              "wait 1 server 1751371200 1751371200 1751378400 https://busy.example/latest.json\n");
    EXPECT_EQ(left_of(file, busy, back + 1h), "3600 s by the server");
    EXPECT_EQ(left_of(file, busy, back + 2h), "ask");
}

// Whatever stands at the file's name when it is not a record of ours holds no check back, is never waited on
// or followed, and is replaced by the next answer's record (what a link pointed at stays as it was).
TEST(EndpointWaitsFile, ADamagedOrReplacedFileHoldsNothingBack) {
    const std::string good =
        "quorbel-endpoint-waits 1\n"
        "wait 1 server 1782907200 1782907200 1782914400 https://busy.example/latest.json\n";
    const std::pair<const char*, std::function<void(const fs::path& folder, const fs::path& dir)>> rows[] = {
        {"damaged",
         [&](const fs::path& folder, const fs::path&) { write_text(waits_path(folder), "wait 1\n"); }},
        {"cut off",
         [&](const fs::path& folder, const fs::path&) {
             write_text(waits_path(folder), good.substr(0, good.size() - 5));
         }},
        {"too large",
         [&](const fs::path& folder, const fs::path&) {
             write_text(waits_path(folder), good + std::string(70 * 1024, '\n'));
         }},
        {"a link to a good record",
         [&](const fs::path& folder, const fs::path& dir) {
             write_text(dir / "users-file", good);
             fs::create_symlink(dir / "users-file", waits_path(folder));
         }},
        {"a folder",
         [&](const fs::path& folder, const fs::path&) { fs::create_directory(waits_path(folder)); }},
        {"a FIFO", [&](const fs::path& folder,
                       const fs::path&) { EXPECT_EQ(mkfifo(waits_path(folder).c_str(), 0600), 0); }},
        {"a FIFO at the name it is written under first",
         [&](const fs::path& folder, const fs::path&) {
             write_text(waits_path(folder), good);
             auto beside = folder / (std::string(endpoint_waits_file_name) + "." + std::to_string(getpid()));
             EXPECT_EQ(mkfifo(beside.c_str(), 0600), 0);
         }},
    };
    for (const auto& [what, make] : rows) {
        SCOPED_TRACE(what);
        TempDir dir;
        auto folder = dir / "data";
        fs::create_directories(folder);
        make(folder, dir.path());
        bool fifo_beside = std::string_view(what).ends_with("written under first");
        std::optional<FifoFreer> freer;
        if (std::string_view(what).starts_with("a FIFO"))
            freer.emplace(fifo_beside ? folder / (std::string(endpoint_waits_file_name) + "." +
                                                  std::to_string(getpid()))
                                      : waits_path(folder));
        EndpointWaitsFile file(folder, {busy});
        EXPECT_EQ(left_of(file, busy, noon + 1h), fifo_beside ? "3600 s by the server" : "ask");
        file.heard(busy, {ServerWord::Kind::Later, 60s}, noon + 1h);
        if (freer) {
            EXPECT_FALSE(freer->finish()) << "waited on the FIFO";
        }
        if (std::string_view(what) == "a folder") {
            // Nothing takes the place of a folder; the check goes on without a record.
            EXPECT_TRUE(fs::is_directory(waits_path(folder)));
            EXPECT_EQ(left_of(file, busy, noon + 1h), "ask");
            continue;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(waits_path(folder))));
        EXPECT_EQ(left_of(file, busy, noon + 1h), "60 s by the server");
        if (fs::exists(dir / "users-file")) {
            EXPECT_EQ(read_text(dir / "users-file"), good);
        }
    }
}

// Nothing can be remembered: every check goes on asking, and standard error says so once.
TEST(EndpointWaitsFile, AFolderThatCannotBeWrittenRemembersNothingAndSaysSoOnce) {
    TempDir dir;
    fs::create_directories(dir / "read-only");
    write_text(dir / "a-file", "not a folder");
    give_to_test_user(dir.path());
    ASSERT_EQ(chmod((dir / "read-only").c_str(), 0555), 0);
    const std::pair<const char*, std::optional<fs::path>> rows[] = {
        {"a read-only data folder", dir / "read-only"},
        {"a data folder below a file", dir / "a-file" / "app.quorbel.desktop"},
    };
    for (const auto& [what, place] : rows) {
        SCOPED_TRACE(what);
        auto run = as_test_user([place = place] {
            EndpointWaitsFile file(place, {busy});
            file.heard(busy, {ServerWord::Kind::Later, 7200s}, noon);
            file.heard(busy, {ServerWord::Kind::Later, 7200s}, noon);
            return left_of(file, busy, noon);
        });
        EXPECT_EQ(run.outcome, "ask");
        EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), '\n'), 1) << run.messages;
        EXPECT_TRUE(run.messages.starts_with("quorbel: update check: ")) << run.messages;
        EXPECT_NE(run.messages.find("does not remember when the update server asked it to wait"),
                  std::string::npos)
            << run.messages;
    }
    // Without a data folder nothing is remembered either, and nothing is said (the trial says it already).
    ::testing::internal::CaptureStderr();
    EndpointWaitsFile none(std::nullopt, {busy});
    none.heard(busy, {ServerWord::Kind::Later, 7200s}, noon);
    EXPECT_EQ(left_of(none, busy, noon), "ask");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
