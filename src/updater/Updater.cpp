#include "updater/Updater.h"

namespace quorbel {

namespace {

class UpdaterPlugin final : public Plugin {
public:
    std::string name() const override { return "updater"; }
    std::optional<CatalogueEntry> catalogue_entry() const override
    {
        return make_catalogue_entry({"updater", "check download download_and_install install", "*"});
    }
};

} // namespace

std::shared_ptr<Plugin> make_updater_plugin() { return std::make_shared<UpdaterPlugin>(); }

} // namespace quorbel
