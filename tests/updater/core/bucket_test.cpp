// The copy's rollout bucket on disk: kept with the version it was drawn for, drawn again after an update, and
// never a reason to follow a link or fail.
#include "support/FifoFreer.h"
#include "updater/UpdaterTestSupport.h"

#include "updater/check/Rollout.h"
#include "updater/core/Bucket.h"

#include <sys/stat.h>

using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

std::pair<std::string, std::string> kept_line(const fs::path& folder) {
    auto text = read_text(folder / bucket_file_name);
    auto space = text.find(' ');
    return {text.substr(0, space), text.substr(space + 1)};
}

} // namespace

TEST(RolloutBucket, KeptPerVersionAndDrawnAgainAfterAnUpdate) {
    TempDir dir;
    auto folder = dir / "data" / "app.quorbel.desktop";
    auto first = rollout_bucket(folder, "app.quorbel.desktop", "0.1.10");
    ASSERT_LT(first, rollout_buckets);
    EXPECT_EQ(kept_line(folder), std::pair(std::to_string(first), std::string("0.1.10\n")));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rollout_bucket(folder, "app.quorbel.desktop", "0.1.10"), first);

    auto after_update = rollout_bucket(folder, "app.quorbel.desktop", "0.2.0");
    EXPECT_EQ(kept_line(folder), std::pair(std::to_string(after_update), std::string("0.2.0\n")));
    EXPECT_EQ(rollout_bucket(folder, "app.quorbel.desktop", "0.2.0"), after_update);
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(RolloutBucket, AnUnreadableFileIsDrawnAgainAndALinkIsNotFollowed) {
    TempDir dir;
    const std::string damaged[] = {
        "", "abc 0.1.10\n", "10000 0.1.10\n", "-1 0.1.10\n", "5 0.1.10 more\n", "5\n", std::string(300, '7')};
    for (const auto& text : damaged) {
        write_text(dir.path() / bucket_file_name, text);
        auto bucket = rollout_bucket(dir.path(), "app.quorbel.desktop", "0.1.10");
        EXPECT_LT(bucket, rollout_buckets) << text;
        EXPECT_EQ(kept_line(dir.path()).first, std::to_string(bucket)) << text;
    }

    // A link where the file should be is replaced, and what it pointed at is left as it was.
    write_text(dir / "users-file", "42 0.1.10\n");
    fs::remove(dir.path() / bucket_file_name);
    fs::create_symlink(dir / "users-file", dir.path() / bucket_file_name);
    rollout_bucket(dir.path(), "app.quorbel.desktop", "0.1.10");
    EXPECT_EQ(read_text(dir / "users-file"), "42 0.1.10\n");
    EXPECT_FALSE(fs::is_symlink(dir.path() / bucket_file_name));
}

// A FIFO where the file is read or written beside it must not hold the start's check: the file is drawn
// again and kept as a regular file.
TEST(RolloutBucket, AFifoInPlaceOfTheFileHoldsNoStart) {
    const std::pair<const char*, std::string> rows[] = {
        {"the file", std::string(bucket_file_name)},
        {"the file written beside it", std::string(bucket_file_name) + "." + std::to_string(getpid())},
    };
    for (const auto& [what, name] : rows) {
        TempDir dir;
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0) << what;
        FifoFreer freer(dir / name);
        auto bucket = rollout_bucket(dir.path(), "app.quorbel.desktop", "0.1.10");
        EXPECT_FALSE(freer.finish()) << what << ": the start waited on the FIFO";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / bucket_file_name))) << what;
        EXPECT_EQ(kept_line(dir.path()), std::pair(std::to_string(bucket), std::string("0.1.10\n"))) << what;
        EXPECT_EQ(rollout_bucket(dir.path(), "app.quorbel.desktop", "0.1.10"), bucket) << what;
    }
}

TEST(RolloutBucket, WithoutAPlaceToKeepItNothingIsWritten) {
    TempDir dir;
    write_text(dir / "file", "not a folder");
    EXPECT_LT(rollout_bucket(dir / "file" / "app", "app.quorbel.desktop", "0.1.10"), rollout_buckets);
    EXPECT_LT(rollout_bucket(std::nullopt, "app.quorbel.desktop", "0.1.10"), rollout_buckets);
    EXPECT_EQ(read_text(dir / "file"), "not a folder");
}

