// The dialog service.
#include "services/Services.h"

namespace quorbel {

namespace {

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    std::optional<CatalogueEntry> catalogue_entry() const override
    {
        return make_catalogue_entry({"dialog", "ask confirm message open save", "*"});
    }
};

} // namespace

std::shared_ptr<Plugin> make_dialog_plugin() { return std::make_shared<DialogPlugin>(); }

} // namespace quorbel
