// Access control: the permission catalogue, the grant of the window `main`, and the check of every plug-in
// call.
#pragma once

#include "base/Result.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

struct Permission {
    std::string name;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<nlohmann::json> scope_allow;
    std::vector<nlohmann::json> scope_deny;
};

struct CatalogueEntry {
    std::string key;
    std::vector<std::string> default_set;
    std::map<std::string, Permission> permissions;
};

// A catalogue entry written as data: the commands (space separated) each get an allow- and a deny-
// permission; `defaults` names the default set: "*" for every allow- permission, else permission names
// separated by spaces.
struct EntrySpec {
    std::string_view key;
    std::string_view commands;
    std::string_view defaults;
    std::vector<Permission> extra = {};
};
CatalogueEntry make_catalogue_entry(const EntrySpec&);

// The shell's built-in services, keyed "core:" + short name, and the "core" entry that gathers their
// defaults.
std::vector<CatalogueEntry> builtin_catalogue();

using Catalogue = std::map<std::string, CatalogueEntry>;

struct Origin {
    bool local = true;
    std::string url; // the page's URL when remote
    static Origin remote(std::string url) { return {false, std::move(url)}; }
};

struct AccessEntry {
    bool local = true;
    std::string remote_url_pattern;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> scope;

    bool operator==(const AccessEntry&) const = default;
};

struct Scopes {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
};

class Grant {
  public:
    // Resolves a capability against the catalogue; an unknown permission or set is an error.
    static Result<Grant> resolve(const Catalogue&, const Capability&);

    // Returns the matching entries, or the refusal text for the page.
    Result<std::vector<AccessEntry>> check(std::string_view command, std::string_view window,
                                           std::string_view webview, const Origin&) const;

    // The global scope entries of a service.
    Scopes scopes_for(std::string_view plugin) const;

    const std::map<std::string, std::vector<AccessEntry>, std::less<>>& allowed() const { return m_allowed; }
    const std::map<std::string, std::vector<AccessEntry>, std::less<>>& denied() const { return m_denied; }
    const std::map<std::string, Scopes>& global_scopes() const { return m_global_scopes; }

  private:
    std::map<std::string, std::vector<AccessEntry>, std::less<>> m_allowed;
    std::map<std::string, std::vector<AccessEntry>, std::less<>> m_denied;
    std::map<std::string, Scopes> m_global_scopes;
};

// The program's one capability: window `main`, local pages, five default sets.
Capability main_capability();

// Shell-style glob match of a whole text ("*" crosses "/").
bool glob_match(std::string_view pattern, std::string_view text);

// "plugin:" + name for a catalogue key ("core:app" -> "app", "dialog" -> "dialog").
std::string plugin_name_of_key(std::string_view key);

} // namespace quorbel
