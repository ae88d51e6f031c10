// The manifest-trust file: a format line and the highest sequence accepted.
//
//   quorbel-manifest-trust 1
//   sequence 1766192400
#include "updater/core/ManifestTrust.h"

#include "base/RegularFile.h"
#include "base/Text.h"
#include "updater/core/DataFile.h"

#include <cerrno>
#include <sys/stat.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view format_line = "quorbel-manifest-trust 1";
// The two lines are far shorter.
constexpr std::size_t file_limit = 256;

} // namespace

std::string manifest_trust_text(uint64_t sequence) {
    return std::string(format_line) + "\nsequence " + std::to_string(sequence) + "\n";
}

std::optional<uint64_t> parse_manifest_trust(std::string_view text) {
    auto lines = lines_after_format(text, format_line);
    if (!lines || lines->size() != 1)
        return std::nullopt;
    auto [key, value] = first_word((*lines)[0]);
    if (key != "sequence")
        return std::nullopt;
    auto sequence = parse_decimal<uint64_t>(value);
    if (!sequence || *sequence > max_manifest_sequence)
        return std::nullopt;
    return sequence;
}

TrustRecord read_manifest_trust(const fs::path& folder) {
    auto path = folder / manifest_trust_file_name;
    struct stat st;
    // Nothing stands there, or the data folder is no folder (a copy that keeps nothing): no record. Whatever
    // stands there, or cannot be looked at, must be a good record.
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return {};
    TrustRecord record;
    record.kind = TrustRecord::Kind::Damaged;
    auto text = read_small_file(path, file_limit);
    if (!text) {
        record.damage = path.string() + " is not a regular file that can be read";
        return record;
    }
    auto sequence = parse_manifest_trust(*text);
    if (!sequence) {
        record.damage = path.string() + " is not in its format";
        return record;
    }
    return {TrustRecord::Kind::Signed, *sequence, {}};
}

bool keep_manifest_trust(const fs::path& folder, uint64_t sequence) {
    auto now = read_manifest_trust(folder);
    if (now.kind == TrustRecord::Kind::Signed && now.sequence >= sequence)
        return true;
    return keep_data_file(folder, manifest_trust_file_name, manifest_trust_text(sequence));
}

} // namespace quorbel::updater
