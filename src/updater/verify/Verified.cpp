// Verification of a downloaded archive: the minisign signature, then the release its trusted comment names.
#include "updater/verify/Verified.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace quorbel::updater {

namespace {

// Succeeds when one of the release's signatures verifies with one of its keys and `check_comment` takes that
// signature's trusted comment. The failure told is the first one that says something about the bytes: that a
// key did not make a signature only matters when no key made any.
template <typename CheckComment>
Result<> verify_any(const ByteBuffer& bytes, const Digest* digest, const std::vector<std::string>& signatures,
                    const Trust& trust, CheckComment check_comment) {
    // Stays empty until a pair of signature and key fails. With no signatures or no keys neither
    // loop body runs, and the fallback at the end is what the caller gets.
    std::optional<Error> told;
    for (const auto& signature : signatures) {
        for (const auto& pubkey : trust.pubkeys) {
            // The lambda gives TRY a function of its own to return from. Directly in the loop, a
            // failing pair would end verify_any before the remaining keys and signatures had their
            // turn.
            auto verified = [&]() -> Result<> {
                auto comment = TRY(verify_minisign(bytes.view(), digest, signature, pubkey));
                // Runs only once the signature has verified, so the comment judged is the one that
                // verify_minisign returned. A refusal here counts as this pair's failure, and the
                // search goes on.
                return check_comment(comment);
            }();
            if (verified)
                return {};
            // For the errors OtherKey, refused comment, OtherKey, the refused comment is told: it
            // replaces the first error, and nothing replaces it after that.
            if (!told || (told->is(ErrorKind::OtherKey) && !verified.error().is(ErrorKind::OtherKey)))
                told = verified.error();
        }
    }
    // An offer without signatures, or a trust without keys, ends here as a failure and never as a
    // success.
    return failure(told.value_or(Error(std::string(unexpected_key_text), ErrorKind::OtherKey)));
}

// Splits at each single space and keeps empty words: "a  b" gives "a", "" and "b", and an empty
// text gives one empty word. The views point into `text`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        auto space = text.find(' ', start);
        // Without a further space the count is `npos - start`, which substr cuts down to what is
        // left of the text.
        words.push_back(text.substr(start, space - start));
        if (space == std::string_view::npos)
            return words;
        // After a trailing space this equals the text's size, where substr still gives a valid,
        // empty last word.
        start = space + 1;
    }
}

} // namespace

Result<> check_signed_release(std::string_view trusted_comment, const Offer& offer, const Trust& trust) {
    auto words = words_of(trusted_comment);
    if (words.size() != 3 || words[0] != trust.app_name)
        return {};
    // Leading `v`s are dropped before parsing, so "v1.2.0" and "1.2.0" name the same version.
    auto version_text = words[1];
    while (version_text.starts_with('v'))
        version_text.remove_prefix(1);
    auto version = parse_version(version_text);
    if (!version)
        return {};
    // Both versions are compared as text() writes them, not as the comment spelled them; the
    // platform key must match exactly.
    if (version->text() == offer.version.text() && words[2] == offer.platform_key)
        return {};
    return failure("The archive is signed as " + std::string(words[0]) + " " + version->text() + " for " +
                   std::string(words[2]) + ", but the server offers it as " + offer.version.text() + " for " +
                   offer.platform_key + ". It was refused and nothing was installed.");
}

Result<VerifiedArchive> verify_archive(ByteBuffer archive, const Digest* digest, const Offer& offer,
                                       const Trust& trust) {
    TRY(verify_any(archive, digest, offer.archive.signatures(), trust,
                   [&](std::string_view comment) { return check_signed_release(comment, offer, trust); }));
    // The bytes move only now, since verify_any reads them through a reference.
    return VerifiedArchive(std::move(archive), offer.version.text(), offer.platform_key,
                           offer.archive.signatures());
}

Result<VerifiedArchive> verify_archive_file(ArchiveFile file, const Digest& digest, const Offer& offer,
                                            const Trust& trust) {
    // An empty list passes this test, but then fails in verify_any, which has no signature to try.
    if (!std::ranges::all_of(offer.archive.signatures(), signature_uses_digest))
        return failure("an archive in a file verifies only by signatures of its digest");
    // The empty buffer stands where the bytes would be; the test above ensures that each signature
    // is over the digest.
    TRY(verify_any(ByteBuffer(), &digest, offer.archive.signatures(), trust,
                   [&](std::string_view comment) { return check_signed_release(comment, offer, trust); }));
    VerifiedArchive verified(ByteBuffer(), offer.version.text(), offer.platform_key,
                             offer.archive.signatures());
    // The descriptor is handed over only after success. On a failure `file` is destroyed with this
    // call's parameters.
    verified.m_file = std::move(file);
    return verified;
}

Result<> check_signed_delta(std::string_view trusted_comment, const Offer& offer, const Trust& trust) {
    // For an application App at 1.2.0 that is offered 1.3.0 for `linux`, this is "App 1.3.0 linux
    // 1.2.0". The whole text must match, so unlike in check_signed_release no `v` is dropped and
    // no other form passes.
    auto expected =
        trust.app_name + " " + offer.version.text() + " " + offer.platform_key + " " + offer.current_version;
    if (trusted_comment == expected)
        return {};
    return failure("The delta is signed as `" + std::string(trusted_comment) +
                   "`, but the server offers it as `" + expected + "`");
}

Result<VerifiedDelta> verify_delta(ByteBuffer bytes, const Digest* digest, const Offer& offer,
                                   const Trust& trust) {
    // Must come first, because the lines below dereference the optional delta.
    if (!offer.delta)
        return failure("the server offers no delta from " + offer.current_version);
    TRY(verify_any(bytes, digest, offer.delta->signatures(), trust,
                   [&](std::string_view comment) { return check_signed_delta(comment, offer, trust); }));
    return VerifiedDelta(std::move(bytes), offer.version.text(), offer.platform_key, offer.current_version,
                         offer.delta->signatures());
}

Result<VerifiedDelta> verify_delta_file(ArchiveFile file, const Digest& digest, const Offer& offer,
                                        const Trust& trust) {
    if (!offer.delta)
        return failure("the server offers no delta from " + offer.current_version);
    if (!std::ranges::all_of(offer.delta->signatures(), signature_uses_digest))
        return failure("a delta in a file verifies only by signatures of its digest");
    TRY(verify_any(ByteBuffer(), &digest, offer.delta->signatures(), trust,
                   [&](std::string_view comment) { return check_signed_delta(comment, offer, trust); }));
    VerifiedDelta verified(ByteBuffer(), offer.version.text(), offer.platform_key, offer.current_version,
                           offer.delta->signatures());
    verified.m_file = std::move(file);
    return verified;
}

} // namespace quorbel::updater
