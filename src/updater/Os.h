// Operating-system errors in the form the page sees them: "Permission denied (os error 13)".
#pragma once

#include <string>

namespace quorbel::updater {

std::string os_error(int error_number);

} // namespace quorbel::updater
