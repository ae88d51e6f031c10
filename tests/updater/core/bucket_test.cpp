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
    auto first = rollout_bucket(folder, "0.1.10");
    ASSERT_LT(first, rollout_buckets);
    EXPECT_EQ(kept_line(folder), std::pair(std::to_string(first), std::string("0.1.10\n")));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rollout_bucket(folder, "0.1.10"), first);

    auto after_update = rollout_bucket(folder, "0.2.0");
    EXPECT_EQ(kept_line(folder), std::pair(std::to_string(after_update), std::string("0.2.0\n")));
    EXPECT_EQ(rollout_bucket(folder, "0.2.0"), after_update);
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(RolloutBucket, AnUnreadableFileIsDrawnAgainAndALinkIsNotFollowed) {
    TempDir dir;
    const std::string damaged[] = {
        "", "abc 0.1.10\n", "10000 0.1.10\n", "-1 0.1.10\n", "5 0.1.10 more\n", "5\n", std::string(300, '7')};
    for (const auto& text : damaged) {
        write_text(dir.path() / bucket_file_name, text);
        auto bucket = rollout_bucket(dir.path(), "0.1.10");
        EXPECT_LT(bucket, rollout_buckets) << text;
        EXPECT_EQ(kept_line(dir.path()).first, std::to_string(bucket)) << text;
    }

    // A link where the file should be is replaced, and what it pointed at is left as it was.
    write_text(dir / "users-file", "42 0.1.10\n");
    fs::remove(dir.path() / bucket_file_name);
    fs::create_symlink(dir / "users-file", dir.path() / bucket_file_name);
    rollout_bucket(dir.path(), "0.1.10");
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
        auto bucket = rollout_bucket(dir.path(), "0.1.10");
        EXPECT_FALSE(freer.finish()) << what << ": the start waited on the FIFO";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / bucket_file_name))) << what;
        EXPECT_EQ(kept_line(dir.path()), std::pair(std::to_string(bucket), std::string("0.1.10\n"))) << what;
        EXPECT_EQ(rollout_bucket(dir.path(), "0.1.10"), bucket) << what;
    }
}

TEST(RolloutBucket, WithoutAPlaceToKeepItTheDrawServesTheRun) {
    TempDir dir;
    write_text(dir / "file", "not a folder");
    EXPECT_LT(rollout_bucket(dir / "file" / "app", "0.1.10"), rollout_buckets);
    EXPECT_LT(rollout_bucket(std::nullopt, "0.1.10"), rollout_buckets);
    EXPECT_EQ(read_text(dir / "file"), "not a folder");
}
