// Downloads written to a part in the cache folder and resumed, against a real nginx: the part a kill or a
// cancel leaves, the rest asked for with Range and If-Range, a server that ignores the range, a file changed
// between attempts, parts that were tampered with or replaced by a link or a FIFO, a full disk, the progress
// of a resumed download, the record's text and when a part goes.
#include "updater/NginxServer.h"
#include "updater/download/Download.h"
#include "updater/download/Part.h"
#include "updater/install/Extract.h"

#include <sys/resource.h>
#include <sys/stat.h>

using namespace quorbel;
using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

// At nginx's limit of 256 KiB a second this takes about two seconds, which leaves time to cut a
// download at 100 or 300 KiB.
constexpr std::size_t archive_size = 512 * 1024;

// Progress events as a listener adds them up; `on_progress` may end the process or cancel.
struct CountingEvents final : DownloadEvents {
    std::optional<uint64_t> announced;
    int starts = 0;
    // Kept one by one, because a resumed download has to report the part it already holds as its
    // first piece.
    std::vector<std::size_t> pieces;
    uint64_t received = 0;
    int finishes = 0;
    // Called after the chunk is added, so it gets the running total and not the size of the chunk.
    std::function<void(uint64_t received)> on_progress;
    void started(std::optional<uint64_t> length) override {
        ++starts;
        announced = length;
    }
    void progress(std::size_t chunk) override {
        pieces.push_back(chunk);
        received += chunk;
        if (on_progress)
            on_progress(received);
    }
    void finished() override { ++finishes; }
};

