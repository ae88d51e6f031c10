// Building a new bundle from the installed one and a delta: the result byte for byte, and every fault that
// must stop it before anything is swapped.
#include "base/Fd.h"
#include "support/FifoFreer.h"
#include "updater/DeltaSupport.h"
#include "updater/UpdaterTestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>

using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

// Both versions are 200000 + 14 + 50000 = 250014 bytes long, since `version 0.1.10` and `version
// 0.2.0!` have 14 characters each. The row "the same size, other bytes" rests on this: version 2
// put in the place of version 1 must be noticed by its content, not by its size. Keep the two
// texts equally long.
const std::string program_v1 = std::string(200000, 'p') + "version 0.1.10" + std::string(50000, 'q');
const std::string program_v2 = std::string(200000, 'p') + "version 0.2.0!" + std::string(50000, 'q');
const std::string assets(300000, 'a');

// The installed 0.1.10 bundle.
fs::path installed(const fs::path& dir) {
    auto bundle = dir / "QuorBel";
    fs::create_directories(bundle / "lib");
    write_text(bundle / "quorbel", program_v1);
    fs::permissions(bundle / "quorbel", fs::perms(0755));
    write_text(bundle / "lib" / "assets.bin", assets);
    // The delta lists this file as removed; the first test checks that the new tree does not have
    // it.
    write_text(bundle / "old.txt", "gone in 0.2.0");
    return bundle;
}

// The order of the calls matters: the fault rows below change the list by index. Entry 0 is the
// patched `quorbel`, 1 the folder `lib`, 2 the kept `lib/assets.bin`, 3 the added `lib/new.txt`
// and 4 the link. A new entry belongs after these, or the indexes in the rows must change too.
DeltaBuilder good_delta() {
    DeltaBuilder delta;
    delta.patch("quorbel", program_v1, program_v2, 0755)
        .dir("lib")
        .keep("lib/assets.bin", assets)
        .add("lib/new.txt", "new in 0.2.0\n", 0600)
        .link("current", "quorbel")
        .remove("old.txt");
    return delta;
}

// The span is a view of the string, not a copy, so the string must outlive each use of it. A
// temporary passed within one call expression lives just long enough.
std::span<const uint8_t> span_of(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Every entry below `root` with its mode and its bytes or link target.
std::map<std::string, std::string> contents(const fs::path& root) {
    // A sorted map makes two trees comparable whatever order the file system lists them in. The
    // root itself is not among the entries, so its mode has to be compared separately.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status;
        // With lstat a link is recorded as a link; stat would describe its target and hide a link
        // that had been replaced by a file.
        lstat(entry.path().c_str(), &status);
        auto& line = entries[entry.path().lexically_relative(root).string()];
        // The whole st_mode goes in, the file type with the permissions, as a decimal number: a
        // regular file of mode 0755 is 0100755, so its line starts with `33261 `. A folder has
        // nothing after the space.
        line = std::to_string(status.st_mode) + " ";
        if (S_ISLNK(status.st_mode))
            line += fs::read_symlink(entry.path()).string();
        else if (S_ISREG(status.st_mode))
            line += read_text(entry.path());
    }
    return entries;
}

// The mask 07777 keeps the set-id and sticky bits beside the permissions, so an unexpected one
// fails a comparison. A missing entry gives -1, which no mode can equal.
int mode_of(const fs::path& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

} // namespace

