// Verification of a downloaded archive: the minisign signature, then the release its trusted comment names.
#include "updater/verify/Verified.h"

#include <optional>
#include <vector>

namespace quorbel::updater {

Result<> check_signed_release(std::string_view trusted_comment, const SignedRelease& release) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0;;) {
        auto space = trusted_comment.find(' ', start);
        words.push_back(trusted_comment.substr(start, space - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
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
    // The failure told is the first one that says something about the archive: that a key did not make a
    // signature only matters when no key made any.
    std::optional<std::string> told;
    for (const auto& signature : release.signatures) {
        for (const auto& pubkey : release.pubkeys) {
            auto verified = [&]() -> Result<> {
                auto comment = TRY(verify_minisign(archive.view(), digest, signature, pubkey));
                return check_signed_release(comment, release);
            }();
            if (verified)
                return VerifiedArchive(std::move(archive), release.version.text(), release.platform_key);
            if (!told || (*told == unexpected_key_text && verified.error() != unexpected_key_text))
                told = verified.error();
        }
    }
    return failure(told.value_or(std::string(unexpected_key_text)));
}

} // namespace quorbel::updater
