// Children of this process: started with our environment and waited for.
#include "platform/posix/Posix.h"

#include "base/OsError.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

// Starts a program by name through posix_spawnp and collects its wait status. The pid that the
// first function returns goes to the second, since an ended child stays a zombie until it is
// waited for.
extern char** environ;

namespace quorbel::posix {

Result<pid_t> spawn_child(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return failure("cannot start a program without a name");
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno, so the text is made from
    // that value.
    if (int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0)
        return failure("cannot start `" + arguments[0] + "`: " + error_text(error));
    return pid;
}

Result<int> wait_child(pid_t pid, const std::string& name) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failure("cannot wait for `" + name + "`: " + error_text(errno));
    }
    return status;
}

} // namespace quorbel::posix
