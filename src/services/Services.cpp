/*
 * Describes three native services to the program through the Plugin interface. Each class gives a
 * fixed name and builds a catalogue entry naming its commands, and each factory returns a new
 * instance as a shared Plugin, so callers never see the concrete types.
 */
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
        // Each pattern becomes a scope entry of its own, so a scheme that is not listed here gets
        // none.
        for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
            urls.scope_allow.push_back({{"url", pattern}});
        // The name allow-default-urls has to match the Permission built above. The list names no
        // permission for open_path, although it is among the commands.
        return make_catalogue_entry({"opener", "open_path open_url reveal_item_in_dir",
                                     "allow-open-url allow-reveal-item-in-dir allow-default-urls", {urls}});
    }

private:
    OpenLinks m_open_links;
};

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    std::optional<CatalogueEntry> catalogue_entry() const override
    {
        return make_catalogue_entry({"dialog", "ask confirm message open save", "*"});
    }
};

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }
    std::optional<CatalogueEntry> catalogue_entry() const override
    {
        return make_catalogue_entry({"process", "exit restart", "*"});
    }
};

} // namespace

std::shared_ptr<Plugin> make_opener_plugin(OpenLinks open_links) { return std::make_shared<OpenerPlugin>(open_links); }
std::shared_ptr<Plugin> make_dialog_plugin() { return std::make_shared<DialogPlugin>(); }
std::shared_ptr<Plugin> make_process_plugin() { return std::make_shared<ProcessPlugin>(); }

} // namespace quorbel
