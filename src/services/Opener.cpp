// The URL opener service.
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
        for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
            urls.scope_allow.push_back({{"url", pattern}});
        return make_catalogue_entry({"opener", "open_path open_url reveal_item_in_dir",
                                     "allow-open-url allow-reveal-item-in-dir allow-default-urls", {urls}});
    }

private:
    [[maybe_unused]] OpenLinks m_open_links;
};

} // namespace

std::shared_ptr<Plugin> make_opener_plugin(OpenLinks open_links) { return std::make_shared<OpenerPlugin>(open_links); }

} // namespace quorbel
