// Verification of a downloaded archive: the minisign signature, then the release its trusted comment names.
#include "updater/verify/Verified.h"

#include <optional>
#include <vector>

namespace quorbel::updater {

namespace {

// Succeeds when one of the release's signatures verifies with one of its keys and `check_comment` takes that
// signature's trusted comment. The failure told is the first one that says something about the bytes: that a
// key did not make a signature only matters when no key made any.
template <typename CheckComment>
Result<> verify_any(const ByteBuffer& bytes, const Digest* digest, const SignedRelease& release,
                    CheckComment check_comment) {
    std::optional<std::string> told;
    for (const auto& signature : release.signatures) {
        for (const auto& pubkey : release.pubkeys) {
            auto verified = [&]() -> Result<> {
                auto comment = TRY(verify_minisign(bytes.view(), digest, signature, pubkey));
                return check_comment(comment);
            }();
            if (verified)
                return {};
            if (!told || (*told == unexpected_key_text && verified.error() != unexpected_key_text))
                told = verified.error();
        }
    }
    return failure(told.value_or(std::string(unexpected_key_text)));
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        auto space = text.find(' ', start);
        words.push_back(text.substr(start, space - start));
        if (space == std::string_view::npos)
            return words;
        start = space + 1;
    }
}

} // namespace

Result<> check_signed_release(std::string_view trusted_comment, const SignedRelease& release) {
    auto words = words_of(trusted_comment);
    if (words.size() != 3 || words[0] != release.app_name)
        return {};
    auto version_text = words[1];
    while (version_text.starts_with('v'))
        version_text.remove_prefix(1);
    auto version = parse_version(version_text);
    if (!version)
        return {};
    if (version->text() == release.version.text() && words[2] == release.platform_key)
        return {};
    return failure("The archive is signed as " + std::string(words[0]) + " " + version->text() + " for " +
                   std::string(words[2]) + ", but the server offers it as " + release.version.text() +
                   " for " + release.platform_key + ". It was refused and nothing was installed.");
}

Result<VerifiedArchive> verify_archive(ByteBuffer archive, const Digest* digest,
                                       const SignedRelease& release) {
    TRY(verify_any(archive, digest, release,
                   [&](std::string_view comment) { return check_signed_release(comment, release); }));
    return VerifiedArchive(std::move(archive), release.version.text(), release.platform_key,
                           release.signatures);
}

Result<> check_signed_delta(std::string_view trusted_comment, const SignedDelta& delta) {
    const auto& release = delta.release;
    auto expected = release.app_name + " " + release.version.text() + " " + release.platform_key + " " +
                    delta.from_version;
    if (trusted_comment == expected)
        return {};
    return failure("The delta is signed as `" + std::string(trusted_comment) +
                   "`, but the server offers it as `" + expected + "`");
}

Result<VerifiedDelta> verify_delta(ByteBuffer bytes, const Digest* digest, const SignedDelta& delta) {
    TRY(verify_any(bytes, digest, delta.release,
                   [&](std::string_view comment) { return check_signed_delta(comment, delta); }));
    return VerifiedDelta(std::move(bytes), delta.release.version.text(), delta.release.platform_key,
                         delta.from_version, delta.release.signatures);
}

} // namespace quorbel::updater
