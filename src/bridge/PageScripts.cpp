#include "bridge/PageScripts.h"

namespace quorbel {

std::vector<std::string> bridge_start_scripts(std::string_view, std::string_view, std::string_view, bool)
{
    // The page-side script arrives with the window; until then no page runs.
    return {};
}

} // namespace quorbel
