// Product builds: no automation and no benchmark hooks.
#include "shell/gtk/Hooks.h"

namespace quorbel::gtk {

std::unique_ptr<BackendHooks> make_backend_hooks(HookHost&, const std::vector<std::string>&) {
    return nullptr;
}

} // namespace quorbel::gtk
