// The previous bundle kept beside the new one after an update, its record, the start's clean-up around it,
// and the exchange back to it, in temporary folders on the real file system.
#include "updater/UpdaterTestSupport.h"
#include "updater/install/Install.h"
#include "updater/install/Kept.h"

#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorbel::testing;
using namespace quorbel::updater;
using quorbel::Result;

namespace {

constexpr const char* identifier = "app.quorbel.desktop";
const std::string kept_0_1_10 = ".QuorBel-previous-0.1.10";
const std::string kept_0_2_0 = ".QuorBel-previous-0.2.0";
const std::string record_name = ".QuorBel-previous.record";

BundleTarget target_of(const fs::path& bundle) {
    return {bundle, bundle / "quorbel", identifier, "QuorBel"};
}

// An installed 0.1.10: the program, a folder with a file and a link, all in its release file.
fs::path old_bundle(const fs::path& parent) {
    auto bundle = parent / "QuorBel";
    fs::create_directories(bundle / "data");
    write_text(bundle / "quorbel", "old program");
    chmod((bundle / "quorbel").c_str(), 0755);
    write_text(bundle / "data/old-only", "old");
    fs::create_symlink("old-only", bundle / "data/link");
    write_text(bundle / ".bundle-identifier", std::string(identifier) + "\n");
    write_text(bundle / ".bundle-release", release_file({".bundle-identifier", ".bundle-release", "data",
                                                         "data/link", "data/old-only", "quorbel"},
                                                        "0.1.10"));
    return bundle;
}

// The archive of `version`, whose program and library say which release they are.
std::string release_archive(const std::string& version) {
    return make_tar_gz(released(
        {dir_entry("QuorBel/"), file_entry("QuorBel/.bundle-identifier", std::string(identifier) + "\n"),
         file_entry("QuorBel/quorbel", "program " + version, 0755), dir_entry("QuorBel/lib/", 0750),
         file_entry("QuorBel/lib/library.so", "library " + version)},
        version));
}

// The archive of `version` as a download hands it over, as verified() makes it (signed in this process:
// the test user may not read the key).
VerifiedArchive release(const std::string& version) {
    auto bytes = release_archive(version);
    if (version == "0.2.0")
        return verified(bytes);
    const auto& key = test_signing_key();
    ByteBuffer buffer;
    EXPECT_TRUE(buffer.append(bytes.data(), bytes.size()));
    auto archive = verify_archive(std::move(buffer), nullptr,
                                  offer_signed_by({key.sign(bytes)}, version, "linux-x86_64", "0.2.0"),
                                  {{key.pubkey()}, "QuorBel"});
    if (!archive) {
        ADD_FAILURE() << archive.error();
        std::abort();
    }
    return std::move(*archive);
}

Result<> no_elevation(const std::vector<std::string>&) {
    return quorbel::failure("elevation is not expected here");
}

// "ok" or the error.
std::string install(const fs::path& bundle, const VerifiedArchive& archive, bool exchange = true,
                    std::function<void(InstallStep)> before_step = {}) {
    InstallOptions options;
    options.atomic_exchange = exchange;
    options.before_step = std::move(before_step);
    auto result = install_update(target_of(bundle), archive, no_elevation, options);
    return result ? "ok" : result.error().text();
}
std::string install(const fs::path& bundle, const std::string& version, bool exchange = true,
                    std::function<void(InstallStep)> before_step = {}) {
    return install(bundle, release(version), exchange, std::move(before_step));
}

// Every entry of the tree, the tree itself as ".", with its kind, mode, owner and bytes or link target (a
// FIFO's bytes are not read); empty when nothing stands at `root`.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> entries;
    auto line = [](const fs::path& path) {
        struct stat st;
        lstat(path.c_str(), &st);
        auto text =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode))
            text += " " + read_text(path);
        else if (S_ISLNK(st.st_mode))
            text += " -> " + fs::read_symlink(path).string();
        return text;
    };
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error)))
        return entries;
    entries["."] = line(root);
    if (!fs::is_directory(fs::symlink_status(root)))
        return entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        entries[it->path().lexically_relative(root).string()] = line(it->path());
    return entries;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// "folder version bundle-version", or "none".
