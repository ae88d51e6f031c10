// The rollout member read strictly: a typo must hold a release back, never hand it to everyone.
#include "updater/check/Rollout.h"

#include "updater/check/DateTime.h"

#include <cmath>
#include <string>

namespace quorbel::updater {

using nlohmann::ordered_json;

namespace {

// Both limits are inclusive, so a share of 0 or of 100 passes. A missing member and one of another
// type give the same error, and `name` goes into the text to tell `hours` from `percent`.
Result<double> number_in(const ordered_json& step, const char* name, double low, double high) {
    auto member = step.find(name);
    if (member == step.end() || !member->is_number())
        return failure(std::string("a step's `") + name + "` is not a number");
    auto value = member->get<double>();
    // NaN compares false with both limits, so the isfinite test is what stops it.
    if (!std::isfinite(value) || value < low || value > high)
        return failure(std::string("a step's `") + name + "` is out of range");
    return value;
}

Result<std::vector<RolloutStep>> read_steps(const ordered_json& value) {
    if (!value.is_array() || value.empty())
        return failure("`steps` is not a list of steps");
    std::vector<RolloutStep> steps;
    for (const auto& step : value) {
        if (!step.is_object())
            return failure("a step is not an object");
        // About 114,000 years: any later step is a typo.
        RolloutStep read{TRY(number_in(step, "hours", 0, 1e9)), TRY(number_in(step, "percent", 0, 100))};
        // Hours must strictly grow while the share may repeat: 0 h at 10 % then 24 h at 10 %
        // passes, 24 h at 10 % then 24 h at 50 % fails. rollout_percent stops at the first step
        // still ahead and relies on this order.
        if (!steps.empty() && (read.hours <= steps.back().hours || read.percent < steps.back().percent))
            return failure("the steps do not follow each other in time with a share that never falls");
        steps.push_back(read);
    }
    return steps;
}

} // namespace

Result<Rollout> read_rollout(const ordered_json& value) {
    if (!value.is_object())
        return failure("it is not an object");
    Rollout rollout;
    auto start = value.find("start");
    if (start == value.end() || !start->is_string())
        return failure("`start` is not a date-time");
    auto parsed = parse_rfc3339(start->get_ref<const std::string&>());
    if (!parsed)
        return failure("`start`: " + parsed.error());
    rollout.start = instant_of(*parsed);
    auto steps = value.find("steps");
    if (steps == value.end())
        return failure("`steps` is missing");
    rollout.steps = TRY(read_steps(*steps));
    // Optional: without it `halted` stays false. A null counts as present and is refused.
    if (auto halted = value.find("halted"); halted != value.end()) {
        if (!halted->is_boolean())
            return failure("`halted` is not true or false");
        rollout.halted = halted->get<bool>();
    }
    return rollout;
}

double rollout_percent(const Rollout& rollout, std::chrono::system_clock::time_point now) {
    // Cut to seconds before subtracting: in the clock's finer unit a `start` in a far year would
    // overflow.
    auto now_seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto elapsed = std::chrono::duration<double, std::ratio<3600>>(now_seconds - rollout.start).count();
    double percent = 0;
    // With steps of 5 % at 0 h and 50 % at 24 h, 23 hours after the start gives 5 and exactly 24
    // hours gives 50. Before the start `elapsed` is negative, so the first step already breaks and
    // 0 remains. `halted` plays no part here.
    for (const auto& step : rollout.steps) {
        if (step.hours > elapsed)
            break;
        percent = step.percent;
    }
    return percent;
}

// The division gives 100 buckets per percent: 12.5 admits buckets 0 to 1249, 0 admits none and 100
// admits all 10000. A bucket admitted at one share stays admitted at every larger one.
bool rollout_admits(uint32_t bucket, double percent) {
    return bucket < percent * (rollout_buckets / 100);
}

} // namespace quorbel::updater
