#include "commands/Greet.h"

#include "bridge/Plugin.h"

namespace quorbel {

namespace {

const CommandTable& app_commands() {
    static const CommandTable table = [] {
        CommandTable t;
        t.add("greet", Mode::Sync, [](Invocation& call) -> Result<Response> {
            auto name = TRY(call.arg<std::string_view>("name"));
            std::string greeting;
            greeting.reserve(name.size() + 23);
            greeting.append("Hello, ").append(name).append("! from QuorBel!!");
            return nlohmann::json(std::move(greeting));
        });
        return t;
    }();
    return table;
}

} // namespace

bool handle_app_command(Invocation& call) {
    return app_commands().handle(call);
}

} // namespace quorbel
