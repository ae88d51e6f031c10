// The pace of asking endpoints: Retry-After, the back-off, the records a copy keeps of them, their words.
//
// The records, one line each after the format's line:
//
//   quorbel-endpoint-waits 1
//   wait <failures> <server|back-off> <since> <set at> <until> <endpoint>
//
// with times in seconds since 1970. A later format adds kinds of line, which a reader skips.
#include "updater/check/Pace.h"

#include "base/Text.h"

#include <algorithm>
#include <array>

namespace quorbel::updater {

using std::chrono::seconds;

namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::string_view format_line = "quorbel-endpoint-waits 1";
// Enough for every endpoint a configuration names; longer or more is damage.
constexpr std::size_t endpoint_limit = 2048;
// The writer stops at this many; the reader refuses a text that goes beyond it.
constexpr std::size_t waits_limit = 64;
// A count that no row of failures reaches; it keeps the number from wrapping.
constexpr unsigned failures_limit = 1000;
// Later than any clock of this copy shows, and far inside what the clocks' types hold.
constexpr int64_t latest_time = int64_t(1) << 40;

constexpr std::array<std::string_view, 7> short_day_names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_day_names = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                            "Friday", "Saturday", "Sunday"};
// Order matters: one_of returns the index and date_at adds one, so Nov at 10 becomes month 11. The
// day names are only matched; their index is not used.
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date's text: each step takes what it reads, or fails.
struct Reader {
    std::string_view text;

    bool literal(std::string_view word) {
        if (!text.starts_with(word))
            return false;
        text.remove_prefix(word.size());
        return true;
    }
    std::optional<int> digits(std::size_t count) {
        if (text.size() < count)
            return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        text.remove_prefix(count);
        return value;
    }
    // The index of the name that the text starts with.
    template <std::size_t N> std::optional<int> one_of(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i]))
                return static_cast<int>(i);
        }
        return std::nullopt;
    }
    // hh:mm:ss, as seconds into the day.
    std::optional<int> time_of_day() {
        // 08:49:37 gives 8 * 3600 + 49 * 60 + 37 = 31777. A leap second at 23:59:60 gives 86400,
        // which date_at carries into the next day's midnight. After a failure the text may be
        // partly used, so the callers give up on it.
        auto hour = digits(2);
        if (!hour || !literal(":"))
            return std::nullopt;
        auto minute = digits(2);
        if (!minute || !literal(":"))
            return std::nullopt;
        auto second = digits(2);
        // 60: a leap second.
        if (!second || *hour > 23 || *minute > 59 || *second > 60)
            return std::nullopt;
        return *hour * 3600 + *minute * 60 + *second;
    }
};

// The three date formats end here. It rejects days that are not in the calendar, such as 30
// February, and takes `time` as an optional so that callers can leave a failed time of day for it
// to refuse.
std::optional<sys_seconds> date_at(int year, int month_index, int day, std::optional<int> time) {
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month_index + 1)),
                                     std::chrono::day(unsigned(day))};
    if (!date.ok() || !time)
        return std::nullopt;
    return sys_days(date) + seconds(*time);
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<sys_seconds> imf_fixdate(Reader r) {
    // The full name `Sunday` also begins with `Sun`, but no comma follows there, so such a date
    // fails here and goes on to rfc850_date.
    if (!r.one_of(short_day_names) || !r.literal(", "))
        return std::nullopt;
    auto day = r.digits(2);
    if (!day || !r.literal(" "))
        return std::nullopt;
    auto month = r.one_of(month_names);
    if (!month || !r.literal(" "))
        return std::nullopt;
    auto year = r.digits(4);
    if (!year || !r.literal(" "))
        return std::nullopt;
    auto time = r.time_of_day();
    if (!r.literal(" GMT") || !r.text.empty())
        return std::nullopt;
    return date_at(*year, *month, *day, time);
}

// Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year more than 50 years ahead is the century before's.
std::optional<sys_seconds> rfc850_date(Reader r, int this_year) {
    if (!r.one_of(long_day_names) || !r.literal(", "))
        return std::nullopt;
    auto day = r.digits(2);
    if (!day || !r.literal("-"))
        return std::nullopt;
    auto month = r.one_of(month_names);
    if (!month || !r.literal("-"))
        return std::nullopt;
    auto two_digits = r.digits(2);
    if (!two_digits || !r.literal(" "))
        return std::nullopt;
    auto time = r.time_of_day();
    if (!r.literal(" GMT") || !r.text.empty())
        return std::nullopt;
    // Starts in the current century, then moves into the window from 49 years back to 50 ahead. In
    // 2024, 94 is first 2094, past 2074, and becomes 1994; in 2080, 10 is first 2010, not after
    // 2030, and becomes 2110.
    int year = this_year / 100 * 100 + *two_digits;
    if (year > this_year + 50)
        year -= 100;
    else if (year <= this_year - 50)
        year += 100;
    return date_at(year, *month, *day, time);
}

// Sun Nov  6 08:49:37 1994
std::optional<sys_seconds> asctime_date(Reader r) {
    if (!r.one_of(short_day_names) || !r.literal(" "))
        return std::nullopt;
    auto month = r.one_of(month_names);
    if (!month || !r.literal(" "))
        return std::nullopt;
    // A day below ten is padded with a space, not a zero, so a second space means that one digit
    // follows.
    auto day = r.literal(" ") ? r.digits(1) : r.digits(2);
    if (!day || !r.literal(" "))
        return std::nullopt;
    auto time = r.time_of_day();
    if (!r.literal(" "))
        return std::nullopt;
    auto year = r.digits(4);
    if (!year || !r.text.empty())
        return std::nullopt;
    return date_at(*year, *month, *day, time);
}