std::string kept_of(const fs::path& bundle) {
    auto kept = kept_release(target_of(bundle));
    if (!kept)
        return "none";
    return kept->folder.filename().string() + " " + kept->version.value_or("?") + " " +
           kept->bundle_version.value_or("?");
}

std::string went_back(const Result<ExchangedBack>& result) {
    if (!result)
        return result.error().text();
    return "back to " + result->version.value_or("?") + " from " + result->from_version.value_or("?");
}

// Holds an installation's lock on a folder while it lives, as a running installation does.
class Locked {
  public:
    explicit Locked(const fs::path& folder) : m_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY)) {
        EXPECT_EQ(flock(m_fd, LOCK_EX | LOCK_NB), 0);
    }
    ~Locked() { close(m_fd); }

  private:
    int m_fd;
};

} // namespace

// Both swaps keep the old bundle beside the new one, byte for byte with its modes, under a name that says
// which release it is, with a record of both that only this user may write; nothing else is left there, and
// the start's clean-up leaves it alone.
TEST(KeptBundle, TheSwapKeepsTheOldBundleWholeWithItsRecord) {
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "two steps");
        TempDir dir;
        auto bundle = old_bundle(dir.path());
        chmod(bundle.c_str(), 0750); // the folder's own mode is kept too
        auto old = contents(bundle);
        ASSERT_EQ(install(bundle, "0.2.0", exchange), "ok");
        EXPECT_EQ(read_text(bundle / "quorbel"), "program 0.2.0");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{kept_0_1_10, record_name, "QuorBel"}));
        EXPECT_EQ(contents(dir / kept_0_1_10), old);
        struct stat record;
        ASSERT_EQ(lstat((dir / record_name).c_str(), &record), 0);
        EXPECT_TRUE(S_ISREG(record.st_mode));
        EXPECT_EQ(record.st_mode & 07777, 0644u);
        EXPECT_EQ(record.st_uid, geteuid());
        EXPECT_EQ(kept_of(bundle), kept_0_1_10 + " 0.1.10 0.2.0");

        EXPECT_TRUE(clean_interrupted_installs(target_of(bundle)).empty());
        EXPECT_EQ(contents(dir / kept_0_1_10), old);
        EXPECT_EQ(kept_of(bundle), kept_0_1_10 + " 0.1.10 0.2.0");
    }
}

// Only one bundle is kept: the next update keeps the one it replaces and removes the one kept before.
TEST(KeptBundle, ASecondUpdateRemovesTheOneKeptBefore) {
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "two steps");
        TempDir dir;
        auto bundle = old_bundle(dir.path());
        ASSERT_EQ(install(bundle, "0.2.0", exchange), "ok");
        auto second = contents(bundle);
        ASSERT_EQ(install(bundle, "0.3.0", exchange), "ok");
        EXPECT_EQ(read_text(bundle / "quorbel"), "program 0.3.0");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{kept_0_2_0, record_name, "QuorBel"}));
        EXPECT_EQ(contents(dir / kept_0_2_0), second);
        EXPECT_EQ(kept_of(bundle), kept_0_2_0 + " 0.2.0 0.3.0");
    }
}

