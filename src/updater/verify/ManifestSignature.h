// A manifest's own signature checked against the trusted keys: the check's ManifestVouch.
#pragma once

#include "base/Result.h"
#include "updater/check/SignedManifest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The trusted comment of a manifest's signature: "<app name> manifest <sequence>", as tools/release signs it.
// A signature over another manifest's bytes cannot be moved here, and one with another sequence is not this
// manifest's.
std::string manifest_signature_comment(std::string_view app_name, uint64_t sequence);

// Every string of the member must be base64 of a minisign signature file. One signature over the signed bytes
// by one of `pubkeys` (the settings' `pubkey` first) with the comment above is enough: the index of its key,
// the lowest of those whose signature holds.
// Otherwise the failure that says most: a signature of a trusted key with another comment, then one that does
// not match the bytes, then that no trusted key signed.
Result<std::size_t> verify_manifest_signature(const SignatureMember&, uint64_t sequence,
                                              const std::vector<std::string>& pubkeys,
                                              std::string_view app_name);

// verify_manifest_signature with these keys and this name, as a check takes it.
ManifestVouch manifest_vouch(std::vector<std::string> pubkeys, std::string app_name);

} // namespace quorbel::updater
