// This copy's place in staged rollouts, kept in the user's data folder and never sent anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorbel::updater {

// The name of the file that keeps the bucket, in the application's own data folder.
inline constexpr std::string_view bucket_file_name = "rollout-bucket";

// A bucket drawn at random, each as likely as any other.
uint32_t draw_rollout_bucket();

// The copy's bucket (0 to rollout_buckets - 1): read from `folder`/rollout-bucket, where it is kept with the
// version it was drawn for, or drawn at random and kept there. A bucket kept for another version (an update
// was installed since) is drawn again, so that the same copies are not always the first. When nothing can be
// kept (no folder, a full disk), the bucket drawn serves this run alone.
uint32_t rollout_bucket(const std::optional<std::filesystem::path>& folder, std::string_view version);

} // namespace quorbel::updater