// Going back is one exchange: the old bundle stands at the bundle path again, whole, and the new one is kept
// in its place under its own name, so that the same call goes forward again; the person's choice to drop it
// removes it with its record. As root and as a user with a read-only bundle folder.
TEST(KeptBundle, ExchangeBackPutsTheOldBundleBackAndKeepsTheNewOne) {
    for (bool as_user : {false, true}) {
        SCOPED_TRACE(as_user ? "as a user, a read-only bundle folder" : "as root");
        TempDir dir;
        auto bundle = old_bundle(dir.path());
        if (as_user) {
            give_to_test_user(dir.path());
            chmod(bundle.c_str(), 0555);
        }
        auto old = contents(bundle);
        auto run = [&](const std::function<std::string()>& body) {
            if (!as_user)
                return body();
            auto ran = as_test_user(body);
            EXPECT_EQ(ran.messages, "");
            return ran.outcome;
        };
        auto archive = release("0.2.0");
        ASSERT_EQ(run([&] { return install(bundle, archive); }), "ok");
        auto fresh = contents(bundle);

        EXPECT_EQ(run([&] { return went_back(exchange_back(target_of(bundle))); }),
                  "back to 0.1.10 from 0.2.0");
        EXPECT_EQ(contents(bundle), old);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{kept_0_2_0, record_name, "QuorBel"}));
        EXPECT_EQ(contents(dir / kept_0_2_0), fresh);
        EXPECT_EQ(run([&] { return kept_of(bundle); }), kept_0_2_0 + " 0.2.0 0.1.10");
        // The start of the version gone back to leaves the kept one alone.
        EXPECT_EQ(run([&] { return std::to_string(clean_interrupted_installs(target_of(bundle)).size()); }),
                  "0");
        EXPECT_EQ(contents(dir / kept_0_2_0), fresh);

        EXPECT_EQ(run([&] { return went_back(exchange_back(target_of(bundle))); }),
                  "back to 0.2.0 from 0.1.10");
        EXPECT_EQ(contents(bundle), fresh);
        EXPECT_EQ(contents(dir / kept_0_1_10), old);

        EXPECT_EQ(run([&] {
                      auto removed = remove_kept_bundle(target_of(bundle));
                      return removed ? "removed" : removed.error().text();
                  }),
                  "removed");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"QuorBel"});
        EXPECT_EQ(contents(bundle), fresh);
        EXPECT_EQ(run([&] { return went_back(exchange_back(target_of(bundle))); }),
                  "QuorBel cannot go back: no earlier version is kept beside " + bundle.string() +
                      ". Nothing was changed.");
    }
}

