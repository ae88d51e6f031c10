// The bucket file: one line, "<bucket> <version>", written whole or not at all.
#include "updater/core/Bucket.h"

#include "base/Notice.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "updater/check/Rollout.h"
#include "updater/core/DataFile.h"

#include <algorithm>
#include <cctype>
#include <sodium.h>
#include <string>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

// A line is far shorter than this; anything longer is damaged.
constexpr std::size_t bucket_file_limit = 256;
// A machine id is 32 hexadecimal digits on a line.
constexpr std::size_t machine_id_digits = 32;
constexpr std::size_t machine_id_limit = 64;

std::optional<uint32_t> read_bucket(const fs::path& file, std::string_view version) {
    auto text = read_small_file(file, bucket_file_limit);
    if (!text)
        return std::nullopt;
    auto words = split_words(*text);
    if (words.size() != 2 || words[1] != version)
        return std::nullopt;
    auto bucket = parse_decimal<uint32_t>(words[0]);
    if (!bucket || *bucket >= rollout_buckets)
        return std::nullopt;
    return static_cast<uint32_t>(*bucket);
}

// Written beside the file and renamed over it: a kill or a full disk leaves the old line or the new one.
bool keep_bucket(const fs::path& folder, uint32_t bucket, std::string_view version) {
    return keep_data_file(folder, bucket_file_name,
                          std::to_string(bucket) + " " + std::string(version) + "\n");
}

} // namespace

uint32_t draw_rollout_bucket() {
    // Without a random source the copy waits for the whole rollout rather than risk being first.
    if (sodium_init() < 0)
        return rollout_buckets - 1;
    return randombytes_uniform(rollout_buckets);
}

std::optional<uint32_t> machine_rollout_bucket(std::string_view identifier, std::string_view version,
                                               std::span<const fs::path> machine_ids) {
    if (sodium_init() < 0)
        return std::nullopt;
    for (const auto& file : machine_ids) {
        auto text = read_small_file(file, machine_id_limit);
        if (!text)
            continue;
        std::string_view id(*text);
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.remove_suffix(1);
        // "uninitialized" (a first boot) or a damaged file is no identity.
        if (id.size() != machine_id_digits ||
            !std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            continue;
        // Keyed by the machine's id: the application's identifier and the version choose the place.
        std::string message = "rollout bucket\n" + std::string(identifier) + "\n" + std::string(version);
        unsigned char hash[crypto_generichash_BYTES_MIN];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), reinterpret_cast<const unsigned char*>(id.data()), id.size());
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | hash[i];
        return static_cast<uint32_t>(value % rollout_buckets);
    }
    return std::nullopt;
}

uint32_t rollout_bucket(const std::optional<fs::path>& folder, std::string_view identifier,
                        std::string_view version, std::span<const fs::path> machine_ids) {
    if (folder) {
        if (auto kept = read_bucket(*folder / bucket_file_name, version))
            return *kept;
        auto drawn = draw_rollout_bucket();
        if (keep_bucket(*folder, drawn, version))
            return drawn;
    }
    if (auto bucket = machine_rollout_bucket(identifier, version, machine_ids)) {
        notice("staged rollouts", "this copy's place could not be kept; it follows from this machine's id");
        return *bucket;
    }
    notice("staged rollouts",
           "this copy's place could not be kept and this machine has no id; it waits for the whole rollout");
    return rollout_buckets - 1;
}

} // namespace quorbel::updater
