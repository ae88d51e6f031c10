// Verification of minisign signatures ("Ed" over the file, "ED" over its BLAKE2b-512 digest), with libsodium.
#pragma once

#include "base/Result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

using Digest = std::array<uint8_t, 64>;

// Standard base64 with the padding it needs; errors read "Invalid padding", "Invalid symbol 33, offset 4.",
// ...
Result<std::vector<uint8_t>> decode_base64(std::string_view);

bool is_utf8(std::span<const uint8_t>);

Digest blake2b_512(std::span<const uint8_t>);

// Whether the signature text names the "ED" algorithm, whose message is the file's digest; false when it does
// not read at all (verification then reports why).
bool signature_uses_digest(std::string_view signature_base64);

// Whether the text is base64 of a minisign signature file, and if not, why.
Result<> check_signature_text(std::string_view signature_base64);

// The failure of a signature made by another key than the one given.
inline constexpr std::string_view unexpected_key_text = "UnexpectedKeyId";

// Checks `file` against the signature text and the public key setting (both base64 of the minisign files).
// `digest`, when given, is the BLAKE2b-512 of `file` computed as it arrived. Gives the trusted comment, which
// the global signature has just vouched for.
Result<std::string> verify_minisign(std::span<const uint8_t> file, const Digest* digest,
                                    std::string_view signature_base64, std::string_view pubkey_base64);

} // namespace quorbel::updater
