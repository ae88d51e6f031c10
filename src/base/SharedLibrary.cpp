/*
 * Opens a library with dlopen and resolves its functions, turning failures into null pointers and
 * one stored error text.
 */
#include "base/SharedLibrary.h"

#include <dlfcn.h>

namespace quorbel {

SharedLibrary::SharedLibrary(const char* name) : m_name(name) {
    m_handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* why = dlerror();
        m_error = why ? why : m_name + " could not be loaded";
    }
}

void* SharedLibrary::lookup(const char* symbol) {
    if (!m_handle)
        return nullptr;
    void* found = dlsym(m_handle, symbol);
    // The first missing symbol is the one reported.
    if (!found && !m_error)
        m_error = m_name + " has no " + symbol;
    return found;
}

} // namespace quorbel
