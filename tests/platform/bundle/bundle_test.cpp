// The bundle's rules on real files: where the bundle of an executable lies, and which program a restart
// starts in the Contents/MacOS layout.
#include "platform/bundle/Bundle.h"
#include "platform/bundle/BundleFixture.h"
#include "support/FifoFreer.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quorbel::bundle;
using namespace quorbel::testing;
namespace fs = std::filesystem;

TEST(BundlePath, FromTheExecutable) {
    // With Contents/MacOS in the path the bundle is the folder above Contents; otherwise it is the
    // folder of the executable. The MacOSX row gives /x and not /x/Contents/MacOSX, so this match
    // is looser than the one relaunch_program makes. A bare file name has no folder to give and
    // yields the error.
    const std::pair<const char*, const char*> rows[] = {
        {"/Applications/QuorBel.app/Contents/MacOS/quorbel", "/Applications/QuorBel.app"},
        {"/opt/QuorBel/quorbel", "/opt/QuorBel"},
        {"/x/Contents/MacOSX/q", "/x"},
        {"/quorbel", "/"},
        {"quorbel", "Failed to determine updater package extract path."},
    };
    for (auto [exe, bundle] : rows) {
        // Path and error text share the second column: whichever the call returned is compared
        // with it.
        auto path = bundle_path_of(exe);
        EXPECT_EQ(path ? path->string() : path.error().text(), bundle) << exe;
    }
}

TEST(RelaunchProgram, InTheContentsLayoutTheOneItsInfoPlistNames) {
    // No program file is created in the scratch folder, so the answers rest on the path and the
    // Info.plist alone. A list that names no executable, or cannot be parsed, leaves the program
    // that was passed in.
    for (const auto& row : relaunch_rows()) {
        ScratchFolder dir;
        auto macos = dir.path / "QuorBel.app/Contents/MacOS";
        fs::create_directories(macos);
        // An empty text stands for a bundle without the file, so nothing is written for that row.
        if (!row.plist.empty())
            write_file(dir.path / "QuorBel.app/Contents/Info.plist", row.plist);
        EXPECT_EQ(relaunch_program((macos / "quorbel").string()), (macos / row.started).string());
    }
    // Only a folder named exactly MacOS inside one named exactly Contents counts.
    EXPECT_EQ(relaunch_program("/a/contents/MacOS/q"), "/a/contents/MacOS/q");
    EXPECT_EQ(relaunch_program("/a/Contents/macos/q"), "/a/Contents/macos/q");
}

TEST(RelaunchProgram, InfoPlistIsNeverReadThroughALinkNorBeyondOneMebibyte) {
    ScratchFolder dir;
    auto contents = dir.path / "QuorBel.app/Contents";
    auto program = (contents / "MacOS/quorbel").string();
    fs::create_directories(contents / "MacOS");
    // The link's target is a valid list naming quorbel-next, so following the link would change
    // the result; getting `program` back shows that it was not followed.
    write_file(dir.path / "elsewhere.plist", info_plist("quorbel-next", false));
    fs::create_symlink(dir.path / "elsewhere.plist", contents / "Info.plist");
    EXPECT_EQ(relaunch_program(program), program);

    fs::remove(contents / "Info.plist");
    auto large = info_plist("quorbel-next", false);
    // The 6 is the length of "<dict>", so the 1048576 spaces land between two tags, where
    // whitespace has no meaning. The list stays valid and, with its own text added, exceeds one
    // mebibyte: size is the only ground for passing it over.
    large.insert(large.find("<dict>") + 6, std::string(1 << 20, ' '));
    write_file(contents / "Info.plist", large);
    EXPECT_EQ(relaunch_program(program), program);
    // Nor waited on: a FIFO there is not a regular file.
    fs::remove(contents / "Info.plist");
    ASSERT_EQ(mkfifo((contents / "Info.plist").c_str(), 0644), 0);
    // Opening a FIFO for reading normally blocks until a writer opens it. The freer is set up
    // before the call so that such a wait would be ended and reported by finish() instead of
    // hanging the test.
    FifoFreer freer(contents / "Info.plist");
    EXPECT_EQ(relaunch_program(program), program);
    EXPECT_FALSE(freer.finish()) << "the restart waited on the FIFO";

    fs::remove(contents / "Info.plist");
    // The counter-check: the same list as a plain, small file is obeyed, so the refusals above
    // came from the link, the size and the file type, not from the content.
    write_file(contents / "Info.plist", info_plist("quorbel-next", false));
    EXPECT_EQ(relaunch_program(program), (contents / "MacOS/quorbel-next").string());
}

TEST(BundleMarker, AnEmptyIdentifierNeverMatchesAnEmptyMarker) {
    // The line-break rows matter because the whitespace around a marker is not part of its name:
    // once it is dropped, "\n" and "" would be equal. The last two rows leave only one side empty.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""}, {"\n", ""}, {" \r\n", ""}, {"app.quorbel.desktop\n", ""}, {"", "app.quorbel.desktop"},
    };
    for (auto [marker, identifier] : rows) {
        SCOPED_TRACE(std::string("marker `") + marker + "`, identifier `" + identifier + "`");
        ScratchFolder dir;
        auto flat = dir.path / "QuorBel";
        auto contents = dir.path / "QuorBel.app/Contents/Resources";
        fs::create_directories(flat);
        fs::create_directories(contents);
        for (const auto& folder : {flat, contents}) {
            // The marker is written to both places it can lie in: directly in a flat folder, and
            // under Contents/Resources of an .app. marker_names is given the file itself,
            // holds_marked_bundle the bundle's folder.
            std::ofstream(folder / marker_name) << marker;
            EXPECT_FALSE(marker_names(folder / marker_name, identifier));
        }
        EXPECT_FALSE(holds_marked_bundle(flat, identifier));
        EXPECT_FALSE(holds_marked_bundle(dir.path / "QuorBel.app", identifier));
    }
    // The same folders with an identifier that the marker names.
    ScratchFolder dir;
    std::ofstream(dir.path / marker_name) << "app.quorbel.desktop\n";
    // The trailing newline does not prevent the match, which shows that the refusals above came
    // from the empty texts.
    EXPECT_TRUE(holds_marked_bundle(dir.path, "app.quorbel.desktop"));
}
