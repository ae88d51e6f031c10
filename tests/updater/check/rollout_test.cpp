// Staged rollouts: what a schedule must look like, the share it reaches over time, and how a whole installed
// base of random buckets follows it.
#include "updater/check/Rollout.h"
#include "updater/core/Bucket.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;
using nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::system_clock;

namespace {

// The steps count hours from `start` and hold percents from 0 to 100. The offset is not UTC and
// one step starts at 72.5 hours, so the reader has to convert the zone and keep fractions. Three
// tests share this text: the five steps counted in the first one and the table of shares further
// down both have to change with it.
const char* const schedule = R"({"start": "2026-03-01T12:00:00+02:00",
    "steps": [{"hours": 0, "percent": 1}, {"hours": 24, "percent": 10}, {"hours": 48, "percent": 25},
              {"hours": 72.5, "percent": 50}, {"hours": 96, "percent": 100}]})";

// Builds the same instant without the parser, so a mistake in reading the date cannot hide in both
// sides of the comparison. `sys_days` is midnight UTC, hence 10 hours here for 12:00 at +02:00.
system_clock::time_point start_of_schedule() {
    using namespace std::chrono;
    return sys_days(year(2026) / March / 1) + hours(10); // 12:00 at +02:00
}

} // namespace

TEST(Rollout, ReadsASchedule) {
    auto rollout = read_rollout(ordered_json::parse(schedule));
    ASSERT_TRUE(rollout) << rollout.error();
    EXPECT_EQ(rollout->start, start_of_schedule());
    EXPECT_EQ(rollout->steps.size(), 5u);
    EXPECT_FALSE(rollout->halted);
    // The members come in another order here, also inside the step, and the time is written with
    // `Z`: neither may matter. A halted schedule still reads as a valid one, with the flag set,
    // instead of being refused.
    auto halted = read_rollout(ordered_json::parse(
        R"({"halted": true, "steps": [{"percent": 5, "hours": 0}], "start": "2026-03-01T10:00:00Z"})"));
    ASSERT_TRUE(halted) << halted.error();
    EXPECT_TRUE(halted->halted);
}

// A typo must hold a release back: every one of these is refused, never read as some share.
TEST(Rollout, RefusesEveryMalformedSchedule) {
    // Each row is a schedule and the exact text of its refusal. The order rule has two halves:
    // hours must strictly rise, so 5 followed by 5 is refused, and the percent may not fall, so 50
    // followed by 9 is refused. The hour count 1e300 is a valid JSON number, but far more than a
    // clock's duration can hold, so it has to be stopped as out of range before any conversion.
    const std::pair<const char*, const char*> rows[] = {
        {R"("50%")", "it is not an object"},
        {R"({"steps": [{"hours": 0, "percent": 5}]})", "`start` is not a date-time"},
        {R"({"start": 1, "steps": [{"hours": 0, "percent": 5}]})", "`start` is not a date-time"},
        {R"({"start": "tomorrow", "steps": [{"hours": 0, "percent": 5}]})",
         "`start`: the 'year' component could not be parsed"},
        {R"({"start": "2026-03-01T10:00:00Z"})", "`steps` is missing"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": []})", "`steps` is not a list of steps"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": {"hours": 0, "percent": 5}})",
         "`steps` is not a list of steps"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [5]})", "a step is not an object"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 0}]})",
         "a step's `percent` is not a number"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": "0", "percent": 5}]})",
         "a step's `hours` is not a number"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 0, "percent": 101}]})",
         "a step's `percent` is out of range"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 0, "percent": -1}]})",
         "a step's `percent` is out of range"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": -1, "percent": 5}]})",
         "a step's `hours` is out of range"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 1e300, "percent": 5}]})",
         "a step's `hours` is out of range"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 5, "percent": 5}, {"hours": 5, "percent": 9}]})",
         "the steps do not follow each other in time with a share that never falls"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 0, "percent": 50}, {"hours": 5, "percent": 9}]})",
         "the steps do not follow each other in time with a share that never falls"},
        {R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 0, "percent": 5}], "halted": "yes"})",
         "`halted` is not true or false"},
    };
    for (auto [text, error] : rows) {
        // Every row is well-formed JSON, so the refusal comes from `read_rollout` and not from the
        // JSON parser, which would throw.
        auto rollout = read_rollout(ordered_json::parse(text));
        // An accepted schedule has no error to read, so the test has to stop here before the next
        // line asks for one.
        ASSERT_FALSE(rollout) << text;
        EXPECT_EQ(rollout.error(), error) << text;
    }
}

