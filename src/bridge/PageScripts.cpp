/*
 * Assembles the JavaScript that starts the page's half of the bridge. Each embedded source is a
 * function expression that `applied` turns into a call with one JSON object, which is how names,
 * labels and the call key pass from C++ to the page.
 */
#include "bridge/PageScripts.h"

#include "bridge/Wire.h"

#include <cstddef>
#include <nlohmann/json.hpp>

// The page-side sources, embedded at build time from src/bridge/js/.
extern const unsigned char quorbel_js_shim[];
extern const std::size_t quorbel_js_shim_size;
extern const unsigned char quorbel_js_marker[];
extern const std::size_t quorbel_js_marker_size;
extern const unsigned char quorbel_js_transport[];
extern const std::size_t quorbel_js_transport_size;
extern const unsigned char quorbel_js_identity[];
extern const std::size_t quorbel_js_identity_size;
extern const unsigned char quorbel_js_core[];
extern const std::size_t quorbel_js_core_size;

namespace quorbel {

namespace {

// Each source is one function expression; the script calls it with the names it needs.
std::string applied(std::string_view function_source, const nlohmann::json& parameters) {
    std::string script(function_source);
    // The test for empty comes first because back() on an empty string is undefined.
    while (!script.empty() && (script.back() == '\n' || script.back() == ' '))
        script.pop_back();
    // A source "(function (p) {})" with {"a":1} becomes "(function (p) {})({"a":1});". A source
    // must not end in a semicolon, which would cut the function off from its arguments.
    return script + "(" + parameters.dump() + ");\n";
}

// Each inner list is a pair that starts with a string, which makes the library build an object;
// one entry of another shape would turn the whole into an array.
nlohmann::json wire_names() {
    return {
        {"messageHandler", wire::message_handler},
        {"callBase", std::string(wire::call_scheme) + "://localhost/"},
        {"callbackHeader", wire::callback_header},
        {"errorHeader", wire::error_header},
        {"keyHeader", wire::key_header},
        {"outcomeHeader", wire::outcome_header},
        {"channelPrefix", wire::channel_prefix},
    };
}

} // namespace

std::vector<std::string> bridge_start_scripts(std::string_view call_key, std::string_view window_label,
                                              std::string_view webview_label, FreezePrototype freeze) {
    auto transport = wire_names();
    // Added to a copy of the names, so among these scripts only the transport one is passed the
    // key.
    transport["key"] = call_key;
    std::vector<std::string> scripts{
        applied(embedded_script(quorbel_js_shim, quorbel_js_shim_size), wire_names()),
        applied(embedded_script(quorbel_js_marker, quorbel_js_marker_size), nlohmann::json::object()),
        applied(embedded_script(quorbel_js_transport, quorbel_js_transport_size), transport),
        applied(embedded_script(quorbel_js_identity, quorbel_js_identity_size),
                {{"windowLabel", window_label}, {"webviewLabel", webview_label}}),
        applied(embedded_script(quorbel_js_core, quorbel_js_core_size), wire_names()),
    };
    // Appended last, so the scripts above come before Object.prototype stops taking changes.
    if (freeze == FreezePrototype::Yes)
        scripts.push_back("Object.freeze(Object.prototype);\n");
    return scripts;
}

} // namespace quorbel