TEST(Delta, BuildsTheNewBundleFromTheInstalledOne) {
    TempDir dir;
    auto bundle = installed(dir.path());
    // Taken before the first delta is applied and compared after it has been built from memory and
    // from the file, to prove that neither changed the installed bundle.
    auto before = contents(bundle);
    auto into = dir / "new";
    // The target folder exists and is empty before each apply in these tests; the delta fills it
    // and is also expected to set its mode, checked below as 0755.
    fs::create_directory(into);
    auto delta = good_delta();
    auto bytes = delta.bytes();
    // The patch carries the change, not the program.
    EXPECT_LT(delta.payload.size(), 2000u);

    auto applied = apply_delta(span_of(bytes), bundle, into);
    ASSERT_TRUE(applied) << applied.error();
    // From the delta in a file, frame by frame: the same tree.
    write_text(dir / "delta.file", bytes);
    auto from_file = dir / "from-file";
    fs::create_directory(from_file);
    {
        // The same descriptor serves the three calls of this block with no seek between them, so
        // none may count on the file offset the one before left behind. It closes at the end of
        // the block.
        quorbel::Fd fd(open((dir / "delta.file").c_str(), O_RDONLY | O_CLOEXEC));
        auto by_file = apply_delta_file(fd.get(), bytes.size(), bundle, from_file);
        ASSERT_TRUE(by_file) << by_file.error();
        auto list = read_delta_file(fd.get(), bytes.size());
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(list->to_version, read_delta(span_of(bytes))->list.to_version);
        // The file on disk stays whole; only the size passed in is halved, so it is that size
        // which must make the reader refuse.
        EXPECT_FALSE(read_delta_file(fd.get(), bytes.size() / 2)) << "a file cut short";
    }
    // One comparison covers the names, types, modes, bytes and link targets of both trees. The
    // next line adds the mode of the root, which contents() leaves out.
    EXPECT_EQ(contents(from_file), contents(into));
    EXPECT_EQ(mode_of(from_file), mode_of(into));
    EXPECT_EQ(read_text(into / "quorbel"), program_v2);
    EXPECT_EQ(read_text(into / "lib" / "assets.bin"), assets);
    EXPECT_EQ(read_text(into / "lib" / "new.txt"), "new in 0.2.0\n");
    EXPECT_EQ(fs::read_symlink(into / "current"), "quorbel");
    EXPECT_FALSE(fs::exists(into / "old.txt"));
    EXPECT_EQ(mode_of(into / "quorbel"), 0755);
    EXPECT_EQ(mode_of(into / "lib" / "new.txt"), 0600);
    EXPECT_EQ(mode_of(into), 0755);
    EXPECT_EQ(contents(bundle), before) << "the installed bundle is only read";

    // A patch as the zstd tool makes it for the release tool, with long-distance matching over a large
    // source.
    write_text(dir / "old.bin", program_v1);
    write_text(dir / "new.bin", program_v2);
    // The old program is given as the reference for the new one, and `--long=27` allows matches up
    // to 2^27 bytes (128 MiB) back. The test needs the zstd program on the path; without it the
    // shell's status is not 0 and the test stops here.
    ASSERT_EQ(shell("zstd -q -19 --long=27 --patch-from='" + (dir / "old.bin").string() + "' '" +
                    (dir / "new.bin").string() + "' -o '" + (dir / "patch").string() + "'"),
              0);
    DeltaBuilder by_tool;
    // This call makes the list entry, with the sizes and hashes of both versions, and a payload of
    // the builder's own. The tool's patch then takes the payload's place, and only the length has
    // to follow, because the entry still describes the same two files.
    by_tool.patch("quorbel", program_v1, program_v2, 0755);
    by_tool.payload = read_text(dir / "patch");
    by_tool.entries[0]["length"] = by_tool.payload.size();
    auto tool_into = dir / "tool-new";
    fs::create_directory(tool_into);
    auto patched = apply_delta(span_of(by_tool.bytes()), bundle, tool_into);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(read_text(tool_into / "quorbel"), program_v2);

    // A read-only folder of the new release is filled before it takes its mode.
    DeltaBuilder read_only;
    // The order of filling and sealing shows only for an ordinary user: root may write into a 0555
    // folder anyway, and then just the final mode is tested.
    read_only.dir("sealed", 0555).add("sealed/file", "x");
    auto sealed = dir / "sealed-new";
    fs::create_directory(sealed);
    auto made = apply_delta(span_of(read_only.bytes()), bundle, sealed);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(read_text(sealed / "sealed" / "file"), "x");
    EXPECT_EQ(mode_of(sealed / "sealed"), 0555);
}

