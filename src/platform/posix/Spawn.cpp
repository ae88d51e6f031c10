// Starting a program that outlives us and is no child of ours (the URL launcher, the file manager fallback).
#include "platform/posix/Posix.h"

#include "base/OsError.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <optional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorbel::posix {

namespace {

// Searched before forking: between fork and exec only async-signal-safe calls are allowed, and execvp is not
// one.
std::optional<std::string> find_program(const std::string& name, int& error) {
    error = ENOENT;
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) == 0)
            return name;
        error = errno;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // A program that exists but may not be run says more than "not found".
        if (errno == EACCES)
            error = EACCES;
        if (colon == std::string_view::npos)
            return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

void write_errno_and_exit(int fd, int error) {
    // Nothing to do if the parent is gone: the write is only a report.
    [[maybe_unused]] auto written = write(fd, &error, sizeof error);
    _exit(127);
}

} // namespace

Result<> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty())
        return failure(error_text(EINVAL));
    int search_error = 0;
    auto program = find_program(argv.front(), search_error);
    if (!program)
        return failure(error_text(search_error));

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful exec closes it, which reads as
    // EOF.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return failure(error_text(errno));

    pid_t middle = fork();
    if (middle < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return failure(error_text(error));
    }
    if (middle == 0) {
        close(report[0]);
        if (setsid() < 0)
            write_errno_and_exit(report[1], errno);
        pid_t launcher = fork();
        if (launcher < 0)
            write_errno_and_exit(report[1], errno);
        if (launcher > 0)
            _exit(0); // The launcher is re-parented to init (or the nearest subreaper).

        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            write_errno_and_exit(report[1], errno);
        for (int fd = 0; fd <= 2; ++fd) {
            if (dup2(null_fd, fd) < 0)
                write_errno_and_exit(report[1], errno);
        }
        if (null_fd > 2)
            close(null_fd);
        // Our sockets and files must not live on in the launched program (a browser may run for days).
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(program->c_str(), args.data(), environ);
        write_errno_and_exit(report[1], errno);
    }

    close(report[1]);
    // Not fatal: the middle child only forks and ends; the pipe tells whether the program started.
    (void)wait_child(middle, argv.front());
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error))
        return failure(error_text(exec_error));
    return {};
}

} // namespace quorbel::posix
