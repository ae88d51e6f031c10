/*
 * Builds the plugins that answer the page's built-in calls. Each command group is a function that
 * fills a CommandTable with lambdas, and builtin_plugins wraps each table in a TablePlugin under
 * its plugin name. A handler reads its arguments from the Invocation and returns a Response or a
 * failure text. Listeners and resource tables live in the bridge, the web view and its window, so
 * the handlers keep no state of their own beyond fixed texts. The commands are all Mode::Sync, so
 * they run inside CommandTable::handle and hold up its caller until they return.
 */
#include "bridge/Builtins.h"

#include "base/Json.h"
#include "bridge/Bridge.h"
#include "bridge/PageScripts.h"
#include "bridge/Resources.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

// The page's print, embedded at build time from src/bridge/js/print.js.
extern const unsigned char quorbel_js_print[];
// Byte count of the array above; the script text is cut by this length, not by a terminating zero.
extern const std::size_t quorbel_js_print_size;

namespace quorbel {

using nlohmann::json;

namespace {

// A plugin made only of data, so a group without handlers can still be registered by passing an
// empty table.
class TablePlugin final : public Plugin {
  public:
    TablePlugin(std::string name, CommandTable commands, std::vector<std::string> scripts = {})
        : m_name(std::move(name)), m_commands(std::move(commands)), m_scripts(std::move(scripts)) {}
    std::string name() const override { return m_name; }
    // The reference points into this plugin and holds only as long as the plugin lives.
    const CommandTable& commands() const override { return m_commands; }
    std::vector<std::string> start_scripts() const override { return m_scripts; }