// Each fault ends the delta with a clear error before anything is swapped; the caller then takes the full
// archive.
TEST(Delta, EveryFaultStopsItWithAClearError) {
    // One fault: `change_installed` alters the installed bundle, `delta` then makes the bytes, and
    // `error` is the complete text apply_delta must return, compared word for word.
    struct Row {
        std::string what;
        std::function<void(const fs::path& bundle)> change_installed;
        std::function<std::string()> delta;
        std::string error;
        std::string fifo = {}; // an installed file that the change makes a FIFO
    };
    // Changes the list of a good delta and packs it again with the untouched payload, so that a
    // row differs from a working delta in one point. `change` is captured by value because the
    // returned function runs later, when the row is tried, after this call's parameter is gone.
    auto with_list = [](std::function<void(nlohmann::ordered_json&)> change) {
        return [change] {
            auto delta = good_delta();
            auto list = delta.list();
            change(list);
            return delta.bytes(list.dump());
        };
    };
    auto good = [] { return good_delta().bytes(); };
    auto nothing = [](const fs::path&) {};
    const Row rows[] = {
        {"an installed file changed by the user",
         [](const fs::path& b) { write_text(b / "lib" / "assets.bin", assets + "!"); }, good,
         "the installed file `lib/assets.bin` is not the one the delta was made from"},
        {"the same size, other bytes", [](const fs::path& b) { write_text(b / "quorbel", program_v2); }, good,
         "the installed file `quorbel` is not the one the delta was made from"},
        {"a kept file with other bytes of its size",
         [](const fs::path& b) { write_text(b / "lib" / "assets.bin", std::string(assets.size(), 'b')); },
         good, "the installed file `lib/assets.bin` is not the one the delta was made from"},
        {"a source file missing", [](const fs::path& b) { fs::remove(b / "quorbel"); }, good,
         "the installed file `quorbel` cannot be read: No such file or directory (os error 2)"},
        {"a source file replaced by a link",
         [](const fs::path& b) {
             // The link leads to the right bytes, so the refusal can only come from the link
             // itself. Linux gives this error when a link is opened with O_NOFOLLOW.
             fs::rename(b / "lib" / "assets.bin", b / "elsewhere.bin");
             fs::create_symlink(b / "elsewhere.bin", b / "lib" / "assets.bin");
         },
         good,
         "the installed file `lib/assets.bin` cannot be read: Too many levels of symbolic links (os error "
         "40)"},
        {"a source folder replaced by a link",
         [](const fs::path& b) {
             // Here the file is genuine and its parent folder is the link. The error still names
             // the listed file, and shows that the folders on the way are checked as well as the
             // last name.
             fs::rename(b / "lib", b / "lib.real");
             fs::create_symlink(b / "lib.real", b / "lib");
         },
         good, "the installed file `lib/assets.bin` cannot be read: Not a directory (os error 20)"},
        // Another file's kind in the place of a source is a changed file; a FIFO must not hold the open.
        {"a patched source file replaced by a FIFO",
         [](const fs::path& b) {
             fs::remove(b / "quorbel");
             // mkfifo does not replace an existing file, hence the removal before it. A failed
             // assertion here leaves only this lambda, not the test, which then goes on with the
             // row.
             ASSERT_EQ(mkfifo((b / "quorbel").c_str(), 0755), 0);
         },
         good, "the installed file `quorbel` is not the one the delta was made from", "quorbel"},
        {"a kept source file replaced by a FIFO",
         [](const fs::path& b) {
             fs::remove(b / "lib" / "assets.bin");
             ASSERT_EQ(mkfifo((b / "lib" / "assets.bin").c_str(), 0644), 0);
         },
         good, "the installed file `lib/assets.bin` is not the one the delta was made from",
         "lib/assets.bin"},
        {"a source file replaced by a folder",
         [](const fs::path& b) {
             // A folder can be opened for reading without an error, so the refusal has to come
             // from looking at what was opened. It counts as a changed file, like the FIFOs above.
             fs::remove(b / "quorbel");
             fs::create_directory(b / "quorbel");
         },
         good, "the installed file `quorbel` is not the one the delta was made from"},
        {"a patch that expands past its signed size", nothing,
         with_list([](auto& list) { list["entries"][0]["size"] = program_v2.size() - 1; }),
         "the patch of `quorbel` expands past its signed size"},
        {"a result other than the list says", nothing,
         with_list([](auto& list) { list["entries"][0]["sha256"] = sha256_hex("other"); }),
         "the delta made `quorbel` other than the signed list says"},
        {"a patch cut short", nothing, with_list([](auto& list) {
             // The payload keeps all its bytes; only the listed length of the first frame shrinks
             // by 3, so the decoder runs out of input before the frame ends. `template` is needed
             // because the type of `list` is deduced.
             list["entries"][0]["length"] = list["entries"][0]["length"].template get<int>() - 3;
         }),
         "the patch of `quorbel` is cut short"},
        {"a patch that is not zstd", nothing, with_list([](auto& list) { list["entries"][0]["offset"] = 1; }),
         "the patch of `quorbel` cannot be decoded: Unknown frame descriptor"},
        {"a frame outside the payload", nothing,
         with_list([](auto& list) { list["entries"][0]["offset"] = 1u << 30; }),
         "the delta's list is not valid: a frame lies outside the payload"},
        {"a path escape", nothing,
         with_list([](auto& list) { list["entries"][3]["path"] = "../escape.txt"; }),
         "the delta's list is not valid: the path `../escape.txt` leaves the bundle"},
        {"an absolute path", nothing, with_list([](auto& list) { list["entries"][3]["path"] = "/tmp/x"; }),
         "the delta's list is not valid: the path `/tmp/x` leaves the bundle"},
        {"a path through a link of the new tree", nothing,
         with_list([](auto& list) { list["entries"][3]["path"] = "current/new.txt"; }),
         "the delta's list is not valid: `current/new.txt` is not inside a listed folder"},
        {"a path listed twice", nothing,
         with_list([](auto& list) { list["entries"][3]["path"] = "quorbel"; }),
         "the delta's list is not valid: `quorbel` is listed twice"},
        {"set-id bits", nothing, with_list([](auto& list) { list["entries"][0]["mode"] = 04755; }),
         "the delta's list is not valid: a mode is not permission bits"},
        {"a kept file that changes", nothing,
         with_list([](auto& list) { list["entries"][2]["sourceSha256"] = sha256_hex("x"); }),
         "the delta's list is not valid: a kept file changes"},
        {"a full archive instead of a delta", nothing,
         [] { return make_tar_gz({file_entry("QuorBel/a", "a")}); }, "the file is not a delta update"},
        {"a list longer than the file", nothing,
         [] {
             // The list's text stays intact. The changed byte belongs to the list's length, and
             // setting it to 1 makes that length larger than the whole file.
             auto bytes = good_delta().bytes();
             bytes[delta_magic.size() + 7] = 1;
             return bytes;
         },
         "the delta's list is not valid: it is longer than the file"},
        {"a list that is not JSON", nothing, [] { return good_delta().bytes("{"); },
         "the delta's list is not valid: it is not a JSON object"},
        {"a deep list", nothing, [] { return good_delta().bytes(std::string(100000, '[')); },
         "the delta's list is not valid: it nests too deep"},
    };
    for (const auto& row : rows) {
        // A fresh folder for each row, so that no change to an installed bundle reaches the next
        // one.
        TempDir dir;
        auto bundle = installed(dir.path());
        row.change_installed(bundle);
        auto into = dir / "new";
        fs::create_directory(into);
        auto bytes = row.delta();
        // Set up after the change has made the FIFO and before the delta opens it. Should the open
        // block, this lets it go on, and the row fails with a message instead of hanging the test.
        std::optional<FifoFreer> freer;
        if (!row.fifo.empty())
            freer.emplace(bundle / row.fifo);
        auto applied = apply_delta(span_of(bytes), bundle, into);
        EXPECT_FALSE(freer && freer->finish()) << row.what << ": the delta waited on the FIFO";
        // An assertion, not an expectation, because the next line reads the error, which a
        // successful result does not have.
        ASSERT_FALSE(applied) << row.what;
        EXPECT_EQ(applied.error(), row.error) << row.what;
        // `../escape.txt` seen from `new` would land here, beside the target folder.
        EXPECT_FALSE(fs::exists(dir / "escape.txt")) << row.what;
    }
}

