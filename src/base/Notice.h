// One-line notices on standard error: what a user who started the program from the desktop finds in the
// journal.
#pragma once

#include "base/Error.h"

#include <string_view>

namespace quorbel {

// Writes "quorbel: " + what + ": " + detail as exactly one line (line breaks inside become spaces), in one
// write so that lines from several threads never interleave.
void notice(std::string_view what, std::string_view detail);
// The error as standard error shows it: for a system error also the call that failed.
void notice(std::string_view what, const Error& detail);

// Writes `text` and a line break as they are, in one write: for the lines whose exact wording is part of the
// program's behaviour (the fatal start-up texts, the dropped-call line).
void write_error_line(std::string_view text);

} // namespace quorbel