// The same size and seed give the same bytes on each run, and tests use different seeds so that
// one file's content cannot pass for another's. The top byte of the state is taken because the low
// bits of such a generator repeat after short periods.
std::string random_bytes(std::size_t size, uint8_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = 2166136261u ^ seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// One nginx serves the whole suite, while each test gets its own cache folder and clock. The
// server's request log is therefore shared, and requests() hands out what came in since it was
// last called.
class ResumedDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Slow enough that a download is cut half-way; a server that never answers a range.
        server = new NginxServer("    location /slow/ { limit_rate 256k; }\n"
                                 "    location /whole/ { limit_rate 256k; max_ranges 0; }\n");
    }
    static void TearDownTestSuite() { delete server; }
    // Runs before each test, and is also called by hand for each row of WhatTheNextAttemptMeets to
    // get an empty folder. It does not reset the clock.
    void SetUp() override {
        ASSERT_TRUE(server->started()) << server->error_log();
        cache = std::make_unique<TempDir>();
        folder = cache->path() / "app.quorbel.desktop";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // Discards the requests of earlier tests, so that the counts and indexes a test checks
        // cover its own requests.
        server->requests();
    }

    // `bytes` published at `path`, and the update that offers it signed with the tests' key.
    Update publish(const std::string& path, const std::string& bytes,
                   MinisignKey::Legacy legacy = MinisignKey::Legacy::No) {
        // The server takes the path relative to its document root, without the leading slash that
        // the URL needs.
        server->put(path.substr(1), bytes);
        Update update;
        update.offer = offer_signed_by({test_signing_key().sign(bytes, legacy)});
        update.offer.archive.url = server->url(path);
        update.route.extra_ca_file = server->ca_file();
        return update;
    }

    DownloadOptions options() const {
        DownloadOptions options;
        options.part_folder = folder;
        // Reads the fixture's clock at the time of the call, so moving `now` also affects options
        // made earlier. The options must not outlive the fixture.
        options.now = [this] { return now; };
        return options;
    }

    Trust trust() const { return {{test_signing_key().pubkey()}, "QuorBel"}; }

    // Downloads in a child process that is killed (SIGKILL) once `at` bytes have arrived: what a kill or a
    // cut connection leaves.
    void download_killed_at(const Update& update, uint64_t at) {
        // The child has its own copy of memory, so its events are lost to the parent; what remains
        // is the cache folder and the server's log. SIGKILL cannot be caught, so no destructor
        // tidies the part or its record first.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CountingEvents events;
            // `received` includes the bytes of a resumed part, so `at` is a position in the whole
            // archive: after a first cut near 100 KiB, a kill at 300 KiB comes after about 200 KiB
            // more.
            events.on_progress = [at](uint64_t received) {
                if (received >= at)
                    raise(SIGKILL);
            };
            (void)download_update(update, trust(), options(), events);
            // _exit skips the exit handlers and static destructors the child inherited from the
            // test program. A normal exit also fails the parent's check for SIGKILL.
            _exit(3); // the whole arrived before the kill
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    // A missing part counts as 0, the same as an empty one; the error_code overload keeps
    // file_size from throwing.
    uint64_t part_size() const {
        std::error_code error;
        auto size = fs::file_size(folder / std::string(part_file_name), error);
        return error ? 0 : size;
    }

    // The archive's bytes as the verified download holds them.
    static std::string contents(const VerifiedArchive& archive) {
        // file() is null when the archive was downloaded into memory; otherwise the bytes are read
        // through the verified descriptor, not by opening the path again.
        if (!archive.file())
            return std::string(reinterpret_cast<const char*>(archive.bytes().data()), archive.bytes().size());
        std::string bytes(archive.file()->size, '\0');
        // pread takes its own offset, so the descriptor's position is neither relied on nor moved
        // for later readers.
        EXPECT_EQ(pread(archive.file()->fd.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

    static inline NginxServer* server = nullptr;
    std::unique_ptr<TempDir> cache;
    fs::path folder;
    // A fixed start instead of the real time, so that the age of a part changes only when a test
    // moves the clock.
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::hours(500000));
};

TEST_F(ResumedDownload, AKillDuringTheDownloadAndDuringTheResumeLeavesPartsTheNextAttemptContinues) {
    auto bytes = random_bytes(archive_size, 1);
    auto update = publish("/slow/app.tar.gz", bytes);
    download_killed_at(update, 100 * 1024);
    auto first = part_size();
    // The listener kills the process from inside the progress call, so this holds only if bytes
    // reach the file before they are reported. The upper bound shows that the download really was
    // cut.
    EXPECT_GE(first, 100u * 1024);
    EXPECT_LT(first, archive_size);
    download_killed_at(update, 300 * 1024);
    auto second = part_size();
    EXPECT_GE(second, 300u * 1024);
    EXPECT_LT(second, archive_size);

    CountingEvents events;
    auto archive = download_update(update, trust(), options(), events);
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_NE(archive->file(), nullptr) << "verified from the part, not from memory";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print half a megabyte of binary data on
    // failure.
    EXPECT_TRUE(contents(*archive) == bytes) << "not the published bytes";

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 3u);
    // nginx logs "-" for a header that was not sent.
    EXPECT_EQ(seen[0].range, "-");
    EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(first) + "-");
    EXPECT_EQ(seen[2].range, "bytes=" + std::to_string(second) + "-");
    // The validator has to come from the record the killed process left, so the record must be on
    // disk before the download ends. The second resume sends the same one, since the file did not
    // change.
    EXPECT_NE(seen[1].if_range, "-");
    EXPECT_EQ(seen[2].if_range, seen[1].if_range);
    EXPECT_EQ(seen[1].status, 206);
    EXPECT_EQ(seen[2].status, 206);
    // Only the rest travels: with a part of 310,000 bytes, the last response carries 524,288 -
    // 310,000 = 214,288.
    EXPECT_EQ(seen[2].body_bytes_sent, static_cast<long>(archive_size - second));
}

TEST_F(ResumedDownload, AResumedDownloadsEventsCountTheWholeFromWhereThePartEnds) {
    auto bytes = random_bytes(archive_size, 2);
    auto update = publish("/slow/events.tar.gz", bytes);
    download_killed_at(update, 100 * 1024);
    auto kept = part_size();
    CountingEvents events;
    auto archive = download_update(update, trust(), options(), events);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(events.starts, 1);
    // The length of a 206 response covers only the rest, so the kept bytes have to be added before
    // the total is announced.
    EXPECT_EQ(events.announced, archive_size);
    ASSERT_FALSE(events.pieces.empty());
    // The kept bytes are reported as one piece before anything new; without it the sum would stop
    // short of the announced total.
    EXPECT_EQ(events.pieces.front(), kept);
    EXPECT_EQ(events.received, archive_size);
    EXPECT_EQ(events.finishes, 1);
}