// A folder is gone back to only when it is the one that was kept, as it was kept, and only in one step:
// otherwise the answer says why and nothing at all changes.
TEST(KeptBundle, ExchangeBackTakesOnlyTheFolderThatWasKept) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& kept)> change;
        std::string said; // in the answer, with "{dir}" for the bundle's folder
        bool atomic_exchange = true;
        bool root_only = false;
    };
    auto moved_away = [](const fs::path& dir, const fs::path& kept) { fs::rename(kept, dir / "moved-away"); };
    const std::string changed = "QuorBel cannot go back: the copy of QuorBel 0.1.10 kept at {dir}/" +
                                kept_0_1_10 +
                                " was changed since the update, so it is not used. Nothing was changed.";
    const std::string not_kept =
        "QuorBel cannot go back: {dir}/" + kept_0_1_10 +
        " is not the copy of QuorBel 0.1.10 that was kept at the update (something else "
        "was put at its name), so it is not used. Nothing was changed.";
    const std::string none =
        "QuorBel cannot go back: no earlier version is kept beside {dir}/QuorBel. Nothing "
        "was changed.";
    const Row rows[] = {
        {"a file changed, its size kept",
         [](const fs::path&, const fs::path& kept) { write_text(kept / "quorbel", "old progrAm"); }, changed},
        {"a file added", [](const fs::path&, const fs::path& kept) { write_text(kept / "data/new", ""); },
         changed},
        {"a file removed", [](const fs::path&, const fs::path& kept) { fs::remove(kept / "data/old-only"); },
         changed},
        {"a mode changed",
         [](const fs::path&, const fs::path& kept) { chmod((kept / "quorbel").c_str(), 0700); }, changed},
        {"a link's target changed",
         [](const fs::path&, const fs::path& kept) {
             fs::remove(kept / "data/link");
             fs::create_symlink("../quorbel", kept / "data/link");
         },
         changed},
        {"a FIFO in it",
         [](const fs::path&, const fs::path& kept) { mkfifo((kept / "data/fifo").c_str(), 0644); },
         "QuorBel cannot go back: the copy of QuorBel 0.1.10 kept at {dir}/" + kept_0_1_10 +
             " was changed since the update (`data/fifo` in {dir}/" + kept_0_1_10 +
             " is not a file, a folder or a link), so it is not used. Nothing was changed."},
        {"a copy planted at its name",
         [&](const fs::path& dir, const fs::path& kept) {
             moved_away(dir, kept);
             EXPECT_EQ(shell("cp -a " + shell_quote((dir / "moved-away").string()) + " " +
                             shell_quote(kept.string())),
                       0);
         },
         not_kept},
        {"a link at its name to the kept folder",
         [&](const fs::path& dir, const fs::path& kept) {
             moved_away(dir, kept);
             fs::create_directory_symlink(dir / "moved-away", kept);
         },
         not_kept},
        {"the kept folder gone", [](const fs::path&, const fs::path& kept) { fs::remove_all(kept); },
         "QuorBel cannot go back: the copy of QuorBel 0.1.10 that was kept at {dir}/" + kept_0_1_10 +
             " is gone. Nothing was changed."},
        {"the record damaged",
         [](const fs::path& dir, const fs::path&) {
             auto text = read_text(dir / record_name);
             write_text(dir / record_name, text.substr(0, text.size() / 2));
         },
         none},
        {"the record writable by others",
         [](const fs::path& dir, const fs::path&) { chmod((dir / record_name).c_str(), 0666); }, none},
        {"the record a link to a copy of it",
         [](const fs::path& dir, const fs::path&) {
             fs::rename(dir / record_name, dir / "record-copy");
             fs::create_symlink(dir / "record-copy", dir / record_name);
         },
         none},
        {"the record another user's",
         [](const fs::path& dir, const fs::path&) {
             EXPECT_EQ(chown((dir / record_name).c_str(), 1234, 1234), 0);
         },
         none, true, true},
        {"another installation at the bundle path",
         [](const fs::path& dir, const fs::path&) {
             fs::rename(dir / "QuorBel", dir / "aside");
             EXPECT_EQ(shell("cp -a " + shell_quote((dir / "aside").string()) + " " +
                             shell_quote((dir / "QuorBel").string())),
                       0);
         },
         "QuorBel cannot go back: {dir}/QuorBel is not the installation that the earlier version was kept "
         "for. "
         "Nothing was changed."},
        {"a file system without an atomic exchange", [](const fs::path&, const fs::path&) {},
         "QuorBel cannot go back to QuorBel 0.1.10 by itself: the file system of {dir} cannot exchange two "
         "folders in one step, and two steps would leave a moment without QuorBel. Nothing was changed.",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.root_only && geteuid() != 0)
            continue;
        TempDir dir;
        auto bundle = old_bundle(dir.path());
        ASSERT_EQ(install(bundle, "0.2.0"), "ok");
        row.change(dir.path(), dir / kept_0_1_10);
        auto before = contents(dir.path());
        ExchangeBackOptions options;
        options.atomic_exchange = row.atomic_exchange;
        auto said = row.said;
        for (auto at = said.find("{dir}"); at != std::string::npos; at = said.find("{dir}", at))
            said.replace(at, 5, dir.path().string());
        EXPECT_EQ(went_back(exchange_back(target_of(bundle), options)), said);
        EXPECT_EQ(contents(dir.path()), before);
    }
}

