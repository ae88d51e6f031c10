// The manifest's own signature: the member that carries it, found in the bytes as they came, and what a copy
// makes of a signed manifest (its sequence against the highest one accepted, its expiry).
#pragma once

#include "base/Result.h"
#include "updater/check/DateTime.h"
#include "updater/check/Pace.h"
#include "updater/check/Settings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

inline constexpr std::string_view manifest_signature_member = "manifestSignature";
// One signature per signing key, and a signature file's base64 is a few hundred bytes: a member beyond these
// is no publisher's.
inline constexpr std::size_t max_manifest_signatures = 8;
inline constexpr std::size_t max_manifest_signature_bytes = 4096;
// The largest sequence: every integer up to it survives a reader that keeps numbers as doubles.
inline constexpr uint64_t max_manifest_sequence = (uint64_t(1) << 53) - 1;

// The signature member of a manifest's bytes: the strings it holds, and the bytes they sign, which are the
// manifest's own with nothing between the member's brackets.
struct SignatureMember {
    std::string signed_bytes;
    std::vector<std::string> signatures; // as written: base64 of minisign signature files
};

// Finds the top-level "manifestSignature" member by walking the bytes (strings and nesting followed, nothing
// re-serialised): none when the document has no such member (or is not an object). Fails when the member is
// there twice or is not the last one, is not an array of strings, holds none or more than
// max_manifest_signatures, or a string longer than max_manifest_signature_bytes or with an escape (base64
// needs none). Meant for bytes that the JSON reader accepts; on any others it ends without harm, and what it
// says means nothing.
Result<std::optional<SignatureMember>> split_manifest_signature(std::string_view body);

// "sequence": an integer from 0 to max_manifest_sequence. "expires": an RFC 3339 date-time.
Result<uint64_t> read_manifest_sequence(const nlohmann::ordered_json&);
Result<DateTime> read_manifest_expiry(const nlohmann::ordered_json&);

// The trusted keys' verdict on a member, given the manifest's sequence: the index of the trusted key whose
// signature holds (`pubkey` first), or why none does.
using ManifestVouch = std::function<Result<std::size_t>(const SignatureMember&, uint64_t sequence)>;

// What this copy remembers of the signed manifests it accepted.
struct TrustRecord {
    enum class Kind {
        None,    // it never accepted one
        Signed,  // it did: every later manifest must be signed, and not older than `sequence`
        Damaged, // something else stands where the record should be: `damage` says what
    } kind = Kind::None;
    uint64_t sequence = 0;
    std::string damage;
};

// A signed manifest that a copy may act on.
struct SignedWord {
    uint64_t sequence = 0;
    DateTime expires;
    std::size_t key = 0; // which trusted key signed it, `pubkey` first
};

// Whether the signed manifest's expiry has come at `now`.
bool expired(const SignedWord&, WallTime now);

// What the rule and the copy's record make of a manifest that read: none for an unsigned one that they let
// through as it is; the signature's word for a signed one whose signature holds, whose sequence is not below
// the highest accepted and which is not expired while the record is damaged (with no sequence to weigh it
// against, only a fresh manifest is taken); otherwise the reason it is refused. Under "off" nothing is
// looked at. `sequence` and `expires` are the manifest's members (none when absent), which a signed
// manifest must have.
Result<std::optional<SignedWord>> weigh_signature(std::string_view body,
                                                  const std::optional<Result<uint64_t>>& sequence,
                                                  const std::optional<Result<DateTime>>& expires,
                                                  SignatureRule, const TrustRecord&, const ManifestVouch&,
                                                  WallTime now);

// "the update server's answer expired on 2027-01-19; QuorBel cannot tell whether it is up to date", the day
// in UTC.
std::string expired_answer_text(std::string_view app_name, const DateTime& expires);

} // namespace quorbel::updater