TEST_F(ResumedDownload, ACancelKeepsThePartAndItsRecord) {
    auto bytes = random_bytes(archive_size, 3);
    auto update = publish("/slow/cancel.tar.gz", bytes);
    std::atomic<bool> cancel{false};
    auto cancelling = options();
    cancelling.cancel = &cancel;
    CountingEvents events;
    // The flag is raised during a progress call, so the download has to look at it between pieces,
    // not just before it starts.
    events.on_progress = [&](uint64_t received) {
        if (received >= 100 * 1024)
            cancel.store(true);
    };
    auto cut = download_update(update, trust(), cancelling, events);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is(ErrorKind::Cancelled)) << cut.error();
    auto kept = part_size();
    EXPECT_GE(kept, 100u * 1024);
    // The record must parse as a whole after a cancel, with the total and the validator taken from
    // the server's response; the next attempt needs the validator for If-Range.
    auto record = parse_part_record(read_text(folder / std::string(part_record_name)));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, "0.2.0");
    EXPECT_EQ(record->url, update.offer.archive.url);
    EXPECT_EQ(record->total, archive_size);
    EXPECT_TRUE(record->etag);

    CountingEvents again;
    // Uses fresh options, because the cancel flag in the earlier ones is still set.
    auto archive = download_update(update, trust(), options(), again);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_TRUE(contents(*archive) == bytes) << "not the published bytes";
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(kept) + "-");
}

