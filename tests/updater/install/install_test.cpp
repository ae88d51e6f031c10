// Unpacking and swapping in an update, in temporary folders on the real file system.
#include "base/Fd.h"
#include "platform/bundle/Bundle.h"
#include "updater/DeltaSupport.h"
#include "updater/HelperSupport.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/install/Extract.h"
#include "updater/install/Helper.h"
#include "updater/install/Install.h"
#include "updater/install/Kept.h"

#include <fcntl.h>
#include <functional>
#include <optional>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorbel::testing;
using namespace quorbel::updater;
using quorbel::Result;

namespace {

// "0755": the permission bits in octal, as tree() shows them.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return mode;
}

// One line per entry below `root`, sorted: "path kind mode [-> target]".
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        lstat(entry.path().c_str(), &st);
        auto relative = entry.path().lexically_relative(root).string();
        std::string line = relative + (S_ISDIR(st.st_mode)   ? " dir "
                                       : S_ISLNK(st.st_mode) ? " link "
                                                             : " file ");
        line += S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(entry.path()).string() : mode_of(entry.path());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("orvix_"))
            found.push_back(entry.path().filename());
    }
    return found;
}

// The archive of the release verified() offers: the entries and their release file.
std::vector<uint8_t> archive_of(const std::vector<TarEntry>& entries) {
    return bytes_of(make_tar_gz(released(entries)));
}

// A temporary folder for archives that aim beyond the extraction folder. Tests run as root, so everything
// such an archive aims at lies in here, whatever the unpacking does: a sentinel file and folder whose bytes
// and modes are checked afterwards, and the working directory, in case a path is resolved against it.
class Confined {
  public:
    Confined() {
        fs::create_directories(dir / "work/a/b");
        fs::create_directories(dir / "sentinel-dir");
        write_text(dir / "sentinel", "sentinel bytes");
        write_text(dir / "sentinel-dir/inner", "inner bytes");
        chmod((dir / "sentinel").c_str(), 0640);
        chmod((dir / "sentinel-dir").c_str(), 0700);
        m_previous = fs::current_path();
        fs::current_path(dir / "work/a/b");
    }
    ~Confined() {
        std::error_code ignored;
        fs::current_path(m_previous, ignored);
    }

    // `text` with each "{tmp}" replaced by the folder's path.
    std::string operator()(std::string text) const {
        for (auto at = text.find("{tmp}"); at != std::string::npos; at = text.find("{tmp}", at))
            text.replace(at, 5, dir.path().string());
        return text;
    }
    std::vector<TarEntry> operator()(std::vector<TarEntry> entries) const {
        for (auto& entry : entries) {
            entry.path = (*this)(entry.path);
            entry.data = (*this)(entry.data);
        }
        return entries;
    }

    void expect_untouched() const {
        EXPECT_EQ(read_text(dir / "sentinel"), "sentinel bytes");
        EXPECT_EQ(mode_of(dir / "sentinel"), "0640");
        EXPECT_EQ(read_text(dir / "sentinel-dir/inner"), "inner bytes");
        EXPECT_EQ(mode_of(dir / "sentinel-dir"), "0700");
    }

    TempDir dir;

  private:
    fs::path m_previous;
};

// Sets the file-creation mask for one test.
class Umask {
  public:
    explicit Umask(mode_t mask) : m_previous(umask(mask)) {}
    ~Umask() { umask(m_previous); }

  private:
    mode_t m_previous;
};

Result<> no_elevation(const std::vector<std::string>&) {
    return quorbel::failure("elevation is not expected here");
}

constexpr const char* identifier = "app.quorbel.desktop";

std::string info_plist(const std::string& executable, const std::string& bundle_identifier = identifier) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
           executable + "</string><key>CFBundleIdentifier</key><string>" + bundle_identifier +
           "</string></dict></plist>";
}

// The running program `quorbel` in the portable bundle `bundle`.
BundleTarget target_of(const fs::path& bundle, const std::string& program = "quorbel") {
    return {bundle, bundle / program, identifier, "QuorBel"};
}

// An installed release bundle with an old program and a file the new version does not have, all listed in
// its release file.
fs::path old_bundle(const fs::path& parent, const std::string& name) {
    auto bundle = parent / name;
    fs::create_directories(bundle / "data");
    write_text(bundle / "quorbel", "old program");
    write_text(bundle / "data/old-only", "old");
    write_text(bundle / std::string(quorbel::bundle::marker_name), std::string(identifier) + "\n");
    write_text(bundle / ".bundle-release",
               release_file({".bundle-identifier", ".bundle-release", "data", "data/old-only", "quorbel"},
                            "0.1.10"));
    return bundle;
}

// A bundle as a shared installation holds it: the old one with the helper beside the program, listed in its
// release file.
fs::path shared_bundle(const fs::path& parent, const std::string& name) {
    auto bundle = old_bundle(parent, name);
    add_helper(bundle);
    write_text(bundle / ".bundle-release", release_file({".bundle-identifier", ".bundle-release", "data",
                                                         "data/old-only", "quorbel", "quorbel-install"},
                                                        "0.1.10"));
    return bundle;
}

// `entries` with the helper added beside the program, as a release holds it.
std::vector<TarEntry> with_helper(std::vector<TarEntry> entries) {
    auto top = entries[0].path.substr(0, entries[0].path.find('/'));
    entries.push_back(file_entry(top + "/quorbel-install", helper_bytes(), 0755));
    return entries;
}

const std::vector<TarEntry> portable = {
    dir_entry("QuorBel/"),
    file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n"),
    file_entry("QuorBel/quorbel", "#!/bin/sh\necho new\n", 0755),
    dir_entry("QuorBel/data/", 0750),
    file_entry("QuorBel/data/readme.txt", "new data", 0444),
    file_entry("QuorBel/setuid-tool", "tool", 06755),
    symlink_entry("QuorBel/current", "data/readme.txt"),
    hardlink_entry("QuorBel/data/copy.txt", "QuorBel/data/readme.txt"),
};

} // namespace

