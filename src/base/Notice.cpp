/*
 * Builds one-line messages and writes them straight to the standard error descriptor, without
 * stream buffering.
 */
#include "base/Notice.h"

#include <string>
#include <unistd.h>

namespace quorbel {

void notice(std::string_view what, std::string_view detail) {
    std::string line = "quorbel: ";
    line.append(what).append(": ").append(detail);
    // Line breaks in the detail become spaces, so one notice stays one line.
    for (auto& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    write_error_line(line);
}

void notice(std::string_view what, const Error& detail) {
    notice(what, detail.logged());
}

void write_error_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    // Not fatal: a closed standard error loses the line, nothing else.
    std::size_t written = 0;
    // write may take only part of the text; the loop goes on from there.
    while (written < line.size()) {
        auto n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace quorbel
