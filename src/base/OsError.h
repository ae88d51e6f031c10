// Operating-system errors as text, in one place: the plain system text and the form the page sees.
#pragma once

#include <string>

namespace quorbel {

// The system's text for an errno value: "Permission denied".
std::string error_text(int error_number);

// The form the page sees: "Permission denied (os error 13)".
std::string os_error(int error_number);

} // namespace quorbel
