// A system library opened at run time, when a caller first needs it, rather than with the program. It gets a
// symbol scope of its own (its dependencies stay out of every other library's lookups) and stays loaded.
#pragma once

#include <optional>
#include <string>

namespace quorbel {

class SharedLibrary {
  public:
    explicit SharedLibrary(const char* name);

    // Sets `slot` to the named function, or to null and notes it as missing.
    template <typename F> void find(const char* symbol, F& slot) {
        slot = reinterpret_cast<F>(lookup(symbol));
    }

    // Why the library or one of the functions asked for is missing; nullopt when all were found.
    const std::optional<std::string>& error() const { return m_error; }

  private:
    void* lookup(const char* symbol);

    std::string m_name;
    void* m_handle = nullptr;
    std::optional<std::string> m_error;
};

} // namespace quorbel
