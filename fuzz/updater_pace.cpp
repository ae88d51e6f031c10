// The pace of asking endpoints: Retry-After, the waits file, and a clock that moves either way.
// Fields (NUL-separated): a Retry-After value, a waits file, and moves of the clock and answers, a byte each.
// A wait is at most a day, a record reads back as it was written, and whatever the answers and the clock do,
// no endpoint is held back longer than a day.
#include "FuzzInput.h"
#include "updater/check/Pace.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorbel::updater;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto retry_after = quorbel::fuzz::next_field(rest);
    auto file = quorbel::fuzz::next_field(rest);
    auto moves = quorbel::fuzz::next_field(rest);
    WallTime now = sys_days{2026y / July / 1} + 12h;

    auto wait = parse_retry_after(retry_after, now);
    if (wait && (*wait <= 0s || *wait > longest_wait))
        std::abort();

    auto waits = parse_endpoint_waits(file);
    if (waits && parse_endpoint_waits(endpoint_waits_text(*waits)) != waits)
        std::abort();

    std::optional<EndpointWait> record;
    if (waits && !waits->empty())
        record = waits->front();
    for (unsigned char move : moves) {
        // The low bits move the clock by up to two days either way; the high ones choose the answer.
        now += hours(int(move & 0x3f) - 32) + minutes(move & 0x7);
        ServerWord words[] = {{ServerWord::Kind::Failed},
                              {ServerWord::Kind::Later, wait.value_or(1s)},
                              {ServerWord::Kind::Answered},
                              {ServerWord::Kind::Nothing}};
        record =
            after_word(record, "https://u.example/latest.json", words[move >> 6], now, (move & 0xf) / 16.0);
        if (!record)
            continue;
        bool moved = false;
        auto copy = *record;
        auto deferral = deferral_of(copy, now, moved);
        if (deferral && (deferral->left <= 0s || deferral->left > longest_wait))
            std::abort();
    }
    return 0;
}