// Each format gets its own Reader by value, so a failed attempt leaves the next one the whole
// text. `now` only settles the century of a two-digit year.
std::optional<sys_seconds> http_date(std::string_view text, sys_seconds now) {
    int this_year =
        static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    if (auto date = imf_fixdate({text}))
        return date;
    if (auto date = rfc850_date({text}, this_year))
        return date;
    return asctime_date({text});
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

sys_seconds whole_seconds(WallTime now) {
    return std::chrono::floor<seconds>(now);
}

// The bound is tested before the cast to a signed type, so a huge number is refused rather than
// turned negative.
std::optional<sys_seconds> time_of(std::string_view text) {
    auto value = parse_decimal<uint64_t>(text);
    if (!value || *value > uint64_t(latest_time))
        return std::nullopt;
    return sys_seconds(seconds(static_cast<int64_t>(*value)));
}

std::string text_of(sys_seconds time) {
    return std::to_string(time.time_since_epoch().count());
}

// The text before the first space and the rest after it.
bool is_endpoint_text(std::string_view text) {
    // The endpoint ends a record's line, so a space or line break in it would spoil the format.
    // Writer and reader share this test, so neither refuses an endpoint the other takes. The cast
    // keeps bytes from 0x80 up from being negative where char is signed; they are allowed.
    return !text.empty() && text.size() <= endpoint_limit && std::ranges::none_of(text, [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
}

// Peels off five words and leaves the endpoint as the rest. `3 server 1000 4000 4600 x` describes
// three failures in a row that began at 1000, with the latest wait set at 4000 to end at 4600.
std::optional<EndpointWait> parse_wait(std::string_view rest) {
    EndpointWait wait;
    auto [failures, after_failures] = first_word(rest);
    auto [by, after_by] = first_word(after_failures);
    auto [since, after_since] = first_word(after_by);
    auto [set_at, after_set_at] = first_word(after_since);
    auto [until, endpoint] = first_word(after_set_at);
    auto count = parse_decimal<unsigned>(failures);
    auto since_time = time_of(since), set_time = time_of(set_at), until_time = time_of(until);
    if (!count || *count == 0 || *count > failures_limit || (by != "server" && by != "back-off") ||
        !since_time || !set_time || !until_time || !is_endpoint_text(endpoint))
        return std::nullopt;
    // In this order, and no wait longer than any answer can set.
    if (*since_time > *set_time || *set_time > *until_time || *until_time - *set_time > longest_wait)
        return std::nullopt;
    wait.endpoint = std::string(endpoint);
    wait.failures = *count;
    wait.by_server = by == "server";
    wait.since = *since_time;
    wait.set_at = *set_time;
    wait.until = *until_time;
    return wait;
}

} // namespace

// Accepts a count of seconds or an HTTP date and caps both at longest_wait. Nothing is returned
// for text that is neither, for 0, or for a date not after `now`, so callers never get a zero or
// negative wait.
std::optional<seconds> parse_retry_after(std::string_view value, WallTime now) {
    auto text = trim(value, " \t");
    auto at = whole_seconds(now);
    seconds wait{0};
    if (all_digits(text)) {
        // More digits than a number holds: longer than any wait is anyway.
        auto count = parse_decimal<uint64_t>(text);
        wait = !count || *count > uint64_t(longest_wait.count()) ? longest_wait
                                                                 : seconds(static_cast<int64_t>(*count));
    } else if (auto date = http_date(text, at)) {
        wait = std::min(seconds(*date - at), longest_wait);
    } else {
        return std::nullopt;
    }
    if (wait <= seconds(0))
        return std::nullopt;
    return wait;
}

// Turns a status into the word that after_word acts on. Only 408, 429 and 5xx count against the
// endpoint; a 404 is an answer just like a 200. Retry-After is heeded on 429 and 503 alone, and a
// value that gives no wait, such as `0`, falls back to Failed.
ServerWord word_of_answer(long status, const std::optional<std::string>& retry_after, WallTime now) {
    if (status <= 0)
        return {};
    bool load = status == 408 || status == 429 || (status >= 500 && status <= 599);
    if (!load)
        return {ServerWord::Kind::Answered};
    if ((status == 429 || status == 503) && retry_after) {
        if (auto wait = parse_retry_after(*retry_after, now))
            return {ServerWord::Kind::Later, *wait};
    }
    return {ServerWord::Kind::Failed};
}

// Returning nothing means that no wait holds the endpoint back. If the clock stands before
// `set_at`, the whole record moves back by the difference and keeps its lengths: since 5000, set
// 6000, until 6600 at a clock of 5500 become 4500, 5500 and 6100. `moved` tells the caller that
// this happened.
std::optional<Deferral> deferral_of(EndpointWait& wait, WallTime now, bool& moved) {
    auto at = whole_seconds(now);
    moved = at < wait.set_at;
    if (moved) {
        auto back = wait.set_at - at;
        wait.since -= back;
        wait.set_at -= back;
        wait.until -= back;
    }
    // Kept records are never longer; this holds for one that was made another way too.
    wait.until = std::min(wait.until, wait.set_at + longest_wait);
    // Besides the wait's own end, a limit runs from `since`: a row that has lasted this long stops
    // deferring, however often its waits were renewed.
    if (at - wait.since >= waits_in_a_row_limit || at >= wait.until)
        return std::nullopt;
    return Deferral{wait.until - at, wait.by_server};
}

// Failures 1, 2 and 3 give once, twice and four times first_back_off, up to the cap. The loop
// stops on reaching longest_wait, so a count of 1000 cannot overflow; 0 is treated like 1.
seconds back_off_for(unsigned failures) {
    auto wait = first_back_off;
    for (unsigned i = 1; i < failures && wait < longest_wait; ++i)
        wait *= 2;
    return std::min(wait, longest_wait);
}

// The step from one record to the next: no word leaves it as it is, an answer removes it, and a
// failure or a requested delay extends the row or begins one. `since` stays fixed through a row
// while `set_at` and `until` advance, which lets deferral_of limit the row's length.
std::optional<EndpointWait> after_word(std::optional<EndpointWait> wait, const std::string& endpoint,
                                       const ServerWord& word, WallTime now, double random) {
    if (word.kind == ServerWord::Kind::Nothing)
        return wait;
    if (word.kind == ServerWord::Kind::Answered)
        return std::nullopt;
    auto at = whole_seconds(now);
    if (wait) {
        // Without the shift, a clock set back could put the new `set_at` before `since`, an order
        // that parse_wait refuses. With since 5000, set 6000 and a clock of 4000, `since` becomes
        // 3000.
        bool moved = false;
        (void)deferral_of(*wait, now, moved); // only to follow a clock that went back
    }
    // A row of waits ends where the copy went a day past one without asking: this answer starts a new row.
    if (!wait || wait->endpoint != endpoint || at > wait->until + longest_wait)
        wait = EndpointWait{endpoint, 0, false, at, at, at};
    // A new row starts from 0, so its first failure counts 1, the least that parse_wait accepts.
    wait->failures = std::min(wait->failures + 1, failures_limit);
    wait->set_at = at;
    if (word.kind == ServerWord::Kind::Later) {
        wait->by_server = true;
        wait->until = at + std::clamp(word.retry_after, seconds(1), longest_wait);
        return wait;
    }
    if (!(random >= 0.0)) // NaN too
        random = 0.0;
    random = std::min(random, 1.0);
    // The wait falls between half and all of the back-off: for 60 seconds and a random of 0.5 it
    // is 30 + 15 = 45, so copies with different numbers ask again at different times. Scaling
    // `full - half` lets an odd length still reach its full value.
    auto full = back_off_for(wait->failures);
    auto half = full / 2;
    wait->by_server = false;
    wait->until = at + half + seconds(static_cast<int64_t>(random * double((full - half).count())));
    return wait;
}

std::string endpoint_waits_text(const std::vector<EndpointWait>& waits) {
    std::string text(format_line);
    text += '\n';
    std::size_t written = 0;
    for (const auto& wait : waits) {
        // Unfit records are left out because parse_endpoint_waits refuses the whole text for one
        // bad record or one beyond the limit.
        if (!is_endpoint_text(wait.endpoint) || written == waits_limit)
            continue;
        ++written;
        text += "wait " + std::to_string(wait.failures) + (wait.by_server ? " server " : " back-off ") +
                text_of(wait.since) + " " + text_of(wait.set_at) + " " + text_of(wait.until) + " " +
                wait.endpoint + "\n";
    }
    return text;
}

std::optional<std::vector<EndpointWait>> parse_endpoint_waits(std::string_view text) {
    auto lines = lines_after_format(text, format_line);
    if (!lines)
        return std::nullopt;
    std::vector<EndpointWait> waits;
    for (auto line : *lines) {
        auto [kind, rest] = first_word(line);
        if (kind != "wait")
            continue;
        auto wait = parse_wait(rest);
        // One damaged record voids them all, unlike a line of an unknown kind. Returning nothing
        // means an unreadable text; an empty list means a readable one without waits.
        if (!wait || waits.size() == waits_limit)
            return std::nullopt;
        // An endpoint named twice is the first of the two.
        if (std::ranges::find(waits, wait->endpoint, &EndpointWait::endpoint) == waits.end())
            waits.push_back(std::move(*wait));
    }
    return waits;
}

std::string about_text(seconds wait) {
    auto total = std::max<int64_t>(wait.count(), 0);
    // Rounds to the nearest minute: 89 seconds are one, 90 are two.
    auto minutes = (total + 30) / 60;
    if (minutes <= 1)
        return "about a minute";
    if (minutes < 60)
        return "about " + std::to_string(minutes) + " minutes";
    // Reached from 3570 seconds on, which round to 60 minutes and here to (3570 + 1800) / 3600 =
    // 1, so zero hours cannot occur. 5400 seconds give 2.
    auto hours = (total + 1800) / 3600;
    if (hours == 1)
        return "about an hour";
    return "about " + std::to_string(hours) + " hours";
}

std::string later_text(std::string_view app_name, const Deferral& soonest) {
    std::string app = app_name.empty() ? std::string("the application") : std::string(app_name);
    auto when = "(in " + about_text(soonest.left) + ").";
    if (soonest.by_server)
        return "The update server asked " + app + " to check again later " + when;
    return "The update server failed at the last check, so " + app + " will check again later " + when;
}

} // namespace quorbel::updater
