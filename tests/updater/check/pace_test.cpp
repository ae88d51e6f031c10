// The pace of asking an endpoint on its own: Retry-After in its forms and hostile ones, what each answer
// says, the back-off, a clock that goes back, the limit of waits in a row, the records' text and the words.
#include "updater/check/Pace.h"

#include <gtest/gtest.h>
#include <limits>

using namespace quorbel::updater;
using namespace std::chrono;

namespace {

const WallTime noon = sys_days{2026y / July / 1} + 12h;
const std::string endpoint = "https://updates.example/latest.json";

std::string shown(const std::optional<seconds>& wait) {
    return wait ? std::to_string(wait->count()) + " s" : "none";
}

// What the record says at `now`: the wait left, or "ask".
std::string deferral_at(EndpointWait wait, WallTime now) {
    bool moved = false;
    auto deferral = deferral_of(wait, now, moved);
    if (!deferral)
        return "ask";
    return std::to_string(deferral->left.count()) + " s" + (deferral->by_server ? " by the server" : "");
}

} // namespace

TEST(RetryAfter, ReadsSecondsAndEveryDateFormWithinADay) {
    const struct {
        const char* value;
        WallTime now;
        std::optional<seconds> wait;
    } rows[] = {
        {"7200", noon, 7200s},
        {" 120\t", noon, 120s},
        {"1", noon, 1s},
        {"86400", noon, 86400s},
        // Longer than a day, or than any number holds: a day.
        {"86401", noon, 86400s},
        {"31536000", noon, 86400s},
        {"99999999999999999999999999999999", noon, 86400s},
        // No wait asked for: the answer is a plain failure.
        {"0", noon, std::nullopt},
        {"000", noon, std::nullopt},
        // Not delay-seconds, not a date.
        {"-5", noon, std::nullopt},
        {"-99999999999999999999", noon, std::nullopt},
        {"+5", noon, std::nullopt},
        {"1.5", noon, std::nullopt},
        {"5 s", noon, std::nullopt},
        {"0x10", noon, std::nullopt},
        {"soon", noon, std::nullopt},
        {"", noon, std::nullopt},
        // IMF-fixdate, the form servers send.
        {"Wed, 01 Jul 2026 14:00:00 GMT", noon, 7200s},
        {"Wed, 01 Jul 2026 12:00:01 GMT", noon, 1s},
        {"Wed, 01 Jul 2026 12:00:00 GMT", noon, std::nullopt}, // now
        {"Wed, 01 Jul 2026 11:00:00 GMT", noon, std::nullopt}, // passed
        {"Thu, 01 Jan 1970 00:00:00 GMT", noon, std::nullopt}, // long passed
        {"Fri, 31 Dec 9999 23:59:59 GMT", noon, 86400s},       // far ahead
        {"Thu, 02 Jul 2026 12:00:00 GMT", noon, 86400s},       // a day
        {"Thu, 02 Jul 2026 12:00:01 GMT", noon, 86400s},       // more than a day
        {"Wed, 31 Jun 2026 14:00:00 GMT", noon, std::nullopt}, // no such day
        {"Wed, 01 Jul 2026 24:00:00 GMT", noon, std::nullopt}, // no such hour
        {"Wed, 01 Jul 2026 14:00:00 UTC", noon, std::nullopt}, // only GMT
        {"Wed, 01 Jul 2026 14:00:00 GMT junk", noon, std::nullopt},
        {"Wed, 1 Jul 2026 14:00:00 GMT", noon, std::nullopt}, // two digits
        {"Wed, 01 July 2026 14:00:00 GMT", noon, std::nullopt},
        {"wed, 01 jul 2026 14:00:00 gmt", noon, std::nullopt}, // the names are case-sensitive
        // The obsolete forms a recipient still reads: RFC 850 (a two-digit year, more than 50 years ahead
        // meaning the century before) and asctime.
        {"Wednesday, 01-Jul-26 14:00:00 GMT", noon, 7200s},
        {"Wednesday, 01-Jul-76 14:00:00 GMT", noon, 86400s},       // 2076
        {"Wednesday, 01-Jul-77 14:00:00 GMT", noon, std::nullopt}, // 1977
        {"Wed Jul  1 14:00:00 2026", noon, 7200s},
        {"Wed Jul 01 14:00:00 2026", noon, 7200s},
        {"Wed Jul 1 14:00:00 2026", noon, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(shown(parse_retry_after(row.value, row.now)), shown(row.wait)) << row.value;
}

TEST(RetryAfter, WhatEachAnswerSaysOfAskingAgain) {
    using Kind = ServerWord::Kind;
    const struct {
        long status;
        std::optional<std::string> retry_after;
        Kind kind;
        seconds wait;
    } rows[] = {
        {0, std::nullopt, Kind::Nothing, 0s}, // no answer arrived
        {200, std::nullopt, Kind::Answered, 0s},
        {204, "7200", Kind::Answered, 0s},
        {301, "7200", Kind::Answered, 0s},
        {404, std::nullopt, Kind::Answered, 0s},
        {503, "7200", Kind::Later, 7200s},
        {429, "60", Kind::Later, 60s},
        {503, "Wed, 01 Jul 2026 13:00:00 GMT", Kind::Later, 3600s},
        {503, "31536000", Kind::Later, 86400s},
        // A sign of load without a wait the client can use: the back-off.
        {503, std::nullopt, Kind::Failed, 0s},
        {503, "0", Kind::Failed, 0s},
        {503, "-1", Kind::Failed, 0s},
        {503, "later", Kind::Failed, 0s},
        {503, "Wed, 01 Jul 2026 11:00:00 GMT", Kind::Failed, 0s},
        {429, std::nullopt, Kind::Failed, 0s},
        {500, "7200", Kind::Failed, 0s}, // only a 429 or a 503 names a wait
        {502, std::nullopt, Kind::Failed, 0s},
        {504, std::nullopt, Kind::Failed, 0s},
        {408, std::nullopt, Kind::Failed, 0s},
    };
    for (const auto& row : rows) {
        auto word = word_of_answer(row.status, row.retry_after, noon);
        EXPECT_EQ(word.kind, row.kind) << row.status << " " << row.retry_after.value_or("(none)");
        EXPECT_EQ(word.retry_after, row.wait) << row.status << " " << row.retry_after.value_or("(none)");
    }
}

// Each failure in a row doubles the back-off from ten minutes up to a day, spread over its upper half; the
// server's word replaces it; an answer as it should be forgets it, and no answer changes nothing.
TEST(EndpointPace, TheBackOffGrowsToADayAndAnAnswerClearsIt) {
    const seconds full[] = {10min, 20min, 40min, 80min, 160min, 320min, 640min, 1280min, 24h, 24h, 24h};
    for (double random : {0.0, 0.5, 0.999999}) {
        SCOPED_TRACE(random);
        std::optional<EndpointWait> wait;
        auto now = noon;
        for (unsigned failures = 1; failures <= std::size(full); ++failures) {
            wait = after_word(wait, endpoint, {ServerWord::Kind::Failed}, now, random);
            ASSERT_TRUE(wait);
            EXPECT_EQ(wait->failures, failures);
            EXPECT_EQ(back_off_for(failures), full[failures - 1]);
            auto left = wait->until - floor<seconds>(now);
            auto half = full[failures - 1] / 2;
            EXPECT_EQ(left, half + seconds(static_cast<int64_t>(random * double(half.count()))));
            EXPECT_FALSE(wait->by_server);
            EXPECT_EQ(wait->since, floor<seconds>(noon));
            EXPECT_EQ(deferral_at(*wait, now), std::to_string(left.count()) + " s");
            EXPECT_EQ(deferral_at(*wait, wait->until), "ask");
            now = wait->until; // the next check, once the wait has passed
        }
        auto later = after_word(wait, endpoint, {ServerWord::Kind::Later, 7200s}, now, random);
        EXPECT_EQ(deferral_at(*later, now), "7200 s by the server");
        EXPECT_EQ(after_word(later, endpoint, {ServerWord::Kind::Nothing}, now, random), later);
        EXPECT_EQ(after_word(later, endpoint, {ServerWord::Kind::Answered}, now, random), std::nullopt);
    }
    // A source outside [0, 1) cannot stretch the wait.
    for (double random : {-1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto wait = after_word({}, endpoint, {ServerWord::Kind::Failed}, noon, random);
        EXPECT_LE(wait->until - floor<seconds>(noon), first_back_off) << random;
        EXPECT_GE(wait->until - floor<seconds>(noon), first_back_off / 2) << random;
    }
}

// A row of waits is one: a copy that was not started for more than a day after a wait ended starts a new one.
TEST(EndpointPace, AFailureLongAfterTheLastWaitStartsANewRow) {
    auto first = after_word({}, endpoint, {ServerWord::Kind::Failed}, noon, 0.0);
    auto second = after_word(first, endpoint, {ServerWord::Kind::Failed}, noon + 1h, 0.0);
    EXPECT_EQ(second->failures, 2u);
    EXPECT_EQ(second->since, floor<seconds>(noon));
    auto much_later = noon + 1h + 10min + 24h + 1s;
    auto third = after_word(second, endpoint, {ServerWord::Kind::Failed}, much_later, 0.0);
    EXPECT_EQ(third->failures, 1u);
    EXPECT_EQ(third->since, floor<seconds>(much_later));
}

// A clock set back (by a little or by years) takes the record with it: what was left of the wait is what is
// left, never more than a day; a clock that goes forward only ends it sooner.
TEST(EndpointPace, AClockThatGoesBackCannotMakeTheWaitLonger) {
    auto wait = *after_word({}, endpoint, {ServerWord::Kind::Later, 7200s}, noon, 0.0);
    const struct {
        WallTime now;
        std::string deferral;
    } rows[] = {
        {noon, "7200 s by the server"},
        {noon + 1h, "3600 s by the server"},
        {noon + 2h, "ask"},
        {noon + 3h, "ask"},
        {noon - 1s, "7200 s by the server"},
        {noon - 3h, "7200 s by the server"},
        {noon - 24h * 365 * 10, "7200 s by the server"},
        {sys_days{1970y / January / 1} + 0s, "7200 s by the server"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(deferral_at(wait, row.now), row.deferral) << row.now.time_since_epoch().count();

    // Moved back, the record's wait ends where it would have, counted on the new clock.
    auto moved_wait = wait;
    bool moved = false;
    auto back = noon - 24h * 365;
    (void)deferral_of(moved_wait, back + 1h, moved);
    EXPECT_TRUE(moved);
    EXPECT_EQ(deferral_at(moved_wait, back + 1h + 7199s), "1 s by the server");
    EXPECT_EQ(deferral_at(moved_wait, back + 1h + 7200s), "ask");

    // However the clock goes back and forth between answers of a server that says a day every time, no
    // wait is longer than a day.
    std::optional<EndpointWait> row;
    auto now = noon;
    const hours steps[] = {-240h, 1h, -1h, 30h, -24h * 365, 5h, -3h};
    for (auto step : steps) {
        now += step;
        row = after_word(row, endpoint, {ServerWord::Kind::Later, 86400s}, now, 0.0);
        auto copy = *row;
        bool moved_now = false;
        auto deferral = deferral_of(copy, now, moved_now);
        ASSERT_TRUE(deferral) << step.count();
        EXPECT_LE(deferral->left, longest_wait) << step.count();
    }
}

// A server that says "later" at every answer holds a copy back for a week; after that the copy asks at every
// check (here one an hour) until an answer is as it should be.
TEST(EndpointPace, AfterAWeekOfWaitsInARowEveryCheckAsks) {
    for (auto word : {ServerWord{ServerWord::Kind::Later, 86400s}, ServerWord{ServerWord::Kind::Failed}}) {
        SCOPED_TRACE(static_cast<int>(word.kind));
        std::optional<EndpointWait> wait;
        std::vector<int> asked_at; // hours after the first answer
        for (int hour = 0; hour < 10 * 24; ++hour) {
            auto now = noon + hours(hour);
            if (wait) {
                bool moved = false;
                if (deferral_of(*wait, now, moved))
                    continue;
            }
            asked_at.push_back(hour);
            wait = after_word(wait, endpoint, word, now, 0.999999);
        }
        std::vector<int> in_the_first_week, after_it;
        for (int hour : asked_at)
            (hour < 7 * 24 ? in_the_first_week : after_it).push_back(hour);
        if (word.kind == ServerWord::Kind::Later) {
            EXPECT_EQ(in_the_first_week, (std::vector<int>{0, 24, 48, 72, 96, 120, 144}));
        } else {
            // The back-off: 10, 20, 40, ... minutes at checks an hour apart, then about a day.
            EXPECT_LT(in_the_first_week.size(), 20u);
            EXPECT_GT(in_the_first_week.size(), 7u);
        }
        std::vector<int> every_hour;
        for (int hour = after_it.empty() ? 0 : after_it.front(); hour < 10 * 24; ++hour)
            every_hour.push_back(hour);
        EXPECT_EQ(after_it, every_hour);
        ASSERT_FALSE(after_it.empty());
        EXPECT_LE(after_it.front(), 7 * 24);
    }
}

TEST(EndpointPace, TheRecordsTextAndWhatIsDamage) {
    std::vector<EndpointWait> waits = {
        *after_word({}, endpoint, {ServerWord::Kind::Later, 7200s}, noon, 0.0),
        *after_word({}, "https://mirror.example/latest.json?v={{current_version}}",
                    {ServerWord::Kind::Failed}, noon, 0.5),
    };
    auto text = endpoint_waits_text(waits);
    EXPECT_EQ(text, "quorbel-endpoint-waits 1\n"
                    "wait 1 server 1782907200 1782907200 1782914400 https://updates.example/latest.json\n"
                    "wait 1 back-off 1782907200 1782907200 1782907650 "
                    "https://mirror.example/latest.json?v={{current_version}}\n");
    EXPECT_EQ(parse_endpoint_waits(text), waits);

    const std::string head = "quorbel-endpoint-waits 1\n";
    const struct {
        std::string text;
        bool reads;
    } rows[] = {
        {head, true},
        {head + "a later kind of line\n", true},
        {head + "wait 2 server 100 200 300 https://a.example/x\nwait 1 server 1 2 3 https://a.example/x\n",
         true}, // the first of two
        {"", false},
        {head + "wait 1 server 100 200 300 https://a.example/x", false}, // cut off
        {"quorbel-endpoint-waits 2\n", false},
        {"wait 1 server 100 200 300 https://a.example/x\n", false},
        {head + "wait 0 server 100 200 300 https://a.example/x\n", false},
        {head + "wait 1001 server 100 200 300 https://a.example/x\n", false},
        {head + "wait 1 maybe 100 200 300 https://a.example/x\n", false},
        {head + "wait 1 server 300 200 300 https://a.example/x\n", false},   // since after set
        {head + "wait 1 server 100 300 200 https://a.example/x\n", false},   // until before set
        {head + "wait 1 server 100 200 86601 https://a.example/x\n", false}, // longer than a day
        {head + "wait 1 server 100 200 86600 https://a.example/x\n", true},
        {head + "wait 1 server -100 200 300 https://a.example/x\n", false},
        {head + "wait 1 server 100 200 99999999999999999999 https://a.example/x\n", false},
        {head + "wait 1 server 1099511627776 1099511627776 1099511627776 https://a.example/x\n", true},
        {head + "wait 1 server 1099511627777 1099511627777 1099511627777 https://a.example/x\n", false},
        {head + "wait 1 server 100 200 300\n", false},
        {head + "wait 1 server 100 200 300 https://a.example/a b\n", false},
        {head + "wait 1 server 100 200 300 https://a.example/\x01\n", false},
        {head + "wait 1 server 100 200 300 https://a.example/" + std::string(2048, 'a') + "\n", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse_endpoint_waits(row.text).has_value(), row.reads) << row.text;
}

TEST(EndpointPace, WhenToAskAgainInWords) {
    const struct {
        seconds wait;
        const char* about;
    } rows[] = {
        {0s, "about a minute"},         {1s, "about a minute"},
        {89s, "about a minute"},        {90s, "about 2 minutes"},
        {25min, "about 25 minutes"},    {59min + 29s, "about 59 minutes"},
        {59min + 30s, "about an hour"}, {1h + 29min + 59s, "about an hour"},
        {1h + 30min, "about 2 hours"},  {2h - 1s, "about 2 hours"},
        {2h, "about 2 hours"},          {2h + 29min + 59s, "about 2 hours"},
        {2h + 30min, "about 3 hours"},  {24h, "about 24 hours"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(about_text(row.wait), row.about) << row.wait.count();

    EXPECT_EQ(later_text("QuorBel", {7200s, true}),
              "The update server asked QuorBel to check again later (in about 2 hours).");
    EXPECT_EQ(later_text("QuorBel", {10min, false}),
              "The update server failed at the last check, so QuorBel will check again later (in about 10 "
              "minutes).");
}
