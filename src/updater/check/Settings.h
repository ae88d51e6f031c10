// The update settings, read once from the configuration's plugins.updater section.
#pragma once

#include "base/Result.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorbel::updater {

// "manifestSignature": whether a manifest must carry a signature by a trusted key. Under "whenPresent" one
// that carries a signature must verify, and one that carries none is read as it is until this copy has
// accepted a signed one.
enum class SignatureRule { Required, WhenPresent, Off };

struct Settings {
    std::vector<std::string> endpoints; // normalised URL texts, in order
    std::string pubkey;                 // base64 of a minisign public-key file
    // "additionalPubkeys": more trusted keys (a backup kept offline, the next key of a rotation).
    std::vector<std::string> additional_pubkeys;
    bool insecure_transport = false;
    // "installOnQuit": an update found at start is downloaded in the background and installed as the
    // application quits, without asking.
    bool install_on_quit = false;
    // "checkInterval": hours between the checks while the application runs; 0: none.
    uint32_t check_interval_hours = 24;
    SignatureRule manifest_signature = SignatureRule::WhenPresent;

    // Every key an update may be signed with, `pubkey` first.
    std::vector<std::string> trusted_pubkeys() const;
};

// The error is the decoder's message alone ("missing field `pubkey`"); the caller names the section.
Result<Settings> parse_settings(const nlohmann::json&);

} // namespace quorbel::updater
