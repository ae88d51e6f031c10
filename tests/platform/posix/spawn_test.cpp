// The detached launcher for real: a stand-in `xdg-open` script first on PATH reports how it was started.
#include "platform/posix/Posix.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace quorbel;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 10 ms and gives up after 20 seconds, so a program that did not start fails the test
// instead of hanging it.
bool wait_for_file(const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The test and the launched script talk through files in m_dir: the script writes `args` and
// `report`, waits for `release`, and then writes `finished`.
class Launcher : public ::testing::Test {
  protected:
    // The script writes to .tmp names and renames them, so a file that exists is complete; `args`
    // is moved before `report`, so waiting for `report` covers both. Its sed call drops everything
    // up to the closing bracket of the program name in /proc/PID/stat, after which the fields are
    // state, parent, process group and session; that is why it prints $2, $3 and $4.
    void SetUp() override {
        // The process id keeps test programs that run side by side apart; the removal clears what
        // an earlier process with the same id may have left.
        m_dir = fs::temp_directory_path() / ("quorbel-launcher-" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "bin");
        // Records its arguments, its parent, session and process group, what its stdio are and which files it
        // holds open; then waits until the test lets it finish.
        write_program("xdg-open", R"(#!/bin/sh
out="$QUORBEL_TEST_DIR"
printf '%s\n' "$@" > "$out/args.tmp"
fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)
open_files=$(ls -l /proc/$$/fd/)
set -- $(sed 's/^.*) //' /proc/$$/stat)
printf 'pid %s\nppid %s\npgrp %s\nsession %s\nfd0 %s\nfd1 %s\nfd2 %s\n%s\n' \
  "$$" "$2" "$3" "$4" "$fd0" "$fd1" "$fd2" "$open_files" > "$out/report.tmp"
mv "$out/args.tmp" "$out/args"
mv "$out/report.tmp" "$out/report"
while [ ! -e "$out/release" ]; do sleep 0.05; done
echo done > "$out/finished"
)");
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", ((m_dir / "bin").string() + ":" + m_old_path).c_str(), 1);
        setenv("QUORBEL_TEST_DIR", m_dir.c_str(), 1);
    }

    void TearDown() override {
        // Written even if the test failed half-way, since the script loops until this file exists.
        std::ofstream(m_dir / "release") << "";
        setenv("PATH", m_old_path.c_str(), 1);
        // Let a still-running stand-in see the release file before its folder goes.
        if (fs::exists(m_dir / "report"))
            wait_for_file(m_dir / "finished");
        fs::remove_all(m_dir);
    }

    void write_program(const std::string& name, const std::string& text,
                       fs::perms perms = fs::perms::owner_all) {
        // The temporary stream is closed at the end of this statement. That has to happen before
        // the file is run, because Linux refuses to execute a file that is still open for writing.
        std::ofstream(m_dir / "bin" / name) << text;
        fs::permissions(m_dir / "bin" / name, perms);
    }

    std::string report_value(const std::string& report, const std::string& key) {
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            // The space is part of the match and is skipped with the key: for "session 42" and the
            // key `session`, the value starts at position 8 and is "42".
            if (line.starts_with(key + " "))
                return line.substr(key.size() + 1);
        }
        return "<" + key + " missing>";
    }

    fs::path m_dir;
    std::string m_old_path;
};

} // namespace

TEST_F(Launcher, StartsTheProgramDetachedWithNullStdioAndReturnsWithoutWaitingForIt) {
    // A file of ours that the launched program must not inherit.
    int probe = open((m_dir / "inherited-probe").c_str(), O_CREAT | O_WRONLY, 0600);
    // The file is opened without O_CLOEXEC, so the descriptor would pass through an exec unless
    // the launcher sees to it.
    ASSERT_GE(probe, 0);

    // The space, quotes, ampersand, hash and $(id) would be split or run by a shell. The script
    // prints each argument on its own line, so `args` holding exactly this text shows that it
    // arrived as one untouched argument.
    const std::string url = "https://example.com/a b?q=1&r='2'#$(id)";
    auto started = posix::spawn_detached({"xdg-open", url});
    // Closed only after the launch, so that it was open at the moment the program was started.
    close(probe);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_file(m_dir / "report"));

    // Returned while the program is still running: it only finishes once released.
    EXPECT_FALSE(fs::exists(m_dir / "finished"));
    EXPECT_EQ(read_file(m_dir / "args"), url + "\n");

    auto report = read_file(m_dir / "report");
    SCOPED_TRACE(report);
    // If a value is missing, report_value gives a text in angle brackets; stol throws on it and
    // the test fails here.
    auto pid = std::stol(report_value(report, "pid"));
    auto ppid = std::stol(report_value(report, "ppid"));
    auto session = std::stol(report_value(report, "session"));
    // A different parent means that the program is no child of this process, which therefore does
    // not have to reap it.
    EXPECT_NE(ppid, getpid()) << "not re-parented";
    EXPECT_NE(session, getsid(0)) << "still in our session";
    // The id of a session is the process id of its leader, so a difference between the two shows
    // that the program does not lead its session.
    EXPECT_NE(session, pid) << "a session leader could acquire a controlling terminal";
    for (const char* fd : {"fd0", "fd1", "fd2"})
        EXPECT_EQ(report_value(report, fd), "/dev/null") << fd;
    // The report ends with a long listing of the script's descriptors, which shows the path behind
    // each one, so an inherited probe would appear by name.
    EXPECT_EQ(report.find("inherited-probe"), std::string::npos);

    std::ofstream(m_dir / "release") << "";
    EXPECT_TRUE(wait_for_file(m_dir / "finished"));
}

TEST_F(Launcher, ReportsWhyTheProgramCouldNotBeStarted) {
    // Readable and writable but without an execute bit, to tell a program that is found but not
    // permitted from one that is absent.
    write_program("not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    // Executable, but no format the system can run: only the exec itself fails, in the detached process.
    write_program("bad-format", "no interpreter line\n");
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // A name with a slash is taken as a path, a bare one is looked up on PATH; `not-executable` is
    // tried both ways and must give the same reason. For `bad-format` the failure itself is
    // expected: execvp, for one, would hand such a file to the shell instead. An empty name counts
    // as not found.
    const std::vector<Case> cases = {
        {{"quorbel-no-such-program", "x"}, "No such file or directory"},
        {{(m_dir / "bin" / "missing").string()}, "No such file or directory"},
        {{(m_dir / "bin" / "not-executable").string()}, "Permission denied"},
        {{"not-executable"}, "Permission denied"},
        {{(m_dir / "bin" / "bad-format").string()}, "Exec format error"},
        {{""}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.front());
        auto started = posix::spawn_detached(c.argv);
        // The assert comes before error() is read, which has a meaning only for a failed start.
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
    }
}
