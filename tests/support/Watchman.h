// Helper processes (servers, X displays, buses, copies of the program) that end with the test process however
// it ends, also when it crashes or is killed: tests/support/watchman.py watches this process and ends them.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace quorbel::testing {

// The process group that helpers are started in (posix_spawnattr_setpgroup, setpgid). The first call starts
// the watchman and exports QUORBEL_TEST_WATCH, by which it also finds helpers that left the group; call it
// before starting any helper and before other threads run. Returns -1 if the watchman could not start.
inline pid_t helper_group() {
    static const pid_t group = [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return pid_t{-1};
        std::string token = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::string python = "python3", script = QUORBEL_WATCHMAN;
        char* argv[] = {python.data(), script.data(), token.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        // The write end stays open, in this process only, until it ends: then the watchman reads end-of-file.
        if (pid < 0) {
            close(fds[1]);
            return pid_t{-1};
        }
        setenv("QUORBEL_TEST_WATCH", token.c_str(), 1);
        return pid;
    }();
    return group;
}

} // namespace quorbel::testing
