// Running a program with administrator rights through an elevation program (pkexec, or sudo -n in tests).
#include "platform/posix/Posix.h"

#include "base/Text.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace quorbel::posix {

Result<> run_elevated(const std::string& program, const std::vector<std::string>& argv) {
    // The setting may hold several words ("sudo -n"); the program and its arguments follow them as they are,
    // each one argument, with no shell between.
    auto words = split_words(program);
    if (words.empty())
        return failure("no elevation program is set");
    if (argv.empty())
        return failure("no program to run with administrator rights");
    std::vector<std::string> arguments = words;
    arguments.insert(arguments.end(), argv.begin(), argv.end());

    auto pid = TRY(spawn_child(arguments));
    auto status = TRY(wait_child(pid, words[0]));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return failure("`" + program + "` exited with status " + std::to_string(WEXITSTATUS(status)));
    return failure("`" + program + "` was ended by signal " + std::to_string(WTERMSIG(status)));
}

bool elevation_available(const std::string& program) {
    auto words = split_words(program);
    if (words.empty())
        return false;
    if (words[0].find('/') != std::string::npos)
        return access(words[0].c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = folders.find(':');
        auto folder = std::string(folders.substr(0, colon));
        if (access(((folder.empty() ? "." : folder) + "/" + words[0]).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos)
            return false;
        folders.remove_prefix(colon + 1);
    }
}

} // namespace quorbel::posix
