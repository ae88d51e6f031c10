// The opener service.
#include "services/Services.h"

namespace quorbel {

namespace {

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(OpenLinks open_links) : m_open_links(open_links) {}
    std::string name() const override { return "opener"; }
    std::optional<CatalogueEntry> catalogue_entry() const override
    {
        Permission urls{"allow-default-urls", {}, {}, {}, {}};

} // namespace

std::shared_ptr<Plugin> make_opener_plugin(OpenLinks open_links) { return std::make_shared<OpenerPlugin>(open_links); }

} // namespace quorbel
