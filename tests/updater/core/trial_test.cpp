// The trial file on disk: the release on trial and its starts, the releases that failed theirs, and never a
// reason to block, follow a link or fail a start.
#include "support/FifoFreer.h"
#include "updater/UpdaterTestSupport.h"

#include "base/Fd.h"
#include "base/Text.h"
#include "updater/core/Trial.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

fs::path trial_path(const fs::path& folder) {
    return folder / trial_file_name;
}

} // namespace

// The format other releases read: a release that went back reads what the newer one wrote, and the other way.
TEST(TrialState, TheFileIsTheDocumentedText) {
    TempDir dir;
    TrialFile trial(dir.path());
    ASSERT_TRUE(trial.trial_failed("0.1.12", "no window within 60 seconds"));
    ASSERT_TRUE(trial.put_on_trial("0.2.0"));
    ASSERT_TRUE(trial.begin_trial_start("0.2.0").counted);
    ASSERT_TRUE(trial.trial_failed("0.3.0-rc.1+b7", "exit status 3"));
    const std::string text = "quorbel-trial 1\n"
                             "on-trial 0.2.0 1\n"
                             "failed 0.3.0-rc.1+b7 exit status 3\n"
                             "failed 0.1.12 no window within 60 seconds\n";
    EXPECT_EQ(read_text(trial_path(dir.path())), text);
    TrialRecord record{
        "0.2.0", 1, {{"0.3.0-rc.1+b7", "exit status 3"}, {"0.1.12", "no window within 60 seconds"}}};
    EXPECT_EQ(parse_trial_record(text), record);
    EXPECT_EQ(trial_record_text(record), text);
    EXPECT_EQ(trial.read(), record);
    // Kinds of line that a later release adds are skipped; the lines known here still count.
    EXPECT_EQ(parse_trial_record("quorbel-trial 1\nkept-bundle 0.1.10 abc\n" + text.substr(16)), record);
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What a start reads first thing: each start of the release on trial is one more that has not passed, until
// it passes; a start of another release counts nothing and writes nothing.
TEST(TrialState, StartsOfTheReleaseOnTrialAreCountedUntilItPasses) {
    TempDir dir;
    TrialFile trial(dir.path());
    EXPECT_EQ(trial.begin_trial_start("0.1.10").on_trial, false);
    EXPECT_FALSE(fs::exists(trial_path(dir.path()))) << "a start that is not on trial wrote";

    ASSERT_TRUE(trial.put_on_trial("0.2.0"));
    auto other = trial.begin_trial_start("0.1.10");
    EXPECT_FALSE(other.on_trial);
    for (unsigned earlier = 0; earlier < 3; ++earlier) {
        auto start = trial.begin_trial_start("0.2.0");
        EXPECT_TRUE(start.on_trial);
        EXPECT_EQ(start.earlier_unfinished, earlier);
        EXPECT_TRUE(start.counted);
        // Another process reads what this one counted: it is on disk at once.
        EXPECT_EQ(TrialFile(dir.path()).read().unfinished_starts, earlier + 1);
    }
    ASSERT_TRUE(trial.trial_passed("0.2.0"));
    EXPECT_EQ(trial.read(), TrialRecord{});
    EXPECT_FALSE(trial.begin_trial_start("0.2.0").on_trial);

    // An installation puts the next release on trial afresh.
    ASSERT_TRUE(trial.put_on_trial("0.3.0"));
    EXPECT_EQ(trial.begin_trial_start("0.3.0").earlier_unfinished, 0u);
}

TEST(TrialState, FailedReleasesAreKeptNewestFirstAndForgottenOnceTheyPass) {
    TempDir dir;
    TrialFile trial(dir.path());
    ASSERT_TRUE(trial.put_on_trial("0.2.0"));
    ASSERT_TRUE(trial.trial_failed("0.2.0", "signal SIGSEGV"));
    // Failing ends the trial: its starts are no longer counted.
    EXPECT_EQ(trial.read().on_trial, "");
    EXPECT_FALSE(trial.begin_trial_start("0.2.0").on_trial);
    EXPECT_EQ(trial.failure_of("0.2.0"), (FailedRelease{"0.2.0", "signal SIGSEGV"}));
    EXPECT_EQ(trial.failure_of("0.2.1"), std::nullopt);

    for (const auto* version : {"0.2.1", "0.2.2", "0.2.3", "0.2.4"})
        ASSERT_TRUE(trial.trial_failed(version, "exit status 1"));
    auto failed = trial.read().failed;
    ASSERT_EQ(failed.size(), failed_releases_limit);
    EXPECT_EQ(failed.front().version, "0.2.4");
    EXPECT_EQ(failed.back().version, "0.2.1");
    EXPECT_EQ(trial.failure_of("0.2.0"), std::nullopt) << "the oldest is dropped";

    // Failing again makes it the newest, once, with the new reason.
    ASSERT_TRUE(trial.trial_failed("0.2.1", "exit status 2"));
    failed = trial.read().failed;
    ASSERT_EQ(failed.size(), failed_releases_limit);
    EXPECT_EQ(failed.front(), (FailedRelease{"0.2.1", "exit status 2"}));

    // Tried again and passed: no longer remembered as failed.
    ASSERT_TRUE(trial.put_on_trial("0.2.3"));
    ASSERT_TRUE(trial.trial_passed("0.2.3"));
    EXPECT_EQ(trial.failure_of("0.2.3"), std::nullopt);
    EXPECT_EQ(trial.read().failed.size(), failed_releases_limit - 1);

    // A reason is one line within its limit, whatever it held; a version that is none is not written.
    ASSERT_TRUE(trial.trial_failed("0.5.0", "  exit\nstatus\t3\r\x7f "));
    EXPECT_EQ(trial.failure_of("0.5.0")->reason, "exit status 3");
    ASSERT_TRUE(trial.trial_failed("0.5.1", std::string(150, 'x') + std::string(100, '\xc3')));
    auto reason = trial.failure_of("0.5.1")->reason;
    EXPECT_LE(reason.size(), failure_reason_limit);
    EXPECT_TRUE(reason.starts_with(std::string(150, 'x'))) << reason;
    EXPECT_EQ(reason, quorbel::utf8_lossy(reason)) << "cut inside a character";
    auto before = read_text(trial_path(dir.path()));
    for (const auto* version : {"", "1.2", "0.2.0 x", "0.2.0\nfailed 9.9.9"}) {
        EXPECT_FALSE(trial.trial_failed(version, "exit status 3")) << version;
        EXPECT_FALSE(trial.put_on_trial(version)) << version;
    }
    EXPECT_EQ(read_text(trial_path(dir.path())), before);
    EXPECT_TRUE(parse_trial_record(before)) << before;
}

// The processes of one copy take turns: a second copy started during a trial, or the watcher of the release
// before, never writes over what another wrote since its read, so no start goes uncounted and no failure is
// lost. A holder that keeps its turn without writing holds nobody up for good.
TEST(TrialState, TheProcessesOfACopyTakeTurnsAndAHolderThatKeepsItHoldsNothing) {
    TempDir dir;
    ASSERT_TRUE(TrialFile(dir.path()).put_on_trial("0.2.0"));
    constexpr int processes = 4, starts = 50;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            TrialFile trial(dir.path());
            bool counted = true;
            for (int start = 0; start < starts; ++start)
                counted = trial.begin_trial_start("0.2.0").counted && counted;
            _exit(counted ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (auto pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(TrialFile(dir.path()).read().unfinished_starts, unsigned(processes * starts));

    // Held by one that does not let go (this process, on an open of its own): the change goes on without it.
    quorbel::Fd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    TrialFile trial(dir.path());
    EXPECT_TRUE(trial.trial_failed("0.2.0", "exit status 3"));
    EXPECT_EQ(trial.read(), (TrialRecord{"", 0, {{"0.2.0", "exit status 3"}}}));
}

// A damaged file, a FIFO or a link in its place is no record: nothing blocks, no link is followed, and the
// next write puts a regular file there.
TEST(TrialState, ADamagedFifoOrLinkedFileIsNoRecordAndHoldsNothing) {
    const std::string damaged[] = {
        "",
        "on-trial 0.2.0 1\n",
        "quorbel-trial 2\non-trial 0.2.0 1\n",
        "quorbel-trial 1\non-trial 0.2.0 1",
        "quorbel-trial 1\non-trial 0.2.0\n",
        "quorbel-trial 1\non-trial 0.2.0 -1\n",
        "quorbel-trial 1\non-trial 0.2.0 99999999999\n",
        "quorbel-trial 1\non-trial 0.2.0 1\non-trial 0.3.0 1\n",
        "quorbel-trial 1\non-trial 01.2.0 1\n",
        "quorbel-trial 1\nfailed 0.2\n",
        "quorbel-trial 1\nfailed 0.2.0 exit\tstatus 3\n",
        "quorbel-trial 1\nfailed 0.2.0  exit status 3\n",
        "quorbel-trial 1\r\nfailed 0.2.0 exit status 3\r\n",
        "quorbel-trial 1\nfailed 0.2.0 " + std::string(5000, 'x') + "\n",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text.substr(0, 60));
        TempDir dir;
        write_text(trial_path(dir.path()), text);
        EXPECT_EQ(parse_trial_record(text), std::nullopt);
        TrialFile trial(dir.path());
        EXPECT_EQ(trial.read(), TrialRecord{});
        EXPECT_EQ(trial.failure_of("0.2.0"), std::nullopt);
        EXPECT_FALSE(trial.begin_trial_start("0.2.0").on_trial);
        // Written afresh, whole.
        ASSERT_TRUE(trial.trial_failed("0.2.0", "exit status 3"));
        EXPECT_EQ(read_text(trial_path(dir.path())), "quorbel-trial 1\nfailed 0.2.0 exit status 3\n");
    }

    const std::string good = "quorbel-trial 1\non-trial 0.2.0 1\nfailed 0.2.0 exit status 3\n";
    const std::pair<const char*, std::function<std::string(const fs::path&)>> rows[] = {
        {"a FIFO as the file",
         [](const fs::path& folder) {
             EXPECT_EQ(mkfifo(trial_path(folder).c_str(), 0600), 0);
             return trial_path(folder).string();
         }},
        {"a FIFO at the name it is written under first",
         [](const fs::path& folder) {
             auto beside = folder / (std::string(trial_file_name) + "." + std::to_string(getpid()));
             EXPECT_EQ(mkfifo(beside.c_str(), 0600), 0);
             return beside.string();
         }},
    };
    for (const auto& [what, make] : rows) {
        SCOPED_TRACE(what);
        TempDir dir;
        auto fifo = make(dir.path());
        FifoFreer freer(fifo);
        TrialFile trial(dir.path());
        EXPECT_FALSE(trial.begin_trial_start("0.2.0").on_trial);
        EXPECT_EQ(trial.failure_of("0.2.0"), std::nullopt);
        EXPECT_TRUE(trial.put_on_trial("0.2.0"));
        EXPECT_TRUE(trial.begin_trial_start("0.2.0").counted);
        EXPECT_FALSE(freer.finish()) << "waited on the FIFO";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(trial_path(dir.path()))));
        EXPECT_EQ(trial.read().unfinished_starts, 1u);
    }

    // A link is not followed: what it points at is no record, and is left as it was when the file is written.
    TempDir dir;
    auto folder = dir / "data";
    fs::create_directories(folder);
    write_text(dir / "users-file", good);
    fs::create_symlink(dir / "users-file", trial_path(folder));
    TrialFile trial(folder);
    EXPECT_EQ(trial.read(), TrialRecord{});
    EXPECT_FALSE(trial.begin_trial_start("0.2.0").on_trial);
    ASSERT_TRUE(trial.trial_failed("0.3.0", "exit status 3"));
    EXPECT_EQ(read_text(dir / "users-file"), good);
    EXPECT_FALSE(fs::is_symlink(trial_path(folder)));
    EXPECT_EQ(trial.read().failed, (std::vector<FailedRelease>{{"0.3.0", "exit status 3"}}));
}

