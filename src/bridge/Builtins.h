// The shell's built-in services that the page may call: application info, resources, events, paths.
#pragma once

#include "bridge/Plugin.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

struct PackageInfo {
    std::string name;
    std::string version;
};

struct AppIdentity {
    PackageInfo package;
    std::string identifier;
};

// The version of the window shell itself, answered by "plugin:app|orvix_version".
inline constexpr std::string_view shell_version = "2.9.0";

std::vector<std::shared_ptr<Plugin>> builtin_plugins(AppIdentity);

// True when every character is an ASCII letter or digit or one of `-`, `/`, `:` and `_`: the characters that
// window labels and event names may hold.
bool has_only_label_characters(std::string_view);

} // namespace quorbel
