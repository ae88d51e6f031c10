// The URL opener service: opens URLs and paths with the system's launcher and reveals files in the file
// manager.
#include "services/Services.h"

#include "app/Acl.h"
#include "base/OsError.h"
#include "bridge/Bridge.h"
#include "bridge/PageScripts.h"
#include "platform/Platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

// The link-click script, embedded at build time from src/services/js/open_links.js.
extern const unsigned char quorbel_js_open_links[];
extern const std::size_t quorbel_js_open_links_size;

namespace quorbel {

namespace {

using nlohmann::json;

constexpr const char* launcher = "xdg-open";

// An entry matches when it has `key` (url or path), its pattern matches the whole target as sent (no parsing,
// no case folding) and its `app` admits `with`: absent admits only the default application, a boolean any
// application or none, a text exactly that application.
bool entry_matches(const json& entry, std::string_view key, const std::string& target,
                   const std::optional<std::string>& with) {
    if (!entry.is_object())
        return false;
    auto pattern = entry.find(key);
    if (pattern == entry.end() || !pattern->is_string() ||
        !glob_match(pattern->get_ref<const std::string&>(), target))
        return false;
    auto app = entry.find("app");
    if (app == entry.end() || app->is_null())
        return !with;
    if (app->is_boolean())
        return app->get<bool>();
    if (app->is_string())
        return with && *with == app->get_ref<const std::string&>();
    return false;
}

bool scope_allows(const Scopes& scopes, std::string_view key, const std::string& target,
                  const std::optional<std::string>& with) {
    auto matches = [&](const json& entry) { return entry_matches(entry, key, target, with); };
    if (std::ranges::any_of(scopes.deny, matches))
        return false;
    return std::ranges::any_of(scopes.allow, matches);
}

std::string refusal(std::string_view what, const std::string& target,
                    const std::optional<std::string>& with) {
    std::string text = "Not allowed to open " + std::string(what) + " " + target;
    if (with)
        text += " with " + *with;
    return text;
}

// Both the launcher and a named application take the target as their one argument; no shell is involved.
Result<Response> launch(Invocation& call, const std::string& target, const std::optional<std::string>& with) {
    TRY(call.bridge().platform().spawn_detached({with ? *with : std::string(launcher), target}));
    return json(nullptr);
}

// open_url and open_path: the target under `key` ("url" or "path"), checked against the service's scope.
Result<Response> open_target(Invocation& call, std::string_view key) {
    auto target = TRY(call.arg<std::string>(key));
    auto with = TRY(call.optional_arg<std::string>("with"));
    if (!scope_allows(call.bridge().grant().scopes_for("opener"), key, target, with))
        return failure(refusal(key, target, with));
    return launch(call, target, with);
}

Result<Response> reveal_item_in_dir(Invocation& call) {
    auto path = TRY(call.arg<std::string>("path"));
    // The system would silently resolve only the part before a NUL byte: a different file.
    if (path.find('\0') != std::string::npos)
        return failure(error_text(EINVAL));
    std::unique_ptr<char, decltype(&std::free)> canonical(realpath(path.c_str(), nullptr), &std::free);
    if (!canonical)
        return failure(error_text(errno));
    TRY(call.bridge().platform().reveal(canonical.get()));
    return json(nullptr);
}

class OpenerPlugin final : public Plugin {
  public:
    explicit OpenerPlugin(OpenLinks open_links) : m_open_links(open_links) {}
    std::string name() const override { return "opener"; }
    std::optional<CatalogueEntry> catalogue_entry() const override {
        Permission urls{"allow-default-urls", {}, {}, {}, {}};
        for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
            urls.scope_allow.push_back({{"url", pattern}});
        return make_catalogue_entry({"opener",
                                     "open_path open_url reveal_item_in_dir",
                                     "allow-open-url allow-reveal-item-in-dir allow-default-urls",
                                     {urls}});
    }

    std::vector<std::string> start_scripts() const override {
        if (m_open_links == OpenLinks::No)
            return {};
        // Clicks on external links (a new-tab target, or Control/Shift held) go to the system's browser; the
        // script lists the conditions in order. The call is not awaited.
        return {std::string(embedded_script(quorbel_js_open_links, quorbel_js_open_links_size))};
    }

    const CommandTable& commands() const override {
        static const CommandTable table = [] {
            CommandTable t;
            t.add("open_url", Mode::Async, [](Invocation& call) { return open_target(call, "url"); });
            t.add("open_path", Mode::Async, [](Invocation& call) { return open_target(call, "path"); });
            t.add("reveal_item_in_dir", Mode::Async, reveal_item_in_dir);
            return t;
        }();
        return table;
    }

  private:
    OpenLinks m_open_links;
};

} // namespace

std::shared_ptr<Plugin> make_opener_plugin(OpenLinks open_links) {
    return std::make_shared<OpenerPlugin>(open_links);
}

} // namespace quorbel
