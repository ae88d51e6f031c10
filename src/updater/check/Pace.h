// How often each endpoint is asked: its server's word on its load (Retry-After on a 429 or a 503), the
// back-off after its failures, and what a check says when it asked nobody because of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

using WallTime = std::chrono::system_clock::time_point;

// The longest any endpoint is waited for, whatever its server says and whatever the clock does.
inline constexpr std::chrono::seconds longest_wait = std::chrono::hours(24);
// The back-off after the first failure, about the time between two starts of a person who starts the
// application again: the next start or two do not ask. Each failure after it doubles it, up to longest_wait.
inline constexpr std::chrono::seconds first_back_off = std::chrono::minutes(10);
// Once an endpoint has been waited for this long in a row, it is asked at every check again, whatever it
// says: no server holds a copy for ever.
inline constexpr std::chrono::seconds waits_in_a_row_limit = std::chrono::hours(7 * 24);

// A Retry-After value as a wait from `now`: delay-seconds, or an HTTP date (IMF-fixdate, or the obsolete
// RFC 850 and asctime forms that a recipient must still read). At most longest_wait; none for anything else
// and for a wait of zero or a date that has passed, which ask for no wait at all.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, WallTime now);

// What an endpoint's answer says of asking it again.
struct ServerWord {
    enum class Kind {
        Nothing,  // no answer arrived: nothing is learnt of the server's load
        Answered, // the server answered as it does when it is well: any wait is forgotten
        Failed,   // a sign of load (408, 429, 5xx) without a usable Retry-After: the back-off grows
        Later,    // a 429 or a 503 with a usable Retry-After: not asked again for `retry_after`
    };
    // Implicit, so that a kind alone is a word: {ServerWord::Kind::Failed}.
    ServerWord(Kind kind = Kind::Nothing, std::chrono::seconds retry_after = {})
        : kind(kind), retry_after(retry_after) {}

    Kind kind;
    std::chrono::seconds retry_after;
};

// The word of an answer with `status` and, if it had one, its Retry-After header.
ServerWord word_of_answer(long status, const std::optional<std::string>& retry_after, WallTime now);

// What a copy remembers of one endpoint between its checks.
struct EndpointWait {
    std::string endpoint;
    unsigned failures = 0;             // answers in a row that were Failed or Later
    bool by_server = false;            // `until` is the server's word, not the back-off
    std::chrono::sys_seconds since{};  // the first of those answers
    std::chrono::sys_seconds set_at{}; // when `until` was set
    std::chrono::sys_seconds until{};  // not asked before this
    bool operator==(const EndpointWait&) const = default;
};

// Why an endpoint is not asked now: for how much longer, and whether its server said so.
struct Deferral {
    std::chrono::seconds left{0};
    bool by_server = false;
};

// Whether `wait` holds its endpoint back at `now`: not once `until` has passed, and not once the waits have
// lasted waits_in_a_row_limit. A clock that now stands before `set_at` went back: the record goes back with
// it (`moved`), so that its wait still ends within what was left of it, never later than longest_wait.
std::optional<Deferral> deferral_of(EndpointWait& wait, WallTime now, bool& moved);

// The record after `word` at `now`: none once the server answered as it should, the same for Nothing.
// `random`, in [0, 1), spreads a back-off over its upper half, so that copies that failed together do not all
// ask again together.
std::optional<EndpointWait> after_word(std::optional<EndpointWait> wait, const std::string& endpoint,
                                       const ServerWord& word, WallTime now, double random);

// The back-off after `failures` in a row, before it is spread: first_back_off doubled for each failure after
// the first, at most longest_wait.
std::chrono::seconds back_off_for(unsigned failures);

// The records as a file holds them, and back; none for a damaged text (or one of a later, different format).
// Times that no clock of this copy can have shown, and waits longer than longest_wait, are damage too.
std::string endpoint_waits_text(const std::vector<EndpointWait>&);
std::optional<std::vector<EndpointWait>> parse_endpoint_waits(std::string_view);

// "about a minute", "about 25 minutes", "about an hour", "about 2 hours": the wait rounded to the nearest
// minute under an hour, else to the nearest hour.
std::string about_text(std::chrono::seconds);

// What a check says when every endpoint waits (`soonest` is the one that ends first).
std::string later_text(std::string_view app_name, const Deferral& soonest);

// Where a check keeps what its endpoints said; the core keeps it in the copy's data folder.
class EndpointPace {
  public:
    virtual ~EndpointPace() = default;
    // Why `endpoint` is not to be asked at `now`; none: ask it.
    virtual std::optional<Deferral> deferral(const std::string& endpoint, WallTime now) = 0;
    // What `endpoint` answered at `now`.
    virtual void heard(const std::string& endpoint, const ServerWord&, WallTime now) = 0;
};

} // namespace quorbel::updater
