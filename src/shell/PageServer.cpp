#include "shell/PageServer.h"

#include "bridge/Bridge.h"

namespace quorbel {

PageResponse serve_page(const PageRequest& request, const SecurityConfig&)
{
    // Placeholder until the asset table lands: every request fails as a missing document would.
    PageResponse response;
    response.status = 500;
    response.content_type = "text/plain";
    response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(wire::page_origin)}};
    response.body = "asset not found: " + request.url;
    return response;
}

} // namespace quorbel