// The start's clean-up (and the helper's, before it installs) takes the kept bundle for a leftover only when
// no record keeps it any longer, and then removes it only when it is provably this application's, as it does
// working folders; a record that keeps nothing goes too.
TEST(KeptBundle, TheCleanUpLeavesTheKeptOneAndRemovesOnlyOursOfTheRest) {
    struct Row {
        const char* name;
        // Changes the installed 0.2.0 with 0.1.10 kept; the path whose fate the row pins, if another one.
        std::function<std::optional<fs::path>(const fs::path& dir, const fs::path& kept)> change;
        bool kept_stays;
        bool record_stays;
        bool other_stays = false;
        bool root_only = false;
    };
    auto other_folder = [](const char* holds) {
        return [=](const fs::path& dir, const fs::path&) -> std::optional<fs::path> {
            auto folder = dir / ".QuorBel-previous-0.0.9";
            fs::create_directories(folder);
            write_text(folder / "quorbel", "a program");
            if (std::string_view(holds) != "notes")
                write_text(folder / ".bundle-identifier", std::string(holds) + "\n");
            return folder;
        };
    };
    auto nothing = [](const fs::path&, const fs::path&) -> std::optional<fs::path> { return std::nullopt; };
    const Row rows[] = {
        {"the recorded kept bundle", nothing, true, true},
        {"the kept bundle without its record",
         [](const fs::path& dir, const fs::path&) -> std::optional<fs::path> {
             fs::remove(dir / record_name);
             return std::nullopt;
         },
         false, false},
        {"the record of another installation at the bundle path",
         [](const fs::path& dir, const fs::path&) -> std::optional<fs::path> {
             fs::rename(dir / "QuorBel", dir / "aside");
             EXPECT_EQ(shell("cp -a " + shell_quote((dir / "aside").string()) + " " +
                             shell_quote((dir / "QuorBel").string())),
                       0);
             fs::remove_all(dir / "aside");
             return std::nullopt;
         },
         false, false},
        {"the kept bundle gone, its record left",
         [](const fs::path&, const fs::path& kept) -> std::optional<fs::path> {
             fs::remove_all(kept);
             return std::nullopt;
         },
         false, false},
        {"a record's draft that a kill left",
         [](const fs::path& dir, const fs::path&) -> std::optional<fs::path> {
             write_text(dir / (record_name + ".new"), "quorbel-kept-bundles 1\n");
             return dir / (record_name + ".new");
         },
         true, true, false},
        {"an older kept one of this application beside it", other_folder(identifier), true, true, false},
        {"a folder at a kept name holding another application", other_folder("org.example.other"), true, true,
         true},
        {"a folder at a kept name holding files without a marker", other_folder("notes"), true, true, true},
        {"a file at a kept name",
         [](const fs::path& dir, const fs::path&) -> std::optional<fs::path> {
             write_text(dir / ".QuorBel-previous-0.0.9", "someone's notes");
             return dir / ".QuorBel-previous-0.0.9";
         },
         true, true, true},
        {"another user's folder at a kept name",
         [&](const fs::path& dir, const fs::path& kept) -> std::optional<fs::path> {
             auto folder = *other_folder(identifier)(dir, kept);
             EXPECT_EQ(shell("chown -R 1234:1234 " + shell_quote(folder.string())), 0);
             return folder;
         },
         true, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.root_only && geteuid() != 0)
            continue;
        TempDir dir;
        auto bundle = old_bundle(dir.path());
        ASSERT_EQ(install(bundle, "0.2.0"), "ok");
        auto kept = contents(dir / kept_0_1_10);
        auto other = row.change(dir.path(), dir / kept_0_1_10);
        clean_interrupted_installs(target_of(bundle));
        EXPECT_EQ(fs::exists(dir / kept_0_1_10), row.kept_stays);
        if (row.kept_stays) {
            EXPECT_EQ(contents(dir / kept_0_1_10), kept);
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / record_name)), row.record_stays);
        if (other) {
            EXPECT_EQ(fs::exists(fs::symlink_status(*other)), row.other_stays);
        }
        EXPECT_EQ(read_text(bundle / "quorbel").substr(0, 7), "program");
    }
    // A folder that a running installation has locked is in use, whatever its name says.
    TempDir dir;
    auto bundle = old_bundle(dir.path());
    ASSERT_EQ(install(bundle, "0.2.0"), "ok");
    fs::remove(dir / record_name);
    {
        Locked in_use(dir / kept_0_1_10);
        clean_interrupted_installs(target_of(bundle));
        EXPECT_TRUE(fs::exists(dir / kept_0_1_10));
    }
    clean_interrupted_installs(target_of(bundle));
    EXPECT_FALSE(fs::exists(dir / kept_0_1_10));
}

