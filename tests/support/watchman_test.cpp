// A C++ test's helpers end when the test process is killed (Watchman.h): a stand-in test process starts a
// helper in the helper group and one in a session of its own, then kills itself.
#include "support/Watchman.h"

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace {

pid_t start(std::vector<std::string> arguments, pid_t group) {
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, group);
    }
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

} // namespace

TEST(Watchman, HelpersEndWhenTheTestProcessIsKilled) {
    // Orphaned helpers come to this process, which reaps them, so that an ended one reads as gone.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t stand_in = fork();
    ASSERT_GE(stand_in, 0);
    if (stand_in == 0) {
        close(fds[0]);
        pid_t group = quorbel::testing::helper_group();
        std::array<pid_t, 2> helpers{start({"sleep", "600"}, group), start({"setsid", "sleep", "600"}, 0)};
        [[maybe_unused]] auto written = write(fds[1], helpers.data(), sizeof helpers);
        raise(SIGKILL);
    }
    close(fds[1]);
    std::array<pid_t, 2> helpers{};
    ASSERT_EQ(read(fds[0], helpers.data(), sizeof helpers), static_cast<ssize_t>(sizeof helpers));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(stand_in, &status, 0), stand_in);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (pid_t helper : helpers)
        EXPECT_GT(helper, 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((alive(helpers[0]) || alive(helpers[1])) && std::chrono::steady_clock::now() < deadline) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive(helpers[0])) << "the helper in the group outlived the test";
    EXPECT_FALSE(alive(helpers[1])) << "the helper in a session of its own outlived the test";
}
