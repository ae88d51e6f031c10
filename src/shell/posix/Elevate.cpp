// Running a shell command with administrator rights through an elevation program (pkexec, or sudo -n in tests).
#include "shell/posix/Posix.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

namespace quorbel::posix {

Result<> run_elevated(const std::string& program, const std::string& shell_command)
{
    // The setting may hold several words ("sudo -n"); the command itself is one argument of the shell.
    std::vector<std::string> words;
    std::istringstream in(program);
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return failure("no elevation program is set");
    std::vector<std::string> arguments = words;
    arguments.insert(arguments.end(), {"/bin/sh", "-c", shell_command});
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0)
        return failure("cannot start `" + words[0] + "`: " + std::strerror(error));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failure(std::string("cannot wait for `") + words[0] + "`: " + std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return failure("`" + program + "` exited with status " + std::to_string(WEXITSTATUS(status)));
    return failure("`" + program + "` was ended by signal " + std::to_string(WTERMSIG(status)));
}

} // namespace quorbel::posix
