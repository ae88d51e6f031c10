// The process service.
#include "services/Services.h"

namespace quorbel {

namespace {

class ProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }
    std::optional<CatalogueEntry> catalogue_entry() const override
    {
        return make_catalogue_entry({"process", "exit restart", "*"});
    }
};

} // namespace

std::shared_ptr<Plugin> make_process_plugin() { return std::make_shared<ProcessPlugin>(); }

} // namespace quorbel
