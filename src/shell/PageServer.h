// The page-file server: answers every request on the page scheme from the compiled-in asset table.
#pragma once

#include "app/Config.h"
#include "shell/Backend.h"

namespace quorbel {

PageResponse serve_page(const PageRequest&, const SecurityConfig&);

} // namespace quorbel
