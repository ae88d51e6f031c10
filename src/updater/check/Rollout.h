// A staged rollout: the share of installed copies that may take a release, growing in steps from a start
// time.
#pragma once

#include "base/Result.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace quorbel::updater {

// Each installed copy draws one of this many buckets; a share of p percent admits the buckets below p × 100.
inline constexpr uint32_t rollout_buckets = 10000;

struct RolloutStep {
    double hours = 0;   // after the start
    double percent = 0; // of the installed copies, from then on
};

struct Rollout {
    // In seconds: any year an RFC 3339 date can name fits, where the clock's own resolution would overflow.
    std::chrono::sys_seconds start;
    std::vector<RolloutStep> steps; // hours strictly increasing, percent never falling
    bool halted = false;
};

// Reads a manifest's "rollout" member: {"start": RFC 3339, "steps": [{"hours", "percent"}...], "halted"}.
// Anything else, including a schedule that would shrink, is malformed; the error says what.
Result<Rollout> read_rollout(const nlohmann::ordered_json&);

// The share in percent that the schedule has reached at `now`: none before the start or its first step.
double rollout_percent(const Rollout&, std::chrono::system_clock::time_point now);

// Whether the copy that drew `bucket` is inside `percent`.
bool rollout_admits(uint32_t bucket, double percent);

} // namespace quorbel::updater
