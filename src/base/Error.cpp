// System errors as values, and how standard error shows an error.
#include "base/Error.h"

#include "base/OsError.h"

namespace quorbel {

Error Error::from_errno(std::string_view call, int code) {
    Error error(os_error(code), ErrorKind::System);
    error.m_call = call;
    error.m_code = code;
    return error;
}

Error Error::with_text(std::string text) const& {
    Error error = *this;
    error.m_text = std::move(text);
    return error;
}

std::string Error::logged() const {
    return m_call.empty() ? m_text : m_text + " [" + m_call + "]";
}

} // namespace quorbel
