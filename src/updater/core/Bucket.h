// This copy's place in staged rollouts, kept in the user's data folder and never sent anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace quorbel::updater {

// The name of the file that keeps the bucket, in the application's own data folder.
inline constexpr std::string_view bucket_file_name = "rollout-bucket";

// A bucket drawn at random, each as likely as any other.
uint32_t draw_rollout_bucket();

// Where this machine's lasting identity is read from, in order: systemd's file, then D-Bus's.
inline const std::filesystem::path machine_id_files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The bucket of a copy that cannot keep one, the same at every start: the first of `machine_ids` that holds a
// machine id (32 hexadecimal digits, read as any replaceable file is), hashed with the application's
// identifier and the version it is drawn for, so that the identity itself never leaves the hash. None when no
// file holds one.
std::optional<uint32_t> machine_rollout_bucket(std::string_view identifier, std::string_view version,
                                               std::span<const std::filesystem::path> machine_ids);

// The copy's bucket (0 to rollout_buckets - 1): read from `folder`/rollout-bucket, where it is kept with the
// version it was drawn for, or drawn at random and kept there. A bucket kept for another version (an update
// was installed since) is drawn again, so that the same copies are not always the first. When nothing can be
// kept (no folder, a read-only one, a full disk), a draw would give a new place at every start and pull such
// copies in first: the bucket follows from the machine instead (machine_rollout_bucket), and without a
// machine id it is the last one (the copy waits for the whole rollout).
uint32_t rollout_bucket(const std::optional<std::filesystem::path>& folder, std::string_view identifier,
                        std::string_view version,
                        std::span<const std::filesystem::path> machine_ids = machine_id_files);

} // namespace quorbel::updater