// After a first attempt was killed half-way: what the next one meets, and what it asks for.
TEST_F(ResumedDownload, WhatTheNextAttemptMeets) {
    struct Row {
        std::string name;
        std::string path;
        // Runs between the two attempts; `outside` is a path beside the part folder that does not
        // exist until a row creates it.
        std::function<void(const fs::path& part, const fs::path& outside)> change;
        // The statuses of the next attempt's requests, and the Range the first of them sent.
        std::vector<int> statuses;
        // False where the part or its record is already unusable on disk, so that the next attempt
        // asks for the whole from the start.
        bool first_asks_range;
    };
    std::vector<Row> rows = {
        {"nothing changed", "/slow/r0.tar.gz", [](const fs::path&, const fs::path&) {}, {206}, true},
        {"a server that ignores the range sends it whole",
         "/whole/r1.tar.gz",
         [](const fs::path&, const fs::path&) {},
         {200},
         true},
        {"the file changed on the server (another validator)",
         "/slow/r2.tar.gz",
         [&](const fs::path&, const fs::path&) {
             auto file = server->docroot() / "slow/r2.tar.gz";
             // nginx builds both ETag and Last-Modified from the modification time, so a new time
             // changes the validator although the bytes stay the same. If-Range then no longer
             // matches and the server sends the whole with 200.
             struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         {200},
         true},
        {"the part's bytes were changed: the whole does not verify, so it starts again",
         "/slow/r3.tar.gz",
         [](const fs::path& part, const fs::path&) {
             std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
             // Overwrites one byte in place and keeps the length, so nothing looks wrong until the
             // signature is checked over the whole. That is why this row sees a 206 first and then
             // a 200.
             file.seekp(10);
             file.put('\x5a');
         },
         {206, 200},
         true},
        {"a part longer than the archive",
         "/slow/r4.tar.gz",
         [](const fs::path& part, const fs::path&) {
             // Adds 512 KiB to a part of at least 100 KiB, which puts it past the archive's 512
             // KiB; no range could continue it.
             std::ofstream(part, std::ios::app | std::ios::binary) << std::string(archive_size, 'x');
         },
         {200},
         false},
        {"the part replaced by a link",
         "/slow/r5.tar.gz",
         [](const fs::path& part, const fs::path& outside) {
             // The link leads to a good copy of the part, so its content gives no reason to refuse
             // it; the link itself must.
             fs::copy_file(part, outside);
             fs::remove(part);
             fs::create_symlink(outside, part);
         },
         {200},
         false},
        {"the part replaced by a FIFO",
         "/slow/r6.tar.gz",
         [](const fs::path& part, const fs::path&) {
             // A plain blocking open of a FIFO for reading or for writing waits for the other end,
             // so a download that opened it that way would hang here.
             fs::remove(part);
             ASSERT_EQ(mkfifo(part.c_str(), 0600), 0);
         },
         {200},
         false},
        {"a damaged record",
         "/slow/r7.tar.gz",
         [](const fs::path& part, const fs::path&) {
             // The first line and the version are right, but the platform, URL and start are
             // missing, so the record does not parse and the part cannot be continued.
             write_text(part.parent_path() / std::string(part_record_name),
                        "quorbel-part 1\nversion 0.2.0\n");
         },
         {200},
         false},
        {"a part begun a week ago",
         "/slow/r8.tar.gz",
         [&](const fs::path&, const fs::path&) { now += std::chrono::hours(24 * 7); },
         {200},
         false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        // Gives this row an empty folder. The clock keeps its value, so a row added after the one
        // that moves it starts a week later.
        SetUp();
        auto bytes = random_bytes(archive_size, static_cast<uint8_t>(10 + i));
        auto update = publish(row.path, bytes);
        download_killed_at(update, 100 * 1024);
        // Measured before the change, since the Range sent must match what the killed attempt
        // left.
        auto kept = part_size();
        // Drops the killed attempt's request, so seen[0] is the first request of the attempt under
        // test.
        server->requests();
        auto part = folder / std::string(part_file_name);
        auto outside = cache->path() / "outside";
        row.change(part, outside);
        // Stays empty except in the link row, and so also decides whether the check after the
        // download applies.
        std::string outside_before = fs::exists(outside) ? read_text(outside) : "";

        CountingEvents events;
        auto archive = download_update(update, trust(), options(), events);
        ASSERT_TRUE(archive) << archive.error();
        EXPECT_TRUE(contents(*archive) == bytes) << "not the published bytes";
        auto seen = server->requests();
        std::vector<int> statuses;
        for (const auto& request : seen)
            statuses.push_back(request.status);
        EXPECT_EQ(statuses, row.statuses);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].range, row.first_asks_range ? "bytes=" + std::to_string(kept) + "-" : "-");
        if (seen.size() > 1) {
            EXPECT_EQ(seen.back().range, "-") << "starting again asks for the whole";
        }
        struct stat st;
        // lstat does not follow a link, so a link left in place fails the regular file check even
        // if its target is a regular file.
        ASSERT_EQ(lstat(part.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), archive_size);
        if (!outside_before.empty()) {
            EXPECT_TRUE(read_text(outside) == outside_before) << "nothing is written through a link";
        }
        // In the row with the changed byte more than the whole is received, first the rest and
        // then all 512 KiB again, yet the events still add up to 512 KiB once.
        EXPECT_EQ(events.received, archive_size) << "the bar never passes the whole";
    }
}

TEST_F(ResumedDownload, AFullDiskFallsBackToTheDownloadInMemory) {
    auto bytes = random_bytes(archive_size, 30);
    auto update = publish("/slow/full.tar.gz", bytes);
    // The limit is set in a child because it applies to the whole process, and an unprivileged
    // process cannot raise a lowered hard limit again. nginx already runs as a process of its own
    // and is not affected.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writes past 64 KiB fail with EFBIG, as on a full disk they fail with ENOSPC.
        signal(SIGXFSZ, SIG_IGN);
        // Going past the limit also raises SIGXFSZ, which ends the process by default; because it
        // is ignored above, the write returns an error the download can handle.
        rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        CountingEvents events;
        auto archive = download_update(update, trust(), options(), events);
        bool in_memory = archive && !archive->file() && contents(*archive) == bytes;
        // A failed expectation in the child would not reach the parent's results, so the outcome
        // travels as the exit status. The event total also shows that bytes received before the
        // write failed are not counted twice.
        _exit(!archive ? 1 : !in_memory ? 2 : events.received != archive_size ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: failed, 2: not the bytes in memory, 4: events past the whole";
    EXPECT_FALSE(fs::exists(folder / std::string(part_file_name))) << "the part that could not be kept goes";
    auto seen = server->requests();
    // The first request ends when the part cannot grow, and the second fetches the whole into
    // memory instead of asking for the rest.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].range, "-");
    EXPECT_EQ(seen[1].status, 200);
}

// A legacy minisign signature covers the file's own bytes instead of a hash of them, so checking
// it needs the whole file at once. No part is left behind.
TEST_F(ResumedDownload, ALegacySignatureOfTheWholeFileIsDownloadedInMemory) {
    auto bytes = random_bytes(64 * 1024, 31);
    auto update = publish("/slow/legacy.tar.gz", bytes, MinisignKey::Legacy::Yes);
    CountingEvents events;
    auto archive = download_update(update, trust(), options(), events);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->file(), nullptr);
    EXPECT_TRUE(contents(*archive) == bytes) << "not the published bytes";
    EXPECT_FALSE(fs::exists(folder / std::string(part_file_name)));
}