TEST(Install, PortableLayoutReplacesTheBundle) {
    TempDir dir;
    auto bundle = old_bundle(dir.path(), "QuorBel");
    auto archive = archive_of(portable);
    auto result = install_update(target_of(bundle), verified(archive), no_elevation);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(bundle), (std::vector<std::string>{
                                ".bundle-identifier file 0644",
                                ".bundle-release file 0644",
                                "current link -> data/readme.txt",
                                "data dir 0750",
                                "data/copy.txt file 0444",
                                "data/readme.txt file 0444",
                                "quorbel file 0755",
                                "setuid-tool file 0755",
                            }));
    EXPECT_EQ(read_text(bundle / "data/readme.txt"), "new data");
    EXPECT_EQ(fs::equivalent(bundle / "data/copy.txt", bundle / "data/readme.txt"), true);
    struct stat st;
    lstat((bundle / "quorbel").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1700000000);
    lstat((bundle / "data").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Only a release bundle of this application is replaced. A program copied into a folder of other files runs
// from that folder, which must survive the update untouched.
TEST(Install, OnlyAReleaseBundleIsReplaced) {
    auto not_a_bundle = [](const fs::path& folder) {
        return "QuorBel is not installed from a release bundle, so it cannot replace itself: " +
               folder.string() +
               " is not a bundle of app.quorbel.desktop. Nothing was changed; install a release bundle to "
               "get "
               "updates.";
    };
    struct Row {
        std::string name;
        std::function<BundleTarget(const fs::path& dir)> lay_out;
        bool installs;
    };
    const Row rows[] = {
        {"~/Downloads/quorbel next to the user's files",
         [](const fs::path& dir) {
             auto downloads = dir / "home/user/Downloads";
             fs::create_directories(downloads / "photos");
             write_text(downloads / "quorbel", "old program");
             write_text(downloads / "thesis.pdf", "%PDF years of work");
             write_text(downloads / "photos/holiday.jpg", "jpeg");
             return target_of(downloads);
         },
         false},
        {"/usr/local/bin/quorbel beside other programs",
         [](const fs::path& dir) {
             auto bin = dir / "usr/local/bin";
             fs::create_directories(bin);
             write_text(bin / "quorbel", "old program");
             write_text(bin / "other-tool", "another program");
             return target_of(bin);
         },
         false},
        {"a marker naming another application",
         [](const fs::path& dir) {
             auto bundle = old_bundle(dir, "QuorBel");
             write_text(bundle / std::string(quorbel::bundle::marker_name), "org.example.other\n");
             return target_of(bundle);
         },
         false},
        {"a marker that is a folder",
         [](const fs::path& dir) {
             auto bundle = old_bundle(dir, "QuorBel");
             fs::remove(bundle / std::string(quorbel::bundle::marker_name));
             fs::create_directories(bundle / std::string(quorbel::bundle::marker_name));
             return target_of(bundle);
         },
         false},
        {"Contents/MacOS whose Info.plist names another application",
         [](const fs::path& dir) {
             auto bundle = dir / "Other.app";
             fs::create_directories(bundle / "Contents/MacOS");
             write_text(bundle / "Contents/MacOS/quorbel", "old program");
             write_text(bundle / "Contents/Info.plist", info_plist("quorbel", "org.example.other"));
             return target_of(bundle, "Contents/MacOS/quorbel");
         },
         false},
        {"a folder whose path merely contains Contents/MacOS",
         [](const fs::path& dir) {
             auto folder = dir / "x/Contents/MacOSX";
             fs::create_directories(folder);
             write_text(folder / "quorbel", "old program");
             write_text(dir / "x/Contents/Info.plist", info_plist("quorbel"));
             return BundleTarget{dir / "x", folder / "quorbel", identifier, "QuorBel"};
         },
         false},
        {"a portable release bundle",
         [](const fs::path& dir) { return target_of(old_bundle(dir, "QuorBel")); }, true},
        {"Contents/MacOS whose Info.plist names this application",
         [](const fs::path& dir) {
             auto bundle = dir / "QuorBel.app";
             fs::create_directories(bundle / "Contents/MacOS");
             write_text(bundle / "Contents/MacOS/quorbel", "old program");
             write_text(bundle / "Contents/Info.plist", info_plist("quorbel"));
             return target_of(bundle, "Contents/MacOS/quorbel");
         },
         true},
        {"Contents/MacOS with the marker in Contents/Resources",
         [](const fs::path& dir) {
             auto bundle = dir / "QuorBel.app";
             fs::create_directories(bundle / "Contents/MacOS");
             fs::create_directories(bundle / "Contents/Resources");
             write_text(bundle / "Contents/MacOS/quorbel", "old program");
             write_text(bundle / "Contents/Resources" / std::string(quorbel::bundle::marker_name),
                        identifier);
             return target_of(bundle, "Contents/MacOS/quorbel");
         },
         true},
    };
    // The new version in both layouts at once, each with its release file.
    auto entries = released({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new program", 0755),
                             file_entry("QuorBel/Contents/MacOS/quorbel", "new program", 0755)});
    entries.push_back(file_entry("QuorBel/.bundle-release", release_file({"quorbel"})));
    auto archive = bytes_of(make_tar_gz(entries));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto target = row.lay_out(dir.path());
        auto before = tree(dir.path());
        auto result = install_update(target, verified(archive), no_elevation);
        if (row.installs) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_text(target.executable), "new program");
            EXPECT_FALSE(fs::exists(target.bundle / "data/old-only"));
            EXPECT_TRUE(leftovers(target.bundle.parent_path()).empty());
        } else {
            EXPECT_EQ(result ? "<installed>" : result.error().text(), not_a_bundle(target.bundle));
            EXPECT_EQ(tree(dir.path()), before);
        }
    }

    // The root folder is never a bundle (a program at /quorbel), and nothing is tried there.
    auto at_root =
        install_update(BundleTarget{"/", "/quorbel", identifier, "QuorBel"}, verified(archive), no_elevation);
    EXPECT_EQ(at_root ? "<installed>" : at_root.error().text(), not_a_bundle("/"));
}

