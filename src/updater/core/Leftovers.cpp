// The record of told leftovers: one line per leftover, the hash of its path and inode in hexadecimal.
#include "updater/core/Leftovers.h"

#include "base/RegularFile.h"
#include "base/Text.h"
#include "updater/core/DataFile.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sodium.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_bytes = crypto_generichash_BYTES_MIN;
// A full record and its line breaks; anything longer is damaged.
constexpr std::size_t told_file_limit = told_leftovers_limit * (2 * key_bytes + 1);

// A path may hold any byte but NUL, a line break too: the record keeps a fixed-size hash of it instead.
std::string key_of(const Leftover& leftover) {
    auto message = "leftover\n" + std::to_string(leftover.inode) + "\n" + leftover.folder.string();
    unsigned char hash[key_bytes];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    char hex[2 * key_bytes + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

std::set<std::string> read_told(const fs::path& file) {
    auto text = read_small_file(file, told_file_limit);
    if (!text)
        return {};
    std::set<std::string> told;
    for (const auto& word : split_words(*text)) {
        if (word.size() != 2 * key_bytes ||
            !std::ranges::all_of(word, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return {};
        told.insert(word);
    }
    return told;
}

} // namespace

std::vector<Leftover> leftovers_to_tell(const std::optional<fs::path>& folder,
                                        const std::vector<Leftover>& leftovers) {
    if (!folder || leftovers.empty() || sodium_init() < 0)
        return {};
    auto told = read_told(*folder / told_file_name);
    std::vector<Leftover> untold;
    std::string record;
    std::size_t kept = 0;
    for (const auto& leftover : leftovers) {
        if (kept == told_leftovers_limit)
            break;
        auto key = key_of(leftover);
        record += key + "\n";
        ++kept;
        if (!told.contains(key))
            untold.push_back(leftover);
    }
    if (untold.empty() && kept == told.size())
        return {};
    if (!keep_data_file(*folder, told_file_name, record))
        return {};
    return untold;
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string removal_command(const fs::path& folder) {
    return "sudo rm -rf -- " + shell_quoted(folder.string());
}

std::vector<std::string> removal_argv(const fs::path& folder) {
    return {"/bin/rm", "-rf", "--one-file-system", "--", folder.string()};
}

} // namespace quorbel::updater