// Files of some megabytes: a large source is read in slices side by side, a large result is decoded into the
// new file's own pages where the file system reserves them (the temp folder's) and into memory of its own and
// written where it cannot (a ramfs, which has no fallocate). Wherever the new tree lies, the result is the
// same and every check holds.
TEST(Delta, LargeFilesWhereverTheNewTreeLies) {
    // Bytes that differ from block to block, so that the patch must find its matches across the source.
    auto blocks = [](std::size_t size, uint32_t seed) {
        // The byte is bits 24 to 31 of the mixed block number, combined by XOR with the low byte
        // of the position. With seed 7, block 0 starts 0, 1, 2; position 4096 gives 0x9E3779B8, so
        // 0x9E, and position 4097 gives 0x9F.
        std::string bytes(size, '\0');
        for (std::size_t at = 0; at < size; ++at)
            bytes[at] = static_cast<char>((at / 4096 * 2654435761u + seed) >> 24 ^ (at & 0xff));
        return bytes;
    };
    // 20 MiB and 123 bytes is an odd number, so slices of any even size leave a shorter last one.
    const auto old_large = blocks((20 << 20) + 123, 7);
    auto new_large = old_large;
    // Overwrites 1000 bytes at 1, 6, 11 and 16 MiB; the next step, 21 MiB, lies past the end. The
    // length does not change, and long equal stretches remain between the changes.
    for (std::size_t at = 1 << 20; at < new_large.size(); at += 5 << 20)
        new_large.replace(at, 1000, std::string(1000, 'n'));
    const auto added = blocks((2 << 20) + 1, 9);
    auto large_delta = [&] {
        DeltaBuilder delta;
        delta.patch("quorbel", old_large, new_large, 0755).add("added.bin", added, 0640);
        return delta;
    };
    // Unlike its namesake in the test above, this one returns the finished bytes at once. The rows
    // hold them as strings, so both places get the very same delta without compressing it again.
    auto with_list = [&](std::function<void(nlohmann::ordered_json&)> change) {
        auto delta = large_delta();
        auto list = delta.list();
        change(list);
        return delta.bytes(list.dump());
    };
    struct Row {
        std::string what;
        std::function<void(const fs::path& bundle)> change_installed;
        std::string delta;
        std::string error; // empty: it builds the new tree
    };
    const Row rows[] = {
        {"a good delta", [](const fs::path&) {}, large_delta().bytes(), ""},
        {"the installed file with other bytes in its last slice",
         [&](const fs::path& b) {
             auto changed = old_large;
             // One flipped bit ten bytes before the end leaves the size and everything before it
             // alone, so it is missed unless the hash covers the source to its last slice.
             changed[changed.size() - 10] ^= 1;
             write_text(b / "quorbel", changed);
         },
         large_delta().bytes(), "the installed file `quorbel` is not the one the delta was made from"},
        {"a patch that expands past its signed size", [](const fs::path&) {},
         with_list([&](auto& list) { list["entries"][0]["size"] = new_large.size() - 1; }),
         "the patch of `quorbel` expands past its signed size"},
        {"an added file that expands past its signed size", [](const fs::path&) {},
         with_list([&](auto& list) { list["entries"][1]["size"] = added.size() - 1; }),
         "the patch of `added.bin` expands past its signed size"},
        {"a result other than the list says", [](const fs::path&) {},
         with_list([](auto& list) { list["entries"][0]["sha256"] = sha256_hex("other"); }),
         "the delta made `quorbel` other than the signed list says"},
    };
    TempDir dir;
    // Declared after `dir` and so destroyed before it, while the folder it is mounted in still
    // exists.
    MountedFileSystem ramfs(dir / "ramfs", "ramfs");
    std::vector<fs::path> places{dir / "here"};
    if (ramfs.mounted()) {
        // The fault is real: this file system cannot reserve a file's blocks.
        quorbel::Fd probe(::open((dir / "ramfs" / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(probe);
        ASSERT_NE(::fallocate(probe.get(), 0, 0, 1 << 20), 0);
        // The exact code matters: a full file system would also fail the call, but for another
        // reason than the one this place is meant to test.
        ASSERT_EQ(errno, EOPNOTSUPP);
        places.push_back(dir / "ramfs" / "here");
    }
    for (const auto& place : places) {
        for (const auto& row : rows) {
            auto what = row.what + " in " + place.string();
            fs::remove_all(dir / "installed");
            // Removes the folder inside the ramfs, not its root, which is a mount point and cannot
            // be removed. This also gives back the memory of the last row's files, since a ramfs
            // keeps them there until they are deleted.
            fs::remove_all(place);
            // The installed bundle stays in the temp folder for both places; only the new tree
            // moves, so a difference between them comes from where the result is written.
            auto bundle = dir / "installed" / "QuorBel";
            fs::create_directories(bundle);
            write_text(bundle / "quorbel", old_large);
            row.change_installed(bundle);
            auto into = place / "new";
            fs::create_directories(into);
            auto applied = apply_delta(span_of(row.delta), bundle, into);
            if (!row.error.empty()) {
                ASSERT_FALSE(applied) << what;
                EXPECT_EQ(applied.error(), row.error) << what;
                continue;
            }
            ASSERT_TRUE(applied) << what << ": " << applied.error();
            // Compared inside EXPECT_TRUE so that a failure does not print two strings of 20 MiB.
            EXPECT_TRUE(read_text(into / "quorbel") == new_large) << what;
            EXPECT_TRUE(read_text(into / "added.bin") == added) << what;
            EXPECT_EQ(fs::file_size(into / "quorbel"), new_large.size()) << what;
            EXPECT_EQ(mode_of(into / "quorbel"), 0755) << what;
            EXPECT_EQ(mode_of(into / "added.bin"), 0640) << what;
            EXPECT_TRUE(read_text(bundle / "quorbel") == old_large)
                << what << ": the installed file is only read";
        }
    }
    // The skip comes last because the rows in the temp folder have already run by now. An
    // expectation that failed there still fails the test; the skip only tells that the ramfs half
    // was left out.
    if (!ramfs.mounted())
        GTEST_SKIP() << "needs root to mount a ramfs for the file system that cannot reserve blocks";
}
