// Running the real installation helper (quorbel-install) in tests: as root, from a bundle it is copied into,
// on files signed with the key the test build's configuration trusts; and a user's installation whose
// elevation hands the helper's argument vector to the test process, which runs it as the elevation program
// would.
#pragma once

#include "updater/UpdaterTestSupport.h"
#include "updater/install/Helper.h"
#include "updater/install/Install.h"

#include <csignal>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace quorbel::testing {

// Why the helper cannot run here, or nothing: it must run as root, with the test build's key.
inline std::optional<std::string> helper_unavailable() {
    if (geteuid() != 0)
        return "needs root: the installation helper runs only as root";
    if (test_fixtures().empty() || !fs::exists(fs::path(test_fixtures()) / "minisign.key"))
        return "needs the test build's fixtures: the key the helper trusts";
    return std::nullopt;
}

// The helper as the tests build it (with the step hooks of test builds, see src/helper/Main.cpp).
inline fs::path helper_binary() {
#ifdef QUORBEL_INSTALL_HELPER
    return QUORBEL_INSTALL_HELPER;
#else
    return {};
#endif
}

inline std::string helper_bytes() {
    static const std::string bytes = read_text(helper_binary());
    return bytes;
}

// Puts the helper beside the program of the portable bundle `bundle`.
inline void add_helper(const fs::path& bundle) {
    write_text(bundle / std::string(updater::helper_name), helper_bytes());
    chmod((bundle / std::string(updater::helper_name)).c_str(), 0755);
}

struct HelperRun {
    bool exited = false;
    int status = -1;      // the exit status, or the signal that ended it
    std::string messages; // what it wrote to standard error
};

// Runs `argv` (argv[0] the helper in a bundle) with `env` ("NAME=value") added to this environment. When the
// helper stops itself (QUORBEL_INSTALL_STOP_AT), `stopped` runs and the helper then goes on.
inline HelperRun run_helper_binary(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {},
                                   const std::function<void(pid_t)>& stopped = {}) {
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    FILE* messages = std::tmpfile();
    HelperRun run;
    if (!messages)
        return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(messages), STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, WUNTRACED) == pid) {
        if (!WIFSTOPPED(status))
            break;
        if (stopped)
            stopped(pid);
        kill(pid, SIGCONT);
    }
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::rewind(messages);
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, messages)) > 0;)
        run.messages.append(buffer, n);
    std::fclose(messages);
    return run;
}

// The environment the elevation program gives the helper: the user who asked (sudo's variable).
inline std::string invoked_by(uid_t user) {
    return "SUDO_UID=" + std::to_string(user);
}

struct UserInstall {
    std::string outcome;           // "ok", or the installation's error
    std::vector<std::string> argv; // what the elevation was asked to run; empty when it was not asked
    HelperRun helper;              // how the helper ended
};

// The test user (test_uid) runs `install` in a child process; its elevation hands the argument vector to
// this process (root), which calls `before_helper` (where a test may change what the user handed over) and
// runs the helper as the elevation program would, with `env` and the user's id, and answers with its
// outcome.
inline UserInstall install_as_user(const std::function<Result<>(const updater::Elevate&)>& install,
                                   const std::function<void(std::vector<std::string>&)>& before_helper = {},
                                   const std::vector<std::string>& env = {}) {
    int to_root[2], from_root[2], outcome[2];
    if (pipe(to_root) != 0 || pipe(from_root) != 0 || pipe(outcome) != 0)
        return {"<no pipe>", {}, {}};
    pid_t pid = fork();
    if (pid == 0) {
        close(to_root[0]);
        close(from_root[1]);
        close(outcome[0]);
        std::string text;
        if (!become_test_user()) {
            text = "<cannot become the test user>";
        } else {
            auto elevate = [&](const std::vector<std::string>& argv) -> Result<> {
                std::string message;
                for (const auto& a : argv)
                    message.append(a).push_back('\0');
                (void)!write(to_root[1], message.data(), message.size());
                close(to_root[1]);
                char status = 1;
                (void)!read(from_root[0], &status, 1);
                return status == 0 ? Result<>{} : failure("the helper failed");
            };
            auto result = install(elevate);
            text = result ? "ok" : result.error().text();
        }
        (void)!write(outcome[1], text.data(), text.size());
        _exit(0);
    }
    close(to_root[1]);
    close(from_root[0]);
    close(outcome[1]);
    UserInstall result;
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = read(to_root[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    close(to_root[0]);
    for (std::size_t start = 0; start < message.size();) {
        auto end = message.find('\0', start);
        result.argv.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    char status = 1;
    if (!result.argv.empty()) {
        if (before_helper)
            before_helper(result.argv);
        auto environment = env;
        environment.push_back(invoked_by(test_uid));
        result.helper = run_helper_binary(result.argv, environment);
        status = result.helper.exited && result.helper.status == 0 ? 0 : 1;
    }
    // Only an installation that asked waits for the answer.
    if (!result.argv.empty())
        (void)!write(from_root[1], &status, 1);
    close(from_root[1]);
    for (ssize_t n; (n = read(outcome[0], buffer, sizeof buffer)) > 0;)
        result.outcome.append(buffer, static_cast<std::size_t>(n));
    close(outcome[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

// The value after `option` in a helper's argument vector; empty when there is none.
inline std::string argument_of(const std::vector<std::string>& argv, const std::string& option) {
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
        if (argv[i] == option)
            return argv[i + 1];
    }
    return {};
}

} // namespace quorbel::testing
