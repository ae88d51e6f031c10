#include "shell/posix/Posix.h"

namespace quorbel::posix {

Result<> run_elevated(const std::string&, const std::string&) { return failure("not implemented"); }

} // namespace quorbel::posix