// Nothing can be remembered: no write succeeds, every start goes on, and standard error says so once. A
// record that a read-only folder still holds is read, and its start is not counted.
TEST(TrialState, AFolderThatCannotBeWrittenRemembersNothingAndSaysSoOnce) {
    TempDir dir;
    const std::string held = "quorbel-trial 1\non-trial 0.2.0 1\n";
    fs::create_directories(dir / "read-only");
    write_text(trial_path(dir / "read-only"), held);
    write_text(dir / "a-file", "not a folder");
    give_to_test_user(dir.path());
    // Root may write anywhere: the calls run as the test user, for whom the folder is read-only.
    ASSERT_EQ(chmod((dir / "read-only").c_str(), 0555), 0);
    struct Row {
        const char* what;
        std::optional<fs::path> place;
        std::string outcome;
    };
    const Row rows[] = {
        {"a read-only data folder", dir / "read-only", "lost, on trial after 1, uncounted, lost, unknown"},
        {"a data folder below a file", dir / "a-file" / "app.quorbel.desktop",
         "lost, not on trial, uncounted, lost, unknown"},
        {"no data folder", std::nullopt, "lost, not on trial, uncounted, lost, unknown"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto run = as_test_user([place = row.place] {
            TrialFile trial(place);
            std::string kept = trial.put_on_trial("0.3.0") ? "kept, " : "lost, ";
            auto start = trial.begin_trial_start("0.2.0");
            kept += start.on_trial ? "on trial after " + std::to_string(start.earlier_unfinished) + ", "
                                   : std::string("not on trial, ");
            kept += start.counted ? "counted, " : "uncounted, ";
            kept += trial.trial_failed("0.2.0", "exit status 3") ? "kept, " : "lost, ";
            kept += trial.failure_of("0.2.0") ? "failed" : "unknown";
            return kept;
        });
        EXPECT_EQ(run.outcome, row.outcome);
        EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), '\n'), 1) << run.messages;
        EXPECT_TRUE(run.messages.starts_with("quorbel: update trial: ")) << run.messages;
        EXPECT_NE(run.messages.find("remembers no trial"), std::string::npos) << run.messages;
    }
    EXPECT_EQ(read_text(trial_path(dir / "read-only")), held);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "read-only"), fs::directory_iterator()), 1);
    EXPECT_EQ(read_text(dir / "a-file"), "not a folder");
}

// A full disk keeps the record that was there: the new one is not written in part, nothing is left beside it,
// and standard error says so once.
TEST(TrialState, AFullDiskKeepsTheRecordThatWasThere) {
    TempDir dir;
    MountedFileSystem small(dir / "mnt", "tmpfs", "size=64k");
    if (!small.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    auto folder = dir / "mnt";
    TrialFile trial(folder);
    ASSERT_TRUE(trial.put_on_trial("0.2.0"));
    auto before = read_text(trial_path(folder));
    {
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(trial.trial_failed("0.2.0", "exit status 3"));
    EXPECT_FALSE(trial.begin_trial_start("0.2.0").counted);
    auto stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(trial_path(folder)), before);
    EXPECT_EQ(std::count(stderr_text.begin(), stderr_text.end(), '\n'), 1) << stderr_text;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"filler", std::string(trial_file_name)}));
}
