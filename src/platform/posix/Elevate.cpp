// Running a shell command with administrator rights through an elevation program (pkexec, or sudo -n in
// tests).
#include "platform/posix/Posix.h"

#include "base/Text.h"

#include <sys/wait.h>

namespace quorbel::posix {

Result<> run_elevated(const std::string& program, const std::string& shell_command) {
    // The setting may hold several words ("sudo -n"); the command itself is one argument of the shell.
    auto words = split_words(program);
    if (words.empty())
        return failure("no elevation program is set");
    std::vector<std::string> arguments = words;
    arguments.insert(arguments.end(), {"/bin/sh", "-c", shell_command});

    auto pid = TRY(spawn_child(arguments));
    auto status = TRY(wait_child(pid, words[0]));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return failure("`" + program + "` exited with status " + std::to_string(WEXITSTATUS(status)));
    return failure("`" + program + "` was ended by signal " + std::to_string(WTERMSIG(status)));
}

} // namespace quorbel::posix