// The disk fills up just as the record is written: the update stands without a way back (the old bundle is
// removed as before, and no record or draft is left), and the next update keeps one again.
TEST(KeptBundle, AFullDiskAtTheRecordLeavesTheUpdateWithoutAKeptBundle) {
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "two steps");
        TempDir dir;
        MountedFileSystem small(dir / "mnt", "tmpfs", "size=2m");
        if (!small.mounted())
            GTEST_SKIP() << "needs root to mount a tmpfs";
        auto bundle = old_bundle(dir / "mnt");
        auto filler = dir / "mnt/filler";
        auto fill = [&](InstallStep step) {
            if (step != InstallStep::RecordKept)
                return;
            int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::string block(1 << 16, 'f');
            for (std::size_t size : {block.size(), std::size_t(1)})
                while (write(fd, block.data(), size) > 0) {
                }
            close(fd);
        };
        ASSERT_EQ(install(bundle, "0.2.0", exchange, fill), "ok");
        EXPECT_EQ(read_text(bundle / "quorbel"), "program 0.2.0");
        EXPECT_EQ(names_in(dir / "mnt"), (std::vector<std::string>{"QuorBel", "filler"}));
        EXPECT_EQ(kept_of(bundle), "none");

        fs::remove(filler);
        ASSERT_EQ(install(bundle, "0.3.0", exchange), "ok");
        EXPECT_EQ(names_in(dir / "mnt"), (std::vector<std::string>{kept_0_2_0, record_name, "QuorBel"}));
    }
}

// The digest tells a tree from any change of its list: paths, types, sizes, modes, link targets and bytes; a
// copy with other inodes and times has the same one; what is not a file, folder or link has none.
TEST(KeptBundle, TheDigestSeesEveryChangeOfTheList) {
    TempDir dir;
    auto original = old_bundle(dir.path());
    auto digest = [](const fs::path& tree) {
        auto result = digest_tree(tree);
        return result ? std::optional<Sha256>(*result) : std::nullopt;
    };
    auto first = digest(original);
    ASSERT_TRUE(first);
    struct Row {
        const char* name;
        std::function<void(const fs::path& copy)> change;
    };
    const Row rows[] = {
        {"nothing: a copy", [](const fs::path&) {}},
        {"a byte", [](const fs::path& copy) { write_text(copy / "data/old-only", "olD"); }},
        {"a size", [](const fs::path& copy) { write_text(copy / "data/old-only", "older"); }},
        {"a file's name",
         [](const fs::path& copy) { fs::rename(copy / "data/old-only", copy / "data/old-onlz"); }},
        {"a file moved into a folder",
         [](const fs::path& copy) {
             fs::create_directory(copy / "data/deeper");
             fs::rename(copy / "quorbel", copy / "data/deeper/quorbel");
         }},
        {"an empty folder added", [](const fs::path& copy) { fs::create_directory(copy / "empty"); }},
        {"an empty file added", [](const fs::path& copy) { write_text(copy / "empty", ""); }},
        {"a file's mode", [](const fs::path& copy) { chmod((copy / "quorbel").c_str(), 0700); }},
        {"the tree's own mode", [](const fs::path& copy) { chmod(copy.c_str(), 0700); }},
        {"a link's target",
         [](const fs::path& copy) {
             fs::remove(copy / "data/link");
             fs::create_symlink("old-onlY", copy / "data/link");
         }},
        {"a link in place of the file it named",
         [](const fs::path& copy) {
             fs::remove(copy / "data/link");
             fs::copy_file(copy / "data/old-only", copy / "data/link");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto copy = dir / "copy";
        fs::remove_all(copy);
        ASSERT_EQ(shell("cp -a " + shell_quote(original.string()) + " " + shell_quote(copy.string())), 0);
        row.change(copy);
        auto now = digest(copy);
        ASSERT_TRUE(now);
        EXPECT_EQ(*now == *first, std::string_view(row.name) == "nothing: a copy");
    }
    mkfifo((original / "data/fifo").c_str(), 0644);
    auto fifo = digest_tree(original);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "`data/fifo` in " + original.string() + " is not a file, a folder or a link");
    auto link = dir / "link";
    fs::create_directory_symlink(original, link);
    EXPECT_FALSE(digest_tree(link));
}