// An update replaces the whole folder: one that holds anything a release did not put there (a user who
// unpacked the release flat into ~/tools, beside their own files) is refused before anything is touched, and
// the text names what is not the application's and what to do. A bundle without a release file may hold what
// earlier releases made and what the new version holds.
TEST(Install, OnlyTheApplicationsOwnFilesAreReplaced) {
    auto refused = [](const fs::path& folder, const std::string& held, const std::string& pronoun) {
        return "QuorBel cannot replace itself: " + folder.string() + " holds " + held +
               ". An update replaces the whole folder, so nothing was changed. To get updates, move " +
               pronoun + " out of " + folder.string() + ", or reinstall QuorBel into a folder of its own.";
    };
    auto without_release_file = [](const fs::path& bundle) {
        fs::remove(bundle / ".bundle-release");
        fs::remove(bundle / "data/old-only");
        fs::remove(bundle / "data");
    };
    struct Row {
        std::string name;
        std::function<void(const fs::path& bundle)> add; // to old_bundle's listed files
        std::string held;                                // empty: installs
    };
    const Row rows[] = {
        {"only the listed paths", [](const fs::path&) {}, ""},
        {"unpacked flat into ~/tools beside the user's files",
         [](const fs::path& b) {
             write_text(b / "thesis.tex", "years of work");
             write_text(b / "backup.sh", "#!/bin/sh");
         },
         "2 files that are not part of QuorBel: `backup.sh` and `thesis.tex`"},
        {"a user's folder inside a listed one",
         [](const fs::path& b) {
             fs::create_directories(b / "data/notes/2024");
             write_text(b / "data/notes/2024/todo.txt", "x");
         },
         "a file that is not part of QuorBel: `data/notes/`"},
        {"a link the user made", [](const fs::path& b) { fs::create_symlink("/etc", b / "etc"); },
         "a file that is not part of QuorBel: `etc`"},
        {"seven of the user's files",
         [](const fs::path& b) {
             for (char c = 'a'; c <= 'g'; ++c)
                 write_text(b / (std::string(1, c) + ".txt"), "mine");
         },
         "7 files that are not part of QuorBel: `a.txt`, `b.txt`, `c.txt`, `d.txt`, `e.txt` and 2 more"},
        {"no release file: what earlier releases made",
         [&](const fs::path& b) {
             without_release_file(b);
             fs::create_directories(b / "icons/hicolor/48x48/apps");
             write_text(b / "icons/hicolor/48x48/apps/app.quorbel.desktop.png", "png");
             write_text(b / "install-desktop-entry", "#!/bin/sh");
             write_text(b / "app.quorbel.desktop.desktop", "[Desktop Entry]");
         },
         ""},
        {"no release file: a path the new version holds",
         [&](const fs::path& b) {
             without_release_file(b);
             fs::create_directories(b / "data");
             write_text(b / "data/readme.txt", "old data");
         },
         ""},
        {"no release file: the user's file",
         [&](const fs::path& b) {
             without_release_file(b);
             write_text(b / "thesis.tex", "years of work");
         },
         "a file that is not part of QuorBel: `thesis.tex`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto bundle = old_bundle(dir.path(), "QuorBel");
        row.add(bundle);
        auto before = tree(dir.path());
        auto result = install_update(target_of(bundle), verified(archive_of(portable)), no_elevation);
        if (row.held.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_text(bundle / "quorbel"), "#!/bin/sh\necho new\n");
        } else {
            EXPECT_EQ(result ? "<installed>" : result.error().text(),
                      refused(bundle, row.held, row.held.starts_with("a file") ? "it" : "them"));
            EXPECT_EQ(tree(dir.path()), before);
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// The signature vouches for the bytes, and only a trusted comment of the release tool's form names a
// release; the unpacked bundle's release file must name the release the manifest offered (verified():
// app.quorbel.desktop 0.2.0 for linux-x86_64), whatever the comment.
TEST(Install, UnpackedBundleMustBeTheOfferedRelease) {
    auto is = [](const std::string& release) {
        return "The update cannot be installed: the new version is " + release +
               ", but the server offers it as app.quorbel.desktop 0.2.0 for linux-x86_64. Nothing was "
               "changed.";
    };
    auto with_release = [](std::string text) {
        auto entries = portable;
        entries.push_back(file_entry("QuorBel/.bundle-release", std::move(text)));
        return make_tar_gz(entries);
    };
    const std::pair<std::string, std::string> rows[] = {
        {make_tar_gz(released(portable)), ""},
        {make_tar_gz(released(portable, "0.1.9")), is("app.quorbel.desktop 0.1.9 for linux-x86_64")},
        {make_tar_gz(released(portable, "0.2.0+rebuild")),
         is("app.quorbel.desktop 0.2.0+rebuild for linux-x86_64")},
        {make_tar_gz(released(portable, "0.2.0", "darwin-x86_64")),
         is("app.quorbel.desktop 0.2.0 for darwin-x86_64")},
        {with_release(release_file({"quorbel"}, "0.2.0", "linux-x86_64", "org.example.other")),
         is("org.example.other 0.2.0 for linux-x86_64")},
        {with_release("app.quorbel.desktop\n"), is("? ? for ?")},
        {make_tar_gz(portable),
         "The update cannot be installed: the new version does not say which release it is "
         "(its bundle has no .bundle-release). Nothing was changed."},
    };
    for (const auto& [archive, outcome] : rows) {
        SCOPED_TRACE(outcome);
        TempDir dir;
        auto bundle = old_bundle(dir.path(), "QuorBel");
        auto before = tree(dir.path());
        auto result = install_update(target_of(bundle), verified(archive), no_elevation);
        EXPECT_EQ(result ? "" : result.error().text(), outcome);
        if (!outcome.empty()) {
            EXPECT_EQ(tree(dir.path()), before);
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// A release that another bundler made (or that was signed by hand) says which release it is the platform's
// way: in the Contents/MacOS layout, without a release file, Info.plist must name this application and the
// offered version, and the program it names must be built for the offered platform's processor. Anything left
// out or naming another is refused, and the text says which.
TEST(Install, ABundleWithoutAReleaseFileIsTheOfferedReleaseByItsInfoPlist) {
    auto refused = [](const std::string& why) {
        return "The update cannot be installed: " + why + ". Nothing was changed.";
    };
    auto plist = [](std::optional<std::string> key = std::nullopt, std::optional<std::string> value = {}) {
        std::vector<std::pair<std::string, std::string>> keys;
        for (auto [name, text] : bundler_plist_keys()) {
            if (name == key && !value)
                continue;
            keys.emplace_back(name, name == key ? *value : text);
        }
        return plist_of(keys);
    };
    auto with_program = [](std::string program) {
        return bundler_release(plist_of(bundler_plist_keys()), program);
    };
    auto program_as_link = [&] {
        auto entries = with_program("#!/bin/sh\n");
        entries[4] =
            symlink_entry("QuorBel.app/Contents/MacOS/quorbel", "../Frameworks/libquorbel-core.so.0.2.0");
        entries[7].data = elf_program(0x3e);
        return entries;
    };
    const std::string not_a_program = "the program the new version's Info.plist names, "
                                      "`Contents/MacOS/quorbel`, is not a program file for x86_64";
    struct Row {
        std::string name;
        std::vector<TarEntry> entries;
        std::string outcome;                   // empty: installs
        std::string platform = "linux-x86_64"; // what the server offers it for
    };
    const Row rows[] = {
        {"the reference fixtures' shape", bundler_release(plist()), ""},
        {"a leading v", bundler_release(plist("CFBundleShortVersionString", "v0.2.0")), ""},
        {"a program for aarch64 offered for linux-aarch64", with_program(elf_program(183)), "",
         "linux-aarch64"},
        {"an earlier version", bundler_release(plist("CFBundleShortVersionString", "0.1.9")),
         refused("the new version is 0.1.9 by its Info.plist, but the server offers it as 0.2.0")},
        {"other build metadata", bundler_release(plist("CFBundleShortVersionString", "0.2.0+rebuild")),
         refused("the new version is 0.2.0+rebuild by its Info.plist, but the server offers it as 0.2.0")},
        {"a version that is not one", bundler_release(plist("CFBundleShortVersionString", "0.2")),
         refused("the new version is 0.2 by its Info.plist, but the server offers it as 0.2.0")},
        {"no version", bundler_release(plist("CFBundleShortVersionString")),
         refused("the new version does not say which version it is (its Info.plist has no "
                 "CFBundleShortVersionString)")},
        {"no identifier", bundler_release(plist("CFBundleIdentifier")),
         refused("the new version does not say which application it is (its Info.plist has no "
                 "CFBundleIdentifier)")},
        {"another identifier", bundler_release(plist("CFBundleIdentifier", "org.example.other")),
         refused("the new version is org.example.other by its Info.plist, but the server offers it as "
                 "app.quorbel.desktop")},
        {"no executable", bundler_release(plist("CFBundleExecutable")),
         refused("the new version does not say which program it starts (its Info.plist has no "
                 "CFBundleExecutable)")},
        {"a program for aarch64", with_program(elf_program(183)),
         refused("the new version's program `Contents/MacOS/quorbel` is built for aarch64, but the server "
                 "offers it for linux-x86_64")},
        {"a program for x86_64 offered for linux-i686", with_program(elf_program(0x3e)),
         refused("the new version's program `Contents/MacOS/quorbel` is built for x86_64, but the server "
                 "offers it for linux-i686"),
         "linux-i686"},
        {"a program for RISC-V", with_program(elf_program(243)),
         refused("the new version's program `Contents/MacOS/quorbel` is built for another processor (ELF "
                 "machine 243), but the server offers it for linux-x86_64")},
        {"a program that is a script", with_program("#!/bin/sh\necho new\n"), refused(not_a_program)},
        {"a program that is a link to an ELF file", program_as_link(), refused(not_a_program)},
        {"a platform key without a processor this version knows", bundler_release(plist()),
         refused("the server offers the new version for linux-riscv64, whose processor its program "
                 "`Contents/MacOS/quorbel` cannot be checked against, and its bundle has no .bundle-release"),
         "linux-riscv64"},
        {"no Info.plist",
         {dir_entry("QuorBel.app/"),
          file_entry("QuorBel.app/Contents/MacOS/quorbel", elf_program(0x3e), 0755)},
         refused(
             "the new version does not say which release it is (its bundle has neither .bundle-release nor "
             "a readable Contents/Info.plist)")},
    };
    const auto& key = test_signing_key();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto bundle = dir / "QuorBel.app";
        fs::create_directories(bundle / "Contents/MacOS");
        write_text(bundle / "Contents/MacOS/quorbel", "old program");
        write_text(bundle / "Contents/Info.plist", plist("CFBundleShortVersionString", "0.1.10"));
        auto before = tree(dir.path());
        auto bytes = make_tar_gz(row.entries);
        ByteBuffer buffer;
        ASSERT_TRUE(buffer.append(bytes.data(), bytes.size()));
        auto archive = verify_archive(std::move(buffer), nullptr,
                                      offer_signed_by({key.sign(bytes)}, "0.2.0", row.platform),
                                      {{key.pubkey()}, "QuorBel"});
        ASSERT_TRUE(archive) << archive.error();
        auto result = install_update(target_of(bundle, "Contents/MacOS/quorbel"), *archive, no_elevation);
        EXPECT_EQ(result ? "" : result.error().text(), row.outcome);
        if (row.outcome.empty()) {
            EXPECT_EQ(read_text(bundle / "Contents/MacOS/quorbel"), row.entries[4].data);
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(bundle / "Contents/Frameworks/libquorbel-core.so", error),
                      "libquorbel-core.so.0");
        } else {
            EXPECT_EQ(tree(dir.path()), before);
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// A copy installed from another bundler's Contents/MacOS bundle has no release file to list its paths; its
// Contents folder is all the application's (the next release may name its libraries otherwise), and only
// what lies beside it may be the user's.
TEST(Install, ABundleByAnotherBundlerHoldsWhatItsContentsFolderHolds) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& bundle)> add; // to the installed bundle
        std::string unknown;                             // empty: installs
    };
    const Row rows[] = {
        {"its earlier release's library and resources",
         [](const fs::path& b) {
             fs::create_directories(b / "Contents/Frameworks");
             fs::create_directories(b / "Contents/Resources/old");
             write_text(b / "Contents/Frameworks/libquorbel-core.so.0.1.10", "old library");
             fs::create_symlink("libquorbel-core.so.0.1.10", b / "Contents/Frameworks/libquorbel-core.so.0");
             write_text(b / "Contents/Resources/old/strings.txt", "old");
         },
         ""},
        {"the user's file beside Contents", [](const fs::path& b) { write_text(b / "thesis.tex", "years"); },
         "`thesis.tex`"},
        {"marked only in Contents/Resources, Info.plist naming no application",
         [](const fs::path& b) {
             write_text(b / "Contents/Info.plist", plist_of({{"CFBundleExecutable", "quorbel"}}));
             fs::create_directories(b / "Contents/Resources");
             write_text(b / "Contents/Resources/.bundle-identifier", "app.quorbel.desktop\n");
             write_text(b / "Contents/Resources/notes.txt", "mine");
         },
         "`Contents/Resources/notes.txt`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto bundle = dir / "QuorBel.app";
        fs::create_directories(bundle / "Contents/MacOS");
        write_text(bundle / "Contents/MacOS/quorbel", "old program");
        write_text(bundle / "Contents/Info.plist", plist_of(bundler_plist_keys("0.1.10")));
        row.add(bundle);
        auto before = tree(dir.path());
        auto result = install_update(target_of(bundle, "Contents/MacOS/quorbel"),
                                     verified(make_tar_gz(bundler_release(plist_of(bundler_plist_keys())))),
                                     no_elevation);
        if (row.unknown.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_FALSE(
                fs::exists(fs::symlink_status(bundle / "Contents/Frameworks/libquorbel-core.so.0.1.10")));
            EXPECT_EQ(read_text(bundle / "Contents/Frameworks/libquorbel-core.so.0.2.0"), "library");
        } else {
            EXPECT_EQ(result ? "<installed>" : result.error().text(),
                      "QuorBel cannot replace itself: " + bundle.string() +
                          " holds a file that is not part of "
                          "QuorBel: " +
                          row.unknown +
                          ". An update replaces the whole folder, so nothing was "
                          "changed. To get updates, move it out of " +
                          bundle.string() + ", or reinstall QuorBel into a folder of its own.");
            EXPECT_EQ(tree(dir.path()), before);
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// The restart starts the program that the relaunch rule finds in the new tree; a tree without it is refused
// before the swap, or the user would be left with nothing that starts.
TEST(Install, NewTreeMustHoldTheProgramTheRestartStarts) {
    auto refused = [](const std::string& program, const std::string& what) {
        return "The update cannot be installed: the program a restart would start, `" + program + "`, " +
               what + ". Nothing was changed.";
    };
    struct Row {
        std::string name;
        bool contents_layout;
        std::vector<TarEntry> entries;
        std::string outcome; // empty: installs
    };
    const Row rows[] = {
        {"portable without the program",
         false,
         {dir_entry("Q/"), file_entry("Q/other", "x", 0755)},
         refused("quorbel", "is missing from the new version")},
        {"portable program without execute bits",
         false,
         {file_entry("Q/quorbel", "new program", 0644)},
         refused("quorbel", "is not an executable file in the new version")},
        {"portable program that is a folder",
         false,
         {dir_entry("Q/quorbel/")},
         refused("quorbel", "is not an executable file in the new version")},
        {"portable program as a dangling link",
         false,
         {symlink_entry("Q/quorbel", "bin/gone")},
         refused("quorbel", "is missing from the new version")},
        {"portable program as a link inside the tree",
         false,
         {file_entry("Q/bin/quorbel-real", "new program", 0755),
          symlink_entry("Q/quorbel", "bin/quorbel-real")},
         ""},
        {"Info.plist names a program that is missing",
         true,
         {file_entry("Q.app/Contents/Info.plist", info_plist("quorbel-next")),
          file_entry("Q.app/Contents/MacOS/quorbel", "new program", 0755)},
         refused("Contents/MacOS/quorbel-next", "is missing from the new version")},
        {"Info.plist names a program outside the tree",
         true,
         {file_entry("Q.app/Contents/Info.plist", info_plist("../../../../../../bin/sh")),
          file_entry("Q.app/Contents/MacOS/quorbel", "new program", 0755)},
         "<outside>"},
        {"Info.plist names a program that is there",
         true,
         {file_entry("Q.app/Contents/Info.plist", info_plist("quorbel-next")),
          file_entry("Q.app/Contents/MacOS/quorbel-next", "new program", 0755)},
         ""},
        {"no Info.plist: the program at the running one's place",
         true,
         {file_entry("Q.app/Contents/MacOS/quorbel", "new program", 0755)},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        BundleTarget target;
        if (row.contents_layout) {
            auto bundle = dir / "QuorBel.app";
            fs::create_directories(bundle / "Contents/MacOS");
            write_text(bundle / "Contents/MacOS/quorbel", "old program");
            write_text(bundle / "Contents/Info.plist", info_plist("quorbel"));
            target = target_of(bundle, "Contents/MacOS/quorbel");
        } else {
            target = target_of(old_bundle(dir.path(), "QuorBel"));
        }
        auto before = tree(dir.path());
        auto result = install_update(target, verified(archive_of(row.entries)), no_elevation);
        if (row.outcome.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(leftovers(dir.path()).empty());
            continue;
        }
        ASSERT_FALSE(result);
        if (row.outcome == "<outside>")
            EXPECT_NE(result.error().text().find("lies outside the new version. Nothing was changed."),
                      std::string::npos)
                << result.error();
        else
            EXPECT_EQ(result.error(), row.outcome);
        EXPECT_EQ(tree(dir.path()), before);
    }
}

TEST(Install, MacLayoutAndTheTwoStepSwap) {
    // Folders without an entry of their own get what mkdir gives them; a mask other than the usual one shows
    // it.
    Umask mask(027);
    const std::vector<TarEntry> contents = {
        dir_entry("QuorBel.app/Contents/"),
        file_entry("QuorBel.app/Contents/Info.plist", info_plist("quorbel-next")),
        file_entry("QuorBel.app/Contents/MacOS/quorbel-next", "new", 0755),
        file_entry("QuorBel.app/Contents/Frameworks/libq.so.1", "lib", 0644),
        symlink_entry("QuorBel.app/Contents/Frameworks/libq.so", "libq.so.1"),
    };
    const std::vector<std::string> expected = {
        "Contents dir 0755",
        "Contents/Frameworks dir 0750",
        "Contents/Frameworks/libq.so link -> libq.so.1",
        "Contents/Frameworks/libq.so.1 file 0644",
        "Contents/Info.plist file 0644",
        "Contents/MacOS dir 0750",
        "Contents/MacOS/quorbel-next file 0755",
        "Contents/Resources dir 0750",
        "Contents/Resources/.bundle-release file 0644",
    };
    struct Row {
        bool exchange;
        std::optional<int> top_level; // the mode of the archive's entry for the bundle folder, if it has one
        const char* bundle_mode;
    };
    for (auto row : {Row{true, 0705, "0705"}, Row{false, 0705, "0705"}, Row{true, std::nullopt, "0750"},
                     Row{false, std::nullopt, "0750"}}) {
        SCOPED_TRACE((row.exchange ? "exchange, " : "two steps, ") +
                     (row.top_level ? "top-level entry" : std::string("no top-level entry")));
        TempDir dir;
        auto bundle = dir / "QuorBel.app";
        fs::create_directories(bundle / "Contents/MacOS");
        write_text(bundle / "Contents/MacOS/quorbel", "old");
        write_text(bundle / "Contents/Info.plist", info_plist("quorbel"));
        auto entries = contents;
        if (row.top_level)
            entries.insert(entries.begin(), dir_entry("QuorBel.app/", *row.top_level));
        InstallOptions options;
        options.atomic_exchange = row.exchange;
        auto result = install_update(target_of(bundle, "Contents/MacOS/quorbel"),
                                     verified(archive_of(entries)), no_elevation, options);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(tree(bundle), expected);
        EXPECT_EQ(mode_of(bundle), row.bundle_mode);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(Install, FailureAfterMovingAsidePutsTheOldBundleBack) {
    TempDir dir;
    auto bundle = old_bundle(dir.path(), "QuorBel");
    auto before = tree(bundle);
    auto archive = archive_of(portable);
    InstallOptions options;
    options.atomic_exchange = false;
    // The new bundle vanishes between the two moves, so the second one fails for real.
    options.before_step = [&](InstallStep step) {
        if (step != InstallStep::MoveIn)
            return;
        for (const auto& leftover : leftovers(dir.path())) {
            if (leftover.starts_with("orvix_updated_app"))
                fs::remove_all(dir / leftover);
        }
        EXPECT_FALSE(fs::exists(bundle));
    };
    auto result = install_update(target_of(bundle), verified(archive), no_elevation, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(tree(bundle), before);
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Install, OnAnotherFileSystemAndWhenTheDiskIsFull) {
    TempDir dir;
    MountedFileSystem small(dir / "mnt", "tmpfs", "size=2m");
    if (!small.mounted())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    // The working folder lies beside the bundle, so a bundle on another file system than the temp folder
    // installs.
    auto bundle = old_bundle(dir / "mnt", "QuorBel");
    auto installed = install_update(target_of(bundle), verified(archive_of(portable)), no_elevation);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_text(bundle / "quorbel"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(leftovers(dir / "mnt").empty());

    // A bomb: 64 MiB of zeros in an archive of a few dozen kilobytes, on a file system of 2 MiB.
    auto before = tree(bundle);
    auto bomb = archive_of({dir_entry("QuorBel/"), file_entry("QuorBel/quorbel", "new", 0755),
                            file_entry("QuorBel/zeros", std::string(64 << 20, '\0'))});
    EXPECT_LT(bomb.size(), 256u << 10);
    auto full = install_update(target_of(bundle), verified(bomb), no_elevation);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "failed to unpack `QuorBel/zeros`: No space left on device (os error 28)");
    // Standard error also says which call the system refused.
    EXPECT_EQ(full.error().logged(),
              "failed to unpack `QuorBel/zeros`: No space left on device (os error 28) [pwrite]");
    EXPECT_EQ(tree(bundle), before);
    EXPECT_TRUE(leftovers(dir / "mnt").empty());
}

// A delta whose result does not fit: the new tree is given up, the bundle stays as it was, nothing is left.
TEST(Install, ADeltaOnAFullDiskLeavesTheBundleAlone) {
    TempDir dir;
    MountedFileSystem small(dir / "mnt", "tmpfs", "size=2m");
    if (!small.mounted())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    auto bundle = old_bundle(dir / "mnt", "QuorBel");
    auto before = tree(bundle);
    DeltaBuilder delta;
    delta.keep(".bundle-identifier", std::string(identifier) + "\n")
        .patch("quorbel", "old program", "new program", 0755)
        .add("zeros", std::string(64 << 20, '\0'))
        .remove("data")
        .remove("data/old-only");
    auto bytes = delta.bytes();
    EXPECT_LT(bytes.size(), 256u << 10);
    auto full = install_delta(target_of(bundle), verified_delta(bytes), no_elevation);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "No space left on device (os error 28)");
    EXPECT_EQ(tree(bundle), before);
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    EXPECT_TRUE(leftovers(dir / "mnt").empty());
}

TEST(Install, BadArchivesLeaveTheBundleAlone) {
    auto good = make_tar_gz(portable);
    auto truncated = good.substr(0, good.size() / 2);
    auto flipped = good;
    flipped[flipped.size() / 2] ^= 0x55;
    const std::pair<std::string, std::string> rows[] = {
        {"", "invalid gzip header"},
        {"not a gzip stream at all", "invalid gzip header"},
        {truncated, "truncated gzip input"},
        {flipped, ""}, // the decompressor's own words, whatever damage it met first
        {make_tar_gz({}).substr(0, 10), "truncated gzip input"},
    };
    for (const auto& [data, error] : rows) {
        TempDir dir;
        auto bundle = old_bundle(dir.path(), "QuorBel");
        auto before = tree(bundle);
        auto result = install_update(target_of(bundle), verified(data), no_elevation);
        ASSERT_FALSE(result) << "archive of " << data.size() << " bytes";
        if (!error.empty()) {
            EXPECT_EQ(result.error(), error);
        }
        EXPECT_EQ(tree(bundle), before);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(Install, EntriesThatWouldLandOutsideAreRefused) {
    struct Row {
        std::vector<TarEntry> entries;
        std::string error;
    };
    // "{tmp}" is the test's temporary folder; the bundle's working folders are two levels below it.
    const Row rows[] = {
        {{file_entry("QuorBel/../../escaped", "x")},
         "failed to unpack `QuorBel/../../escaped`: the entry would land outside the extraction directory"},
        {{file_entry("{tmp}/escaped", "x")},
         "failed to unpack `{tmp}/escaped`: the entry would land outside the extraction directory"},
        {{symlink_entry("QuorBel/out", "../.."), file_entry("QuorBel/out/escaped", "x")},
         "failed to unpack `QuorBel/out/escaped`: the entry would be written through a symbolic link"},
        {{dir_entry("QuorBel/d/"), symlink_entry("QuorBel/d/up", "{tmp}"),
          dir_entry("QuorBel/d/up/sentinel-dir/")},
         "failed to unpack `QuorBel/d/up/sentinel-dir/`: the entry would be written through a symbolic link"},
        {{hardlink_entry("QuorBel/sentinel", "QuorBel/../../sentinel")},
         "failed to unpack `QuorBel/../../sentinel`: the entry would land outside the extraction directory"},
        {{symlink_entry("QuorBel/up", "../.."), hardlink_entry("QuorBel/x", "QuorBel/up/sentinel"),
          file_entry("QuorBel/x", "through the link")},
         "failed to unpack `QuorBel/x`: the entry would be written through a symbolic link"},
        {{file_entry("QuorBel", "a file where the bundle's folder belongs")},
         "failed to unpack `QuorBel`: the entry would replace the extraction directory"},
        {{dir_entry("QuorBel/d/"), file_entry("QuorBel/d/f", "x"), file_entry("QuorBel/d", "x")},
         "failed to unpack `QuorBel/d`: Is a directory (os error 21)"},
    };
    for (const auto& row : rows) {
        Confined confined;
        auto& dir = confined.dir;
        fs::create_directories(dir / "outside");
        auto bundle = old_bundle(dir / "outside", "QuorBel");
        auto before = tree(dir.path());
        auto error = confined(row.error);
        auto result =
            install_update(target_of(bundle), verified(archive_of(confined(row.entries))), no_elevation);
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(tree(dir.path()), before) << error;
        confined.expect_untouched();
    }
}

TEST(Install, LinksMayStoreAnyTargetAndExistingPlacesAreReplaced) {
    Confined confined;
    // Three levels down, so that "../../.." from here is the temporary folder itself.
    auto target = confined.dir / "one/two/x";
    fs::create_directories(target);
    auto archive = bytes_of(make_tar_gz(confined({
        symlink_entry("Q/abs", "{tmp}/sentinel"),
        symlink_entry("Q/up", "../../.."),
        file_entry("Q/f", "first"),
        symlink_entry("Q/f", "elsewhere"),
        symlink_entry("Q/g", "{tmp}/sentinel"),
        file_entry("Q/g", "a file in place of the link", 0600),
        file_entry("Q/./a/./b", "dots vanish"),
        // Hard links to places directly under the top-level folder; one to a link is a link to the link.
        symlink_entry("Q/s", "g"),
        hardlink_entry("Q/h", "Q/s"),
        hardlink_entry("Q/h2", "Q/g"),
    })));
    auto result = extract_archive(archive, target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(target), (std::vector<std::string>{
                                "a dir 0755",
                                "a/b file 0644",
                                confined("abs link -> {tmp}/sentinel"),
                                "f link -> elsewhere",
                                "g file 0600",
                                "h link -> g",
                                "h2 file 0600",
                                "s link -> g",
                                "up link -> ../../..",
                            }));
    EXPECT_EQ(read_text(target / "g"), "a file in place of the link");
    EXPECT_TRUE(fs::equivalent(target / "h2", target / "g"));
    confined.expect_untouched();
}

TEST(Install, LargeFilesArriveWhole) {
    // Several pieces of the decompressed stream, and a file that spans them.
    std::string big(5 * 1024 * 1024 + 123, '\0');
    uint32_t x = 1;
    for (auto& c : big) {
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
    }
    TempDir dir;
    auto archive = archive_of({file_entry("Q/big.bin", big), file_entry("Q/small", "s")});
    ASSERT_TRUE(extract_archive(archive, dir.path()));
    EXPECT_EQ(read_text(dir / "big.bin") == big, true);
    EXPECT_EQ(read_text(dir / "small"), "s");
}

// The helper gets its paths as arguments, never through a shell: every character of the bundle's name is
// taken literally, on both swaps.
TEST(Install, HelperTakesEveryCharacterLiterally) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    for (bool exchange : {true, false}) {
        for (std::string name : {"Quo'rBel", "Quo\"rBel", "Quo\\rBel", "Q $(touch pwned) `x` *"}) {
            SCOPED_TRACE(name + (exchange ? " exchanged" : " in two renames"));
            TempDir dir;
            chmod(dir.path().c_str(), 0755); // the user may read the bundle's folder, not write it
            auto bundle = shared_bundle(dir.path(), name);
            auto archive = verified(archive_of(with_helper(portable)));
            auto install = [&](const Elevate& elevate) {
                return install_update(target_of(bundle), archive, elevate);
            };
            std::vector<std::string> env;
            if (!exchange)
                env.push_back("QUORBEL_INSTALL_TWO_STEP=1");
            // Run in the temporary folder: a word that escaped as a command would touch or glob only there.
            auto previous = fs::current_path();
            fs::current_path(dir.path());
            auto outcome = install_as_user(install, {}, env);
            EXPECT_EQ(outcome.outcome, "ok") << outcome.helper.messages;
            EXPECT_EQ(read_text(bundle / "quorbel"), "#!/bin/sh\necho new\n");
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(dir / "pwned"));

            // When the file handed over is gone, nothing changes.
            outcome = install_as_user(
                install, [](std::vector<std::string>& argv) { fs::remove(argument_of(argv, "--archive")); },
                env);
            fs::current_path(previous);
            EXPECT_EQ(outcome.outcome, "Failed to move the new app into place");
            EXPECT_EQ(read_text(bundle / "quorbel"), "#!/bin/sh\necho new\n");
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

TEST(Install, HelperMoveNeverNestsOneBundleInAnother) {
    // Between the two renames something else appears at the bundle path: the new tree is never moved into
    // it, and the old bundle goes back whole.
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir, handed;
    auto bundle = shared_bundle(dir.path(), "QuorBel");
    auto old = tree(bundle);
    auto bytes = archive_of(with_helper(portable));
    auto file = handed / "archive";
    write_text(file, std::string(bytes.begin(), bytes.end()));
    HelperRequest request{HelperRequest::Kind::Archive, file.string(), "0.2.0", "linux-x86_64", "",
                          verified(bytes).signatures()};
    auto run =
        run_helper_binary(helper_argv(bundle / "quorbel-install", request),
                          {"QUORBEL_INSTALL_TWO_STEP=1", "QUORBEL_INSTALL_STOP_AT=move-in"}, [&](pid_t) {
                              fs::create_directories(bundle);
                              write_text(bundle / "other", "another installer's");
                          });
    EXPECT_FALSE(run.exited && run.status == 0) << run.messages;
    EXPECT_EQ(tree(bundle), old);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(Install, StartUpCleanUpLeavesWorkingFoldersAloneWhileAnInstallationRuns) {
    TempDir dir;
    auto bundle = old_bundle(dir.path(), "QuorBel");
    // A tree of this application, as an installation unpacks it.
    auto working = dir / "orvix_updated_appAbC123";
    fs::create_directories(working / "half-unpacked");
    write_text(working / std::string(quorbel::bundle::marker_name), std::string(identifier) + "\n");
    {
        // The installation lock of the bundle's folder, as a running installation holds it (flock locks
        // belong to the open file, so this one stands for another process's).
        quorbel::Fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(flock(folder.get(), LOCK_EX), 0);
        clean_interrupted_installs(target_of(bundle));
        EXPECT_TRUE(fs::exists(working / "half-unpacked"));
    }
    clean_interrupted_installs(target_of(bundle));
    EXPECT_FALSE(fs::exists(working));
}

TEST(Install, PrivilegedInstallGivesTheNewBundleTheOldBundlesOwner) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    // A shared bundle is root's; its group is kept too.
    constexpr gid_t group = 4343;
    TempDir dir;
    chmod(dir.path().c_str(), 0755); // readable, not writable, by the user who installs
    auto bundle = shared_bundle(dir.path(), "QuorBel");
    ASSERT_EQ(shell("chown -R 0:4343 " + shell_quote(bundle.string())), 0);
    auto archive = verified(archive_of(with_helper(portable)));

    // The user, who may not write the bundle's folder, installs in a child process whose elevation hands the
    // helper's argument vector to this process (root), which runs it and answers with its status.
    auto outcome = install_as_user(
        [&](const Elevate& elevate) { return install_update(target_of(bundle), archive, elevate); });
    ASSERT_FALSE(outcome.argv.empty());
    EXPECT_EQ(outcome.outcome, "ok") << outcome.helper.messages;

    // The new bundle belongs to the old one's owner and group, not to the user who asked.
    EXPECT_EQ(read_text(bundle / "data/readme.txt"), "new data");
    for (const auto& path : {bundle, bundle / "quorbel", bundle / "data", bundle / "current"}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, group) << path;
    }

    // The old bundle is kept beside it as it was, with a record that only root may write, which the user's
    // own start trusts.
    auto kept = dir / ".QuorBel-previous-0.1.10";
    EXPECT_EQ(read_text(kept / "quorbel"), "old program");
    struct stat st;
    ASSERT_EQ(lstat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group);
    ASSERT_EQ(lstat((dir / ".QuorBel-previous.record").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    auto seen = as_test_user([&] {
        auto release = kept_release(target_of(bundle));
        return release ? release->version.value_or("?") : std::string("none");
    });
    EXPECT_EQ(seen.outcome, "0.1.10");
}

namespace {

// A name as the installer gives its working folders, unique enough to share the temp folder.
std::string working_name(const char* prefix) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix;
    for (int i = 0; i < 6; ++i)
        name += letters[randombytes_uniform(sizeof letters - 1)];
    return name;
}

// What a leftover working folder holds.
enum class Holds {
    UnpackedTree,
    MovedAside,
    CopiedTree,
    MovedAsideBefore,
    Empty,
    OtherFiles,
    OtherApplication
};

void fill(const fs::path& folder, Holds holds) {
    fs::create_directories(folder);
    auto marked = [](const fs::path& tree, const std::string& id) {
        fs::create_directories(tree);
        write_text(tree / "quorbel", "a program");
        write_text(tree / std::string(quorbel::bundle::marker_name), id + "\n");
    };
    switch (holds) {
    case Holds::UnpackedTree:
        return marked(folder, identifier);
    case Holds::MovedAside:
        return marked(folder / "current_app", identifier);
    case Holds::CopiedTree:
        return marked(folder / "new", identifier);
    // The privileged shell command of the releases before the helper moved the old bundle to "old".
    case Holds::MovedAsideBefore:
        return marked(folder / "old", identifier);
    case Holds::Empty:
        return;
    case Holds::OtherFiles:
        return write_text(folder / "notes.txt", "someone's notes");
    case Holds::OtherApplication:
        return marked(folder, "org.example.other");
    }
}

// Holds an installation's lock on a folder, as a running installation does, while it lives.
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

// A clean-up at start removes only working folders that are provably this application's and idle: a
// second copy started while another installation waits at the administrator prompt must not take its
// unpacked tree, beside its own bundle (the temp folder may be a bundle's folder) or in the temp
// folder.
TEST(Install, CleanUpRemovesOnlyIdleLeftoversOfThisApplication) {
    enum class Where { Beside, Temp };
    struct Row {
        const char* name;
        Where where;
        Holds holds;
        bool locked;
        bool other_owner;
        bool removed;
    };
    const Row rows[] = {
        {"unpacked tree", Where::Beside, Holds::UnpackedTree, false, false, true},
        {"old bundle moved aside", Where::Beside, Holds::MovedAside, false, false, true},
        {"empty, killed before unpacking", Where::Beside, Holds::Empty, false, false, true},
        {"an earlier release's privileged command: the copied tree", Where::Beside, Holds::CopiedTree, false,
         false, true},
        {"an earlier release's privileged command: the old bundle", Where::Beside, Holds::MovedAsideBefore,
         false, false, true},
        {"unpacked tree of a running installation", Where::Beside, Holds::UnpackedTree, true, false, false},
        {"files without a marker", Where::Beside, Holds::OtherFiles, false, false, false},
        {"another application's bundle", Where::Beside, Holds::OtherApplication, false, false, false},
        {"another user's unpacked tree", Where::Beside, Holds::UnpackedTree, false, true, false},
        {"temp: unpacked tree", Where::Temp, Holds::UnpackedTree, false, false, true},
        {"temp: unpacked tree of a running installation", Where::Temp, Holds::UnpackedTree, true, false,
         false},
        {"temp: empty, maybe another program's", Where::Temp, Holds::Empty, false, false, false},
        {"temp: files without a marker", Where::Temp, Holds::OtherFiles, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.other_owner && geteuid() != 0)
            continue;
        TempDir dir;
        auto bundle = old_bundle(dir.path(), "QuorBel");
        auto before = tree(bundle);
        auto leftover = (row.where == Where::Beside ? dir.path() : fs::temp_directory_path()) /
                        working_name("orvix_updated_app");
        fill(leftover, row.holds);
        if (row.other_owner) {
            ASSERT_EQ(chown(leftover.c_str(), 1234, 1234), 0);
        }
        {
            std::optional<Locked> lock;
            if (row.locked)
                lock.emplace(leftover);
            clean_interrupted_installs(target_of(bundle));
        }
        EXPECT_EQ(!fs::exists(leftover), row.removed);
        EXPECT_EQ(tree(bundle), before);
        std::error_code ignored;
        fs::remove_all(leftover, ignored);
    }
}

// A privileged shell command of the releases before the helper, killed between its two renames, left the
// bundle path empty and the old bundle in "old" of its working folder: the start puts it back.
TEST(Install, CleanUpPutsBackWhatAnEarlierReleasesPrivilegedCommandMovedAside) {
    TempDir dir;
    auto bundle = old_bundle(dir.path(), "QuorBel");
    auto before = tree(bundle);
    auto leftover = dir.path() / working_name("orvix_updated_app");
    fs::create_directories(leftover);
    fs::rename(bundle, leftover / "old");
    fill(leftover, Holds::CopiedTree);
    clean_interrupted_installs(target_of(bundle));
    EXPECT_EQ(tree(bundle), before);
    EXPECT_FALSE(fs::exists(leftover));
}

// The helper runs as root in a folder that may be shared: before it installs, it removes only root's and the
// invoking user's leftovers, only idle ones, and only empty ones or those holding this application's bundle.
TEST(Install, HelperRemovesOnlyIdleLeftoversOfRootAndTheUser) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    enum class Owner { Root, User, Other };
    struct Row {
        const char* name;
        Owner owner;
        Holds holds;
        bool locked;
        bool removed;
    };
    const Row rows[] = {
        {"root's unpacked tree", Owner::Root, Holds::UnpackedTree, false, true},
        {"root's empty one, killed before unpacking", Owner::Root, Holds::Empty, false, true},
        {"the user's unpacked tree", Owner::User, Holds::UnpackedTree, false, true},
        {"the user's old bundle moved aside", Owner::User, Holds::MovedAside, false, true},
        {"another user's unpacked tree", Owner::Other, Holds::UnpackedTree, false, false},
        {"another user's empty one", Owner::Other, Holds::Empty, false, false},
        {"the user's tree of a running installation", Owner::User, Holds::UnpackedTree, true, false},
        {"root's files without a marker", Owner::Root, Holds::OtherFiles, false, false},
        {"root's tree of another application", Owner::Root, Holds::OtherApplication, false, false},
    };
    auto bytes = make_tar_gz(released(
        with_helper({dir_entry("QuorBel/"), file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n"),
                     file_entry("QuorBel/quorbel", "new program", 0755)})));
    auto signatures = verified(bytes).signatures();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir, handed;
        auto bundle = shared_bundle(dir.path(), "QuorBel");
        auto leftover = dir / working_name("orvix_updated_app");
        fill(leftover, row.holds);
        if (row.owner != Owner::Root) {
            ASSERT_EQ(shell("chown -R " + std::to_string(row.owner == Owner::User ? test_uid : 1234) + " " +
                            shell_quote(leftover.string())),
                      0);
        }
        std::optional<Locked> lock;
        if (row.locked)
            lock.emplace(leftover);
        HelperRequest request{HelperRequest::Kind::Archive,
                              (handed / "archive").string(),
                              "0.2.0",
                              "linux-x86_64",
                              "",
                              signatures};
        write_text(request.file, bytes);
        auto run =
            run_helper_binary(helper_argv(bundle / "quorbel-install", request), {invoked_by(test_uid)});
        EXPECT_TRUE(run.exited && run.status == 0) << run.messages;
        EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
        EXPECT_EQ(!fs::exists(leftover), row.removed);
    }
}

// The helper runs as root on what its caller hands it: whatever it cannot vouch for is refused before
// anything changes, with one line on standard error and a non-zero status, and nothing it reads can hold it
// up.
TEST(Install, HelperRefusesWhatItCannotVouchFor) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    auto bytes = make_tar_gz(released(
        with_helper({dir_entry("QuorBel/"), file_entry("QuorBel/.bundle-identifier", "app.quorbel.desktop\n"),
                     file_entry("QuorBel/quorbel", "new program", 0755)})));
    auto signature = verified(bytes).signatures()[0];
    TempDir strangers;
    MinisignKey stranger(strangers.path() / "key");
    using Argv = std::vector<std::string>;
    struct Row {
        const char* name;
        // Changes the bundle's folder `dir`, the bundle or the handed file; then the helper's arguments.
        std::function<void(const fs::path& dir, const fs::path& bundle, const fs::path& file)> prepare;
        std::function<void(Argv&)> change;
        const char* said; // in the line on standard error
    };
    auto set = [](const std::string& option, const std::string& value) {
        return [=](Argv& argv) {
            for (std::size_t i = 1; i + 1 < argv.size(); ++i)
                if (argv[i] == option)
                    argv[i + 1] = value;
        };
    };
    auto nothing = [](const fs::path&, const fs::path&, const fs::path&) {};
    const Row rows[] = {
        {"a bundle that is not root's",
         [](const fs::path&, const fs::path& bundle, const fs::path&) {
             EXPECT_EQ(chown(bundle.c_str(), 1234, 1234), 0);
         },
         {},
         "is not a folder of root's that only root may write"},
        {"a bundle folder that others may write",
         [](const fs::path& dir, const fs::path&, const fs::path&) { chmod(dir.c_str(), 0777); },
         {},
         "is not a folder of root's that only root may write"},
        {"a helper that others may write",
         [](const fs::path&, const fs::path& bundle, const fs::path&) {
             chmod((bundle / "quorbel-install").c_str(), 0757);
         },
         {},
         "is not a file of root's that only root may write"},
        {"an offered version that is not newer than its own", nothing, set("--version", "0.1.10"),
         "the offered version 0.1.10 is not newer than the installed 0.1.10"},
        {"a signature by a key it does not trust", nothing, set("--signature", stranger.sign(bytes)),
         "UnexpectedKeyId"},
        {"a FIFO in place of the file",
         [](const fs::path&, const fs::path&, const fs::path& file) {
             fs::remove(file);
             EXPECT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         {},
         "is not a regular file"},
        {"an argument it does not know", nothing,
         [](Argv& argv) {
             argv.insert(argv.end(), {"--bundle", "/"});
         },
         "unknown argument `--bundle`"},
        {"an option given twice", nothing,
         [](Argv& argv) {
             argv.insert(argv.end(), {"--version", "9.0.0"});
         },
         "`--version` is given twice"},
        {"no signature", nothing, [](Argv& argv) { argv.resize(argv.size() - 2); },
         "at least one --signature"},
        {"a delta from another release than its own", nothing,
         [](Argv& argv) {
             argv[1] = "--delta";
             argv.insert(argv.end(), {"--from", "0.1.9"});
         },
         "the delta applies to 0.1.9, not to the installed 0.1.10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir, handed;
        auto bundle = shared_bundle(dir.path(), "QuorBel");
        auto file = handed / "archive";
        write_text(file, bytes);
        row.prepare(dir.path(), bundle, file);
        auto before = tree(bundle);
        auto argv = helper_argv(
            bundle / "quorbel-install",
            {HelperRequest::Kind::Archive, file.string(), "0.2.0", "linux-x86_64", "", {signature}});
        if (row.change)
            row.change(argv);
        auto run = run_helper_binary(argv, {invoked_by(test_uid)});
        EXPECT_TRUE(run.exited && run.status == 1) << run.status;
        EXPECT_TRUE(run.messages.starts_with("quorbel-install: ")) << run.messages;
        EXPECT_NE(run.messages.find(row.said), std::string::npos) << run.messages;
        EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), '\n'), 1) << run.messages;
        chmod(dir.path().c_str(), 0700);
        EXPECT_EQ(tree(bundle), before);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

// As a user (root passes every permission check): an old bundle that cannot be removed is reported
// and tried again at the next start; read-only folders of the user's own are made writable to remove
// them or to move the bundle aside, without asking for administrator rights.
TEST(Install, AsAUserOldBundlesAreRemovedOrReported) {
    struct Row {
        const char* name;
        bool exchange;
        bool root_owned; // unpacked with sudo tar in the user's folder
        const char* read_only;
    };
    const Row rows[] = {
        {"unpacked with sudo tar, exchange", true, true, nullptr},
        {"a read-only folder in the old bundle, exchange", true, false, "data"},
        {"a read-only folder in the old bundle, two steps", false, false, "data"},
        {"a read-only bundle folder, exchange", true, false, "."},
        {"a read-only bundle folder, two steps", false, false, "."},
    };
    auto archive = verified(archive_of(portable));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.root_owned && geteuid() != 0)
            continue;
        TempDir dir;
        auto bundle = old_bundle(dir.path(), "QuorBel");
        give_to_test_user(dir.path());
        if (row.root_owned) {
            ASSERT_EQ(shell("chown -R 0:0 '" + bundle.string() + "'"), 0);
        }
        if (row.read_only) {
            ASSERT_EQ(chmod((bundle / row.read_only).c_str(), 0555), 0);
        }
        auto installed = as_test_user([&] {
            InstallOptions options;
            options.atomic_exchange = row.exchange;
            auto result = install_update(target_of(bundle), archive, no_elevation, options);
            return result ? std::string("ok") : result.error();
        });
        EXPECT_EQ(installed.outcome, "ok");
        EXPECT_EQ(read_text(bundle / "quorbel"), "#!/bin/sh\necho new\n");
        // What the start reports, and what it hands on to tell the person: each leftover's folder, inode and
        // errno.
        auto next_start = [&] {
            return as_test_user([&] {
                std::string staying;
                for (const auto& leftover : clean_interrupted_installs(target_of(bundle)))
                    staying += leftover.folder.string() + " " + std::to_string(leftover.inode) + " " +
                               std::to_string(leftover.error) + "\n";
                return staying;
            });
        };
        EXPECT_EQ(installed.messages, "");
        if (!row.root_owned) {
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
            continue;
        }
        // The old bundle is kept beside the new one as it was, root's. The next update removes it, which the
        // user may not: it stays, reported, and the next start tries again; once it may be removed, it goes.
        auto kept = dir / ".QuorBel-previous-0.1.10";
        ASSERT_TRUE(fs::is_directory(kept));
        auto updated = as_test_user([&] {
            auto result = install_update(target_of(bundle), archive, no_elevation);
            return result ? std::string("ok") : result.error();
        });
        EXPECT_EQ(updated.outcome, "ok");
        auto reported =
            "quorbel: could not remove " + kept.string() +
            ": Permission denied (os error 13); the next start tries again, or remove it by hand\n";
        EXPECT_EQ(updated.messages, reported);
        auto again = next_start();
        EXPECT_EQ(again.messages, reported);
        struct stat st;
        ASSERT_EQ(lstat(kept.c_str(), &st), 0);
        EXPECT_EQ(again.outcome, kept.string() + " " + std::to_string(st.st_ino) + " 13\n");
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        give_to_test_user(kept);
        auto gone = next_start();
        EXPECT_EQ(gone.messages, "");
        EXPECT_EQ(gone.outcome, "");
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

// Decided before any byte is fetched: a folder the user may not write takes administrator rights, and without
// a program to ask for them the answer names the folder and what the user can do.
TEST(Install, AFolderTheUserMayNotWriteNeedsAProgramThatAsksForRights) {
    TempDir dir;
    auto bundle = old_bundle(dir.path(), "QuorBel");
    give_to_test_user(bundle);
    chmod(dir.path().c_str(), 0755); // readable, not writable, by the test user
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        if (!become_test_user())
            _exit(2);
        std::string text;
        for (bool can_elevate : {false, true}) {
            auto can = check_can_install(target_of(bundle), std::nullopt,
                                         can_elevate ? Elevation::MayAsk : Elevation::Never);
            text += (can ? std::string("ok") : can.error()) + "\n";
        }
        (void)!write(answer[1], text.data(), text.size());
        _exit(0);
    }
    close(answer[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    close(answer[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (geteuid() != 0 && access(dir.path().c_str(), W_OK) == 0)
        GTEST_SKIP() << "this user may write the folder";
    EXPECT_EQ(got,
              "QuorBel cannot replace itself: " + dir.path().string() +
                  " may not be written, and no program to ask for administrator rights is installed. Nothing "
                  "was downloaded. To update, move QuorBel to a folder you may write to, or ask an "
                  "administrator to install it.\nok\n");
}