TEST_F(ResumedDownload, AWholePartThatDoesNotVerifyIsRemovedAndTheDownloadFails) {
    auto bytes = random_bytes(64 * 1024, 32);
    auto update = publish("/slow/bad.tar.gz", bytes);
    // The signature is valid and made with the trusted key, but for other bytes, so the content
    // check is what has to fail.
    update.offer.archive.signature = test_signing_key().sign("other bytes");
    CountingEvents events;
    auto archive = download_update(update, trust(), options(), events);
    ASSERT_FALSE(archive);
    // Part and record both go; otherwise the next attempt would find a complete part that can
    // never verify.
    EXPECT_FALSE(fs::exists(folder / std::string(part_file_name)));
    EXPECT_FALSE(fs::exists(folder / std::string(part_record_name)));
}

TEST_F(ResumedDownload, AnArchiveInItsPartUnpacksAsFromMemory) {
    auto tar = make_tar_gz(released({file_entry("QuorBel/quorbel", random_bytes(300 * 1024, 33), 0755),
                                     file_entry("QuorBel/web/index.html", "<p>hi</p>")}));
    auto update = publish("/slow/real.tar.gz", tar);
    CountingEvents events;
    auto archive = download_update(update, trust(), options(), events);
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_NE(archive->file(), nullptr);
    // The same archive is unpacked once through the part's descriptor and once from memory, and
    // the results must match. Both drop the leading QuorBel folder, so its files land directly in
    // the target.
    TempDir from_file, from_memory;
    ASSERT_TRUE(extract_archive_file(archive->file()->fd.get(), from_file.path()));
    ASSERT_TRUE(extract_archive(bytes_of(tar), from_memory.path()));
    EXPECT_TRUE(read_text(from_file / "quorbel") == read_text(from_memory / "quorbel"));
    EXPECT_EQ(read_text(from_file / "web/index.html"), "<p>hi</p>");
}

TEST(PartRecord, ReadsBackWhatItWritesAndRefusesDamagedTexts) {
    PartRecord record{
        "0.2.0", "linux-x86_64", "https://example.com/a.tar.gz", "\"5f-1a\"", "Wed, 01 May 2024 10:00:00 GMT",
        4096,    1714557600};
    EXPECT_EQ(parse_part_record(part_record_text(record)), record);
    // Leaves out optional fields to show that an absent value reads back as absent, not as an
    // empty text or zero.
    record.etag.reset();
    record.total.reset();
    EXPECT_EQ(parse_part_record(part_record_text(record)), record);

    // Made after the total was reset, so the rows that append a total line test a bad value and
    // not a repeated one. The version is still in the text, so appending another makes a
    // duplicate.
    std::string good = part_record_text(record);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""},
             {"another format", "quorbel-part 2\n" + good.substr(good.find('\n') + 1)},
             {"without its last newline", good.substr(0, good.size() - 1)},
             {"a line without a value", good + "total\n"},
             {"an unknown line", good + "colour blue\n"},
             {"a version twice", good + "version 0.3.0\n"},
             {"a total that is not a number", good + "total 12x\n"},
             {"without a URL", "quorbel-part 1\nversion 0.2.0\nplatform p\nstarted 5\n"},
             {"without its start", "quorbel-part 1\nversion 0.2.0\nplatform p\nurl u\n"},
         }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_part_record(text));
    }
}

