// Failures as values: the error of a Result carries the exact text the page receives and its kind.
#pragma once

#include "base/Error.h"

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace quorbel {

// [[nodiscard]]: a dropped failure is a bug; a step that may fail without harm says so with (void) and a
// comment.
template <typename T = void> class [[nodiscard]] Result : public tl::expected<T, Error> {
  public:
    using Base = tl::expected<T, Error>;
    using Base::Base;
    Result() = default;
    // What the monadic helpers of the base (map, and_then) return.
    Result(Base base) : Base(std::move(base)) {}
};

inline tl::unexpected<Error> failure(Error error) {
    return tl::unexpected(std::move(error));
}
inline tl::unexpected<Error> failure(std::string message) {
    return tl::unexpected(Error(std::move(message)));
}
// An operating-system call's failure: the page sees the system's text, standard error also the call.
inline tl::unexpected<Error> system_failure(std::string_view call, int code) {
    return tl::unexpected(Error::from_errno(call, code));
}

namespace detail {
template <typename T, typename E> T unwrap(tl::expected<T, E>&& result) {
    return std::move(*result);
}
template <typename E> void unwrap(tl::expected<void, E>&&) {}
} // namespace detail

} // namespace quorbel

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                                            \
    ({                                                                                                       \
        auto _try_result = (expr);                                                                           \
        if (!_try_result)                                                                                    \
            return ::quorbel::failure(std::move(_try_result.error()));                                       \
        ::quorbel::detail::unwrap(std::move(_try_result));                                                   \
    })

// For invariants that cannot fail unless the program itself is wrong.
#define MUST(expr)                                                                                           \
    ({                                                                                                       \
        auto _must_result = (expr);                                                                          \
        if (!_must_result)                                                                                   \
            ::quorbel::must_failed(#expr, _must_result.error());                                             \
        ::quorbel::detail::unwrap(std::move(_must_result));                                                  \
    })

namespace quorbel {
[[noreturn]] void must_failed(const char* expression, const Error& error);
}