  private:
    std::string m_name;
    CommandTable m_commands;
    std::vector<std::string> m_scripts;
};

CommandTable app_commands(AppIdentity identity) {
    CommandTable table;
    // Builds a handler with a fixed reply. The text is captured by value because `identity` is a
    // parameter and is gone when the first call arrives.
    auto answer = [](std::string text) {
        return [text](Invocation&) -> Result<Response> { return json(text); };
    };
    table.add("name", Mode::Sync, answer(identity.package.name));
    table.add("version", Mode::Sync, answer(identity.package.version));
    table.add("identifier", Mode::Sync, answer(identity.identifier));
    table.add("orvix_version", Mode::Sync, answer(std::string(shell_version)));
    return table;
}

CommandTable resources_commands() {
    CommandTable table;
    table.add("close", Mode::Sync, [](Invocation& call) -> Result<Response> {
        auto rid = TRY(call.arg<uint32_t>("rid"));
        auto& webview = call.webview();
        // The web view's own table first, then its window's, then the application's.
        if (webview.resources.close(rid) || webview.window->resources.close(rid) ||
            call.bridge().app_resources().close(rid))
            return json(nullptr);
        // Reached when all three close calls returned false. The chain stops at the first true, so
        // an id present in two tables is closed only in the nearer one.
        return failure(invalid_resource_text(rid));
    });
    return table;
}

// Shared by the event commands, so a bad name is refused before it reaches the bridge. The
// separate test for an empty name is needed because has_only_label_characters finds nothing to
// object to in an empty string and returns true.
Result<std::string> event_name(Invocation& call) {
    auto name = TRY(call.arg<std::string>("event"));
    if (name.empty() || !has_only_label_characters(name))
        return failure("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return name;
}

CommandTable event_commands() {
    CommandTable table;
    table.add("listen", Mode::Sync, [](Invocation& call) -> Result<Response> {
        auto event = TRY(event_name(call));
        auto handler = TRY(call.arg<uint32_t>("handler"));
        // The label comes from the call's own web view, not from an argument the page could
        // choose.
        return json(call.bridge().listen(call.webview().label, std::move(event), handler));
    });
    table.add("unlisten", Mode::Sync, [](Invocation& call) -> Result<Response> {
        auto event = TRY(event_name(call));
        auto id = TRY(call.arg<uint32_t>("eventId"));
        call.bridge().unlisten(event, id);
        return json(nullptr);
    });
    auto emit = [](Invocation& call) -> Result<Response> {
        auto event = TRY(event_name(call));
        // An absent payload and an explicit null both come back as nullopt, and both are emitted
        // as null.
        auto payload = TRY(call.optional_arg<json>("payload"));
        call.bridge().emit(event, payload.value_or(json(nullptr)));
        return json(nullptr);
    };
    table.add("emit", Mode::Sync, emit);
    table.add("emit_to", Mode::Sync, emit);
    return table;
}

CommandTable path_commands() {
    namespace fs = std::filesystem;
    CommandTable table;
    // Wraps a function of one path into a handler: the wrapper reads `path` and reports a missing
    // or mistyped argument, so the transforms below see only an fs::path. They work on the text
    // alone and never look at the disk, so the path need not exist.
    auto on_path = [](auto transform) {
        return [transform](Invocation& call) -> Result<Response> {
            auto path = TRY(call.arg<std::string>("path"));
            return transform(fs::path(path));
        };
    };
    // "/a/b.txt" gives "b.txt", while "/a/b/" gives an empty string because nothing follows the
    // last slash.
    table.add("basename", Mode::Sync,
              on_path([](const fs::path& p) -> Result<Response> { return json(p.filename().string()); }));
    // "/a/b.txt" gives "/a", "/a/b/" gives "/a/b", and a bare "b.txt" gives an empty string.
    table.add("dirname", Mode::Sync,
              on_path([](const fs::path& p) -> Result<Response> { return json(p.parent_path().string()); }));
    table.add("extname", Mode::Sync, on_path([](const fs::path& p) -> Result<Response> {
                  auto ext = p.extension().string();
                  // The extension includes its dot, so "a.tar.gz" yields ".gz" and then "gz". A
                  // name such as ".profile" has no extension, and substr(1) on that empty string
                  // would throw.
                  return json(ext.empty() ? ext : ext.substr(1));
              }));
    table.add("is_absolute", Mode::Sync,
              on_path([](const fs::path& p) -> Result<Response> { return json(p.is_absolute()); }));
    // "a/./b/../c" becomes "a/c". Symbolic links are not followed, so the result can name another
    // file than the original path does.
    table.add("normalize", Mode::Sync, on_path([](const fs::path& p) -> Result<Response> {
                  return json(p.lexically_normal().string());
              }));
    table.add("join", Mode::Sync, [](Invocation& call) -> Result<Response> {
        // Taken as raw JSON and checked by hand, so that a wrong element is reported under `paths`
        // just as a wrong argument is.
        auto paths = TRY(call.arg<json>("paths"));
        if (!paths.is_array())
            return failure(call.args_error("paths", invalid_type(paths, "a sequence")));
        fs::path joined;
        for (const auto& part : paths) {
            if (!part.is_string())
                return failure(call.args_error("paths", invalid_type(part, "a string")));
            // The operator adds a separator where one is needed, but an absolute part replaces
            // what was joined before it: "a" then "/b" gives "/b". Parts "/a", ".." and "b" join
            // to "/a/../b", which is normalized to "/b" below.
            joined /= part.get<std::string>();
        }
        return json(joined.lexically_normal().string());
    });
    return table;
}

} // namespace

bool has_only_label_characters(std::string_view name) {
    return std::ranges::all_of(name, [](char c) {
        // isalnum needs a value in the range of unsigned char. Without the cast, a byte over 127
        // is negative where char is signed, and the call is undefined.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// A plugin with an empty table still takes its name, but its table's handle returns false for
// every command. `identity` is moved into the app entry, so no later entry may read it.
std::vector<std::shared_ptr<Plugin>> builtin_plugins(AppIdentity identity) {
    // Window, web view, image and menu commands are granted but not served here: the page calls none of them.
    return {
        std::make_shared<TablePlugin>("path", path_commands()),
        std::make_shared<TablePlugin>("event", event_commands()),
        std::make_shared<TablePlugin>("window", CommandTable{}),
        // The page's print goes through the bridge, whose grant refuses it: nothing is printed, nothing
        // freezes.
        std::make_shared<TablePlugin>(
            "webview", CommandTable{},
            std::vector<std::string>{std::string(embedded_script(quorbel_js_print, quorbel_js_print_size))}),
        std::make_shared<TablePlugin>("app", app_commands(std::move(identity))),
        std::make_shared<TablePlugin>("resources", resources_commands()),
        std::make_shared<TablePlugin>("image", CommandTable{}),
        std::make_shared<TablePlugin>("menu", CommandTable{}),
    };
}

} // namespace quorbel
