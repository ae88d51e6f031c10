// The path of the running program.
#pragma once

#include "base/Result.h"

#include <string>

namespace quorbel {

// The running program's absolute path; the error is the page's form of the system error.
Result<std::string> current_executable();

} // namespace quorbel