TEST(PartRemoval, APartStaysOnlyForTheOfferedReleaseAndAWeek) {
    using namespace std::chrono;
    auto begun = system_clock::time_point(hours(500000));
    struct Row {
        std::string name;
        std::optional<std::string> offered;
        std::string platform;
        system_clock::duration later;
        bool stays;
    };
    // The rows that remove the part vary the offer, the platform or the age. The limit is
    // exclusive: at exactly seven days the part goes. It also goes when the clock stands before
    // its start, as its age would be negative.
    for (const auto& row : std::vector<Row>{
             {"the same release a day later", "0.2.0", "linux-x86_64", hours(24), true},
             {"another release offered", "0.3.0", "linux-x86_64", hours(1), false},
             {"another platform", "0.2.0", "linux-aarch64", hours(1), false},
             {"nothing offered", std::nullopt, "", hours(1), false},
             {"a week old", "0.2.0", "linux-x86_64", hours(24 * 7), false},
             {"a clock that went back", "0.2.0", "linux-x86_64", -hours(1), false},
         }) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        PartRecord wanted{"0.2.0", "linux-x86_64", "https://example.com/a", {}, {}, {}, 0};
        auto part = open_part(folder.path(), wanted, begun);
        ASSERT_TRUE(part);
        part->record.etag = "\"e\"";
        ASSERT_TRUE(keep_part_record(*part));
        // Remembered because a resume has to keep the original start; if each attempt set a new
        // one, a part could be continued past its week.
        auto started = part->record.started;
        // Closes the part first, since an open one counts as in use and a second open_part on it
        // is refused.
        part.reset();
        remove_part_unless(folder.path(), row.offered, row.platform, begun + row.later);
        // The file and its record stay or go together; one without the other could not be resumed.
        EXPECT_EQ(fs::exists(folder / std::string(part_file_name)), row.stays);
        EXPECT_EQ(fs::exists(folder / std::string(part_record_name)), row.stays);
        // What open_part resumes obeys the same week.
        if (row.stays) {
            auto again = open_part(folder.path(), wanted, begun + row.later);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->record.started, started);
        }
    }
}

TEST(PartFile, OneDownloadAtATimeWritesTheSamePart) {
    TempDir folder;
    auto now = std::chrono::system_clock::now();
    PartRecord wanted{"0.2.0", "linux-x86_64", "https://example.com/a", {}, {}, {}, 0};
    auto first = open_part(folder.path(), wanted, now);
    ASSERT_TRUE(first);
    first->record.etag = "\"e\"";
    ASSERT_TRUE(keep_part_record(*first));
    // Written straight to the descriptor, past the download code, so the 3 bytes found later come
    // from the file and not from a counter in the record.
    ASSERT_EQ(write(first->fd.get(), "abc", 3), 3);
    // The refusal holds even within one process and lasts as long as `first` does; two writers
    // would mix their bytes in one file.
    EXPECT_FALSE(open_part(folder.path(), wanted, now)) << "a second writer of the same part";
    first.reset();
    auto next = open_part(folder.path(), wanted, now);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kept, 3u);
}

TEST(PartFolder, IsMadeForThisUserOnlyAndNeverThroughALink) {
    TempDir cache;
    // The cache folder itself does not exist yet, so this also checks that missing parents are
    // made.
    auto made = part_folder(cache / "fresh", "app.quorbel.desktop");
    ASSERT_TRUE(made);
    struct stat st;
    ASSERT_EQ(lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directories(cache / "elsewhere");
    fs::create_directories(cache / "linked");
    // The link bears the name the part folder would have and leads to a real directory, so simply
    // following it would succeed.
    fs::create_directory_symlink(cache / "elsewhere", cache / "linked/app.quorbel.desktop");
    EXPECT_FALSE(part_folder(cache / "linked", "app.quorbel.desktop"));
    // None of these names a single folder inside the cache: "" and "." mean the cache itself, ".."
    // its parent, and "a/b" a path of two levels.
    for (const auto* identifier : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(identifier);
        EXPECT_FALSE(part_folder(cache.path(), identifier));
    }
}

} // namespace