TEST(Rollout, ShareFollowsTheSteps) {
    auto rollout = read_rollout(ordered_json::parse(schedule)).value();
    auto start = start_of_schedule();
    // Time since the start, and the share then. A step counts from its very first instant and
    // holds until the next one: 23:59 still gives 1, 24:00 gives 10, and 72:00 gives 25 until the
    // step at 72:30 brings 50. Before the start nobody is in, and after the last step its share
    // stays.
    const std::pair<system_clock::duration, double> rows[] = {
        {-hours(1), 0},   {hours(0), 1},       {hours(23) + minutes(59), 1},
        {hours(24), 10},  {hours(72), 25},     {hours(72) + minutes(30), 50},
        {hours(96), 100}, {hours(10000), 100},
    };
    for (auto [after, percent] : rows)
        EXPECT_EQ(rollout_percent(rollout, start + after), percent)
            << std::chrono::duration_cast<minutes>(after).count() << " minutes";

    // The only step begins two hours after the start, so at one hour the schedule has started but
    // reaches nobody yet. The first step's percent must not be applied early.
    auto late =
        read_rollout(ordered_json::parse(
                         R"({"start": "2026-03-01T10:00:00Z", "steps": [{"hours": 2, "percent": 20}]})"))
            .value();
    EXPECT_EQ(rollout_percent(late, late.start + hours(1)), 0) << "before the first step";

    // Starts in any year a date can name: far ahead nobody is in yet, long ago everybody the steps reach.
    for (auto [start, percent] :
         {std::pair("9999-12-31T23:59:59Z", 0.0), std::pair("0001-01-01T00:00:00Z", 20.0)}) {
        // The outer braces of `steps` make a list holding one object. Where `system_clock` counts
        // nanoseconds in 64 bits it spans only about the years 1677 to 2262, so neither start fits
        // it as written. A start that wrapped round could land on the wrong side of the present
        // and swap the two expected shares.
        auto distant =
            read_rollout(ordered_json{{"start", start}, {"steps", {{{"hours", 2}, {"percent", 20}}}}});
        ASSERT_TRUE(distant) << distant.error();
        // The fixed date in 2026 stands in for the present, which keeps the result independent of
        // the day the test runs.
        EXPECT_EQ(rollout_percent(*distant, start_of_schedule()), percent) << start;
    }

    // The edges of the buckets: p percent admits exactly the buckets below p × 100.
    EXPECT_FALSE(rollout_admits(0, 0));
    // 0.01 percent is the smallest share that admits a bucket: 0.01 × 100 = 1, so bucket 0 is in
    // and bucket 1 is out. In the same way 10 percent gives 1000, which lets 999 in and keeps 1000
    // out.
    EXPECT_TRUE(rollout_admits(0, 0.01));
    EXPECT_FALSE(rollout_admits(1, 0.01));
    EXPECT_TRUE(rollout_admits(999, 10));
    EXPECT_FALSE(rollout_admits(1000, 10));
    EXPECT_TRUE(rollout_admits(rollout_buckets - 1, 100));
}

// An installed base of 100,000 copies, each with the bucket the program draws: at every step the share of
// copies that take the release is the step's percent, within half a percentage point.
TEST(Rollout, AHundredThousandCopiesFollowTheScheduleWithinHalfAPoint) {
    auto rollout = read_rollout(ordered_json::parse(schedule)).value();
    std::vector<uint32_t> buckets(100000);
    for (auto& bucket : buckets) {
        bucket = draw_rollout_bucket();
        // A bucket at or past the limit could stay out even at 100 percent, so the draw is checked
        // before any share is counted.
        ASSERT_LT(bucket, rollout_buckets);
    }
    // The buckets are drawn once and kept for all steps, as an installed copy would keep its own.
    // As the percent never falls, a copy admitted at one step stays admitted at the later ones.
    for (const auto& step : rollout.steps) {
        // `step.hours` is a floating-point number, so it goes through a duration of fractional
        // hours first; whole `hours` would not take 72.5. The result is the exact instant at which
        // the step begins, where its percent must already apply.
        auto when = rollout.start + std::chrono::duration_cast<system_clock::duration>(
                                        std::chrono::duration<double, std::ratio<3600>>(step.hours));
        auto percent = rollout_percent(rollout, when);
        ASSERT_EQ(percent, step.percent);
        auto admitted = std::count_if(buckets.begin(), buckets.end(),
                                      [&](uint32_t bucket) { return rollout_admits(bucket, percent); });
        // For even, independent draws the spread is widest at 50 percent: the square root of 0.25
        // / 100000 is about 0.16 points, so half a point is a little over three standard
        // deviations. Fewer copies would need a wider tolerance. At 100 percent every copy is
        // admitted.
        EXPECT_NEAR(100.0 * static_cast<double>(admitted) / static_cast<double>(buckets.size()), step.percent,
                    0.5)
            << "at " << step.hours << " hours";
    }
}
