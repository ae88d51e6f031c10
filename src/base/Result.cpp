// The one place a broken invariant ends the program.
#include "base/Result.h"

#include "base/Notice.h"

#include <cstdlib>

namespace quorbel {

void must_failed(const char* expression, const Error& error) {
    notice(std::string("MUST(") + expression + ") failed", error.logged());
    std::abort();
}

} // namespace quorbel
