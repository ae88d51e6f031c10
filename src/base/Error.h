// A failure as a value: the exact text the page receives, the kind that code decides by, and for an
// operating-system error the call that failed.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quorbel {

enum class ErrorKind {
    Failed,    // the text says why
    Cancelled, // stopped by the user or by the application's end: nothing worth reporting
    System,    // an operating-system call failed: `call` names it, `code` is its errno
    OtherKey,  // a signature that a key other than the one tried made: matters only when no key made any
    // Every endpoint waits (its server asked for it, or the back-off after its failures): the text is for the
    // person as it is.
    Later,
    // The update server's answer expired and offers nothing: the check cannot tell whether this copy is up to
    // date. No fault either; the text is for the person as it is.
    Stale,
};

class Error {
  public:
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Failed)
        : m_text(std::move(text)), m_kind(kind) {}

    // "Permission denied (os error 13)" for the page; the log line names `call` ("rename") too.
    static Error from_errno(std::string_view call, int code);
    // The same call and kind with another text: a wrapper that says where the system error struck.
    Error with_text(std::string text) const&;

    ErrorKind kind() const { return m_kind; }
    bool is(ErrorKind kind) const { return m_kind == kind; }
    const std::string& text() const { return m_text; }
    std::string_view call() const { return m_call; }
    int code() const { return m_code; }

    // The text and, for a system error, the call that failed: what standard error shows ("... (os error 28)
    // [pwrite]").
    std::string logged() const;

    // The page's text wherever a string is wanted.
    operator const std::string&() const { return m_text; }

  private:
    std::string m_text;
    ErrorKind m_kind;
    std::string m_call;
    int m_code = 0;
};

inline bool operator==(const Error& error, std::string_view text) {
    return std::string_view(error.text()) == text;
}
inline std::string operator+(const Error& error, std::string_view more) {
    return error.text() + std::string(more);
}
inline std::string operator+(std::string_view before, const Error& error) {
    return std::string(before) + error.text();
}
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.text();
}

} // namespace quorbel