// A copy that cannot keep its place decides the same way at every start, or it would be drawn into every
// rollout early: its bucket follows from the machine's id, the application's identifier and the version.
// Without a machine id it waits for the whole rollout.
TEST(RolloutBucket, ACopyThatCannotKeepItsPlaceDecidesAlikeAtEveryStart) {
    TempDir dir;
    const std::vector<fs::path> ids = {dir / "machine-id", dir / "dbus-machine-id"};
    write_text(ids[0], "0123456789abcdef0123456789abcdef\n");
    write_text(ids[1], "fedcba9876543210fedcba9876543210\n");
    fs::create_directories(dir / "read-only");
    write_text(dir / "a-file", "not a folder");
    give_to_test_user(dir.path());
    // Root may write anywhere: the starts run as the test user, for whom the folder is read-only.
    ASSERT_EQ(chmod((dir / "read-only").c_str(), 0555), 0);

    auto expected = [&](const std::string& identifier, std::span<const fs::path> from) {
        auto bucket = machine_rollout_bucket(identifier, "0.1.10", from);
        return bucket ? *bucket : rollout_buckets - 1;
    };
    auto ours = expected("app.quorbel.desktop", ids);
    EXPECT_NE(ours, expected("app.other.desktop", ids));
    EXPECT_NE(ours, machine_rollout_bucket("app.quorbel.desktop", "0.2.0", ids));
    EXPECT_NE(ours, rollout_buckets - 1);

    const std::pair<const char*, std::optional<fs::path>> places[] = {
        {"a read-only data folder", dir / "read-only" / "app.quorbel.desktop"},
        {"a data folder that is a file", dir / "a-file" / "app.quorbel.desktop"},
        {"no data folder", std::nullopt},
    };
    for (const auto& [what, place] : places) {
        for (const auto* identifier : {"app.quorbel.desktop", "app.other.desktop"}) {
            auto starts = as_test_user([&, place = place] {
                std::string buckets;
                for (int start = 0; start < 20; ++start)
                    buckets += std::to_string(rollout_bucket(place, identifier, "0.1.10", ids)) + " ";
                return buckets;
            });
            std::string alike;
            for (int start = 0; start < 20; ++start)
                alike += std::to_string(expected(identifier, ids)) + " ";
            EXPECT_EQ(starts.outcome, alike) << what << ", " << identifier;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "read-only"));
    EXPECT_EQ(read_text(dir / "a-file"), "not a folder");

    // The machine id is read from the first file that holds one, as any file that may be replaced is.
    write_text(dir / "uninitialized", "uninitialized\n");
    write_text(dir / "elsewhere", "0123456789abcdef0123456789abcdef\n");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::vector<fs::path> second_only = {ids[1]};
    const std::pair<const char*, std::vector<fs::path>> sources[] = {
        {"the first file missing", {dir / "missing", ids[1]}},
        {"the first file uninitialized", {dir / "uninitialized", ids[1]}},
        {"the first file a link", {dir / "link", ids[1]}},
        {"the first file a FIFO", {dir / "fifo", ids[1]}},
    };
    for (const auto& [what, from] : sources) {
        FifoFreer freer(dir / "fifo");
        EXPECT_EQ(expected("app.quorbel.desktop", from), expected("app.quorbel.desktop", second_only))
            << what;
        EXPECT_FALSE(freer.finish()) << what << ": the start waited on the FIFO";
    }
    EXPECT_NE(expected("app.quorbel.desktop", second_only), ours);
    const std::vector<fs::path> none = {dir / "missing", dir / "uninitialized"};
    EXPECT_EQ(machine_rollout_bucket("app.quorbel.desktop", "0.1.10", none), std::nullopt);
    EXPECT_EQ(rollout_bucket(std::nullopt, "app.quorbel.desktop", "0.1.10", none), rollout_buckets - 1);
}
