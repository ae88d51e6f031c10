// The page-file server: answers every request on the page scheme from the compiled-in asset table.
#pragma once

#include "app/Config.h"
#include "shell/AssetTable.h"
#include "shell/Backend.h"

#include "base/Text.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

// Where a page build marks the nonces that the server fills in when a policy is configured.
inline constexpr std::string_view script_nonce_placeholder = "__QUORBEL_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__QUORBEL_STYLE_NONCE__";

PageResponse serve_page(const PageRequest&, const SecurityConfig&);

struct PageServerSetup {
    const AssetTable* assets = nullptr; // the embedded table when null
    std::string origin;                 // the page origin when empty
    std::function<uint64_t()> random;   // the system's random source when empty
};
PageResponse serve_page(const PageRequest&, const SecurityConfig&, const PageServerSetup&);

// The request URL turned into the requested name (no leading "/"; "index.html" for the root).
std::string requested_name(std::string_view url, std::string_view origin);

// Percent-decodes; bytes that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view);

// The MIME type that a file's first bytes announce, for the kinds a signature detector knows; nothing for
// plain text and unrecognised bytes.
std::optional<std::string_view> sniff_mime_type(std::string_view body);

// The Content-Type of a reply: by the requested name and the final body.
std::string content_type_for(std::string_view requested_name, std::string_view body);

// A policy as directives and their sources; the order of directives is not significant.
using CspDirectives = std::map<std::string, std::vector<std::string>>;
CspDirectives parse_policy(const nlohmann::json& policy);
std::string write_policy(const CspDirectives&);

// Fills the nonce placeholders of `html`, adds the nonces and hashes to the policy and returns the header
// value.
std::string apply_policy(std::string& html, const nlohmann::json& policy, const std::vector<CspHash>& hashes,
                         const nlohmann::json& change_switch, const std::function<uint64_t()>& random);

} // namespace quorbel
