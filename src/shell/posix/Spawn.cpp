/*
 * Answers each request for a detached start with an error result.
 */
#include "shell/posix/Posix.h"

namespace quorbel::posix {

Result<> spawn_detached(const std::vector<std::string>&) { return failure("not implemented"); }

} // namespace quorbel::posix
