// The kept manifest's file. Header lines, an empty line, then the body exactly as the check read it:
//
//   quorbel-manifest 1
//   url https://updates.example/latest.json
//   etag "66f1a2-3c2"
//   last-modified Mon, 23 Sep 2024 10:00:00 GMT
//   length 962
//   sum <BLAKE2b-256 of the body, 64 hexadecimal digits>
//
//   {"version": ...
//
// "etag" and "last-modified" are each optional, but one is there. The length and the sum catch a body cut
// short or changed on disk; what reads is then checked again as any manifest is.
#include "updater/core/KeptManifest.h"

#include "base/HttpHeader.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "updater/core/DataFile.h"

#include <sodium.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view format_line = "quorbel-manifest 1";
// The header lines: a URL and two validators are far shorter.
constexpr std::size_t header_limit = 16 * 1024;

std::string body_sum(std::string_view body) {
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                       nullptr, 0);
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

bool is_header_value(std::string_view value) {
    return !value.empty() && check_header_value(value).has_value();
}

} // namespace

std::string kept_manifest_text(const KeptManifest& kept) {
    std::string text = std::string(format_line) + "\nurl " + kept.url + "\n";
    if (kept.etag)
        text += "etag " + *kept.etag + "\n";
    if (kept.last_modified)
        text += "last-modified " + *kept.last_modified + "\n";
    text += "length " + std::to_string(kept.body.size()) + "\nsum " + body_sum(kept.body) + "\n\n";
    return text + kept.body;
}

std::optional<KeptManifest> parse_kept_manifest(std::string_view text) {
    auto end = text.find("\n\n");
    if (end == std::string_view::npos || end > header_limit)
        return std::nullopt;
    auto header = text.substr(0, end + 1);
    auto body = text.substr(end + 2);
    auto lines = lines_after_format(header, format_line);
    if (!lines)
        return std::nullopt;
    KeptManifest kept;
    std::optional<std::size_t> length;
    std::optional<std::string> sum;
    for (auto line : *lines) {
        if (line.find(' ') == std::string_view::npos)
            return std::nullopt;
        auto [key, value] = first_word(line);
        auto set_once = [&](auto& field, auto parsed) {
            if (field || !parsed)
                return false;
            field = std::move(*parsed);
            return true;
        };
        auto as_text = [](std::string_view v) { return std::optional<std::string>(std::string(v)); };
        bool read = false;
        if (key == "url") {
            read = kept.url.empty() && !value.empty();
            kept.url = value;
        } else if (key == "etag" && is_header_value(value))
            read = set_once(kept.etag, as_text(value));
        else if (key == "last-modified" && is_header_value(value))
            read = set_once(kept.last_modified, as_text(value));
        else if (key == "length")
            read = set_once(length, parse_decimal<std::size_t>(value));
        else if (key == "sum")
            read = set_once(sum, as_text(value));
        // An unknown line, a repeated one or a value that does not read: not this format.
        if (!read)
            return std::nullopt;
    }
    if (kept.url.empty() || (!kept.etag && !kept.last_modified) || !length || !sum ||
        *length != body.size() || *sum != body_sum(body))
        return std::nullopt;
    kept.body = std::string(body);
    return kept;
}

std::optional<KeptManifest> read_kept_manifest(const fs::path& folder, std::size_t body_limit) {
    if (sodium_init() < 0)
        return std::nullopt;
    auto text = read_small_file(folder / kept_manifest_file_name, body_limit + header_limit + 2);
    if (!text)
        return std::nullopt;
    auto kept = parse_kept_manifest(*text);
    if (!kept || kept->body.size() > body_limit)
        return std::nullopt;
    return kept;
}

bool keep_manifest(const fs::path& folder, const KeptManifest& kept) {
    if (sodium_init() < 0)
        return false;
    auto text = kept_manifest_text(kept);
    // A URL or validator with a line break could not be read back as written.
    if (kept.url.find('\n') != std::string::npos || !parse_kept_manifest(text))
        return false;
    return keep_data_file(folder, kept_manifest_file_name, text);
}

void forget_kept_manifest(const fs::path& folder) {
    // Not fatal: a file that stays is asked about once more, and its next answer replaces it.
    ::unlink((folder / kept_manifest_file_name).c_str());
}

} // namespace quorbel::updater
