// Native cost of one call, from the call's bytes to the reply's bytes: key check, parse, access check, route,
// argument extraction, reply.
#include "support/BridgeHarness.h"

#include <benchmark/benchmark.h>

using namespace quorbel;
using namespace quorbel::testing;

namespace {

// The harness and key are made before the loop, so their cost stays out of the timing. A reply
// whose ok differs from expect_ok ends the run with an error.
void call_from_bytes(benchmark::State& state, std::string_view path, std::string_view body, bool expect_ok) {
    BridgeHarness h;
    const std::string key = h.bridge.call_key();
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        // Parsed anew in each pass because receive consumes the request by move.
        auto request = parse_call_request(path, "application/json", body, "1234567", "7654321", key);
        request->url = "quorbel://localhost/";
        bool ok = false;
        h.bridge.receive(std::move(*request), [&](Reply reply) {
            ok = reply.ok;
            reply_bytes = reply.body.size();
        });
        // Read as soon as receive returns, so a command timed here must reply before then.
        if (ok != expect_ok)
            state.SkipWithError("unexpected reply");
        benchmark::DoNotOptimize(reply_bytes);
    }
}

void BM_Greet(benchmark::State& state) {
    call_from_bytes(state, "/greet", R"({"name":"Ada"})", true);
}
void BM_RefusedPluginCall(benchmark::State& state) {
    // Percent-encoded form of plugin:opener|open_path: %3A is the colon, %7C the bar.
    call_from_bytes(state, "/plugin%3Aopener%7Copen_path", R"({"path":"/etc/passwd"})", false);
}
void BM_AllowedPluginCall(benchmark::State& state) {
    call_from_bytes(state, "/plugin%3Aapp%7Cversion", "{}", true);
}

} // namespace

BENCHMARK(BM_Greet);
BENCHMARK(BM_RefusedPluginCall);
BENCHMARK(BM_AllowedPluginCall);
BENCHMARK_MAIN();
