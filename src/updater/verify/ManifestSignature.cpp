// The manifest's signatures: each read as a minisign file, then tried with every trusted key.
#include "updater/verify/ManifestSignature.h"

#include "updater/verify/Minisign.h"

#include <optional>
#include <span>

namespace quorbel::updater {

// Accepts a manifest when one of its signatures holds under a trusted key and carries the comment
// for this app and sequence. `manifest_vouch` binds the keys and the name into a callable that
// runs `verify_manifest_signature`, which checks the form of the signatures before it tries them
// against the keys.
std::string manifest_signature_comment(std::string_view app_name, uint64_t sequence) {
    return std::string(app_name) + " manifest " + std::to_string(sequence);
}

Result<std::size_t> verify_manifest_signature(const SignatureMember& member, uint64_t sequence,
                                              const std::vector<std::string>& pubkeys,
                                              std::string_view app_name) {
    // One malformed entry fails the whole member, even if another would verify. An empty list
    // passes here and ends at the last failure below.
    for (const auto& signature : member.signatures) {
        if (auto read = check_signature_text(signature); !read)
            return failure("a signature in the manifest's `manifestSignature` is not a minisign signature: " +
                           read.error());
    }
    auto expected = manifest_signature_comment(app_name, sequence);
    auto bytes =
        std::span(reinterpret_cast<const uint8_t*>(member.signed_bytes.data()), member.signed_bytes.size());
    std::optional<std::string> other_comment, mismatch;
    // The first key whose signature holds, `pubkey` before the others whatever the order of the signatures:
    // what only the primary key may sign depends on it.
    std::optional<std::size_t> signer;
    for (const auto& signature : member.signatures) {
        // Once a key has signed, later signatures try only lower indexes: after key 2 holds, just
        // 0 and 1 remain, so `signer` can only fall.
        for (std::size_t key = 0; key < pubkeys.size() && (!signer || key < *signer); ++key) {
            auto comment = verify_minisign(bytes, nullptr, signature, pubkeys[key]);
            if (comment && *comment == expected) {
                signer = key;
                break;
            }
            // A wrong comment or a mismatch does not end the search, since another pair may still
            // fit. A signature by another key is expected when every key is tried, so it leaves no
            // trace.
            if (comment)
                other_comment = *comment;
            else if (!comment.error().is(ErrorKind::OtherKey))
                mismatch = comment.error().text();
        }
    }
    if (signer)
        return *signer;
    if (other_comment)
        return failure("the manifest's signature is for `" + *other_comment + "`, not for `" + expected +
                       "`");
    if (mismatch)
        return failure("the manifest's signature does not hold for its bytes (" + *mismatch + ")");
    return failure("the manifest is not signed by a trusted key");
}

ManifestVouch manifest_vouch(std::vector<std::string> pubkeys, std::string app_name) {
    // The closure owns the keys and the name, so it can outlive the caller's copies.
    return [pubkeys = std::move(pubkeys), app_name = std::move(app_name)](const SignatureMember& member,
                                                                          uint64_t sequence) {
        return verify_manifest_signature(member, sequence, pubkeys, app_name);
    };
}

} // namespace quorbel::updater
