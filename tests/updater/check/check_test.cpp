// The update check against a real HTTPS server: the endpoint loop, the request it sends, the manifest forms
// and the decision.
#include "updater/NginxServer.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/check/Check.h"
#include "updater/check/Url.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

using namespace quorbel::testing;
using namespace quorbel::updater;
using nlohmann::json;
using quorbel::Result;

namespace {

// The most memory that operator new held at once while `peak_of` ran its work, above what it held before.
std::atomic<bool> counting{false};
// Bytes now held and the highest value of that since `peak_of` started. They are signed because
// `live` can drop below zero: a block allocated before counting began and freed while it runs is
// subtracted without ever having been added.
std::atomic<int64_t> live{0}, peak{0};

// Both counters are reset before the flag goes up, so that no counted allocation is lost to the
// reset. The counters and the flag are shared by the whole process: calls must not nest or
// overlap, and allocations that other threads make while `work` runs are counted too.
template <typename Work> int64_t peak_of(Work work) {
    live = 0;
    peak = 0;
    counting = true;
    work();
    counting = false;
    return peak;
}

// Passes on the block that malloc returned, turning null into std::bad_alloc because a throwing
// operator new must not return null. It counts the allocator's usable size, which may exceed what
// was asked for; `uncounted` subtracts the same measure, so the two balance without the size being
// stored anywhere.
void* counted(void* block) {
    if (!block)
        throw std::bad_alloc();
    if (counting) {
        // The atomic addition returns the new total, so `now` is the value right after this block
        // was added. A separate read of `live` could already include another thread's change.
        auto now = live += static_cast<int64_t>(malloc_usable_size(block));
        // Raises `peak` to `now` unless it is already as high. A failed exchange reloads `seen`:
        // with `now` at 500 and `seen` at 300, another thread storing 600 makes the exchange fail,
        // `seen` becomes 600 and the loop ends without lowering the peak.
        for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
    }
    return block;
}

// The size has to be read before the block is freed, as the pointer means nothing to the allocator
// afterwards. Null goes straight on to free, which accepts it.
void uncounted(void* block) noexcept {
    if (block && counting)
        live -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
}

} // namespace

// Every allocation of this test program goes through here; only the ones `peak_of` watches are counted.
void* operator new(std::size_t size) {
    // malloc(0) may return null, which `counted` would take for exhausted memory, so an empty
    // request asks for one byte.
    return counted(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size) {
    return counted(std::malloc(size ? size : 1));
}
void operator delete(void* block) noexcept {
    uncounted(block);
}
void operator delete[](void* block) noexcept {
    uncounted(block);
}
// The size passed in is ignored: `uncounted` asks the allocator instead, since it must subtract
// exactly what `counted` added.
void operator delete(void* block, std::size_t) noexcept {
    uncounted(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    uncounted(block);
}

namespace {

// With std::nullopt as the CA file the context knows nothing of the test CA. Limits, clock and
// rollout bucket keep their defaults, and the tests that depend on them set them on the returned
// context.
CheckContext context_of(const std::string& version, std::optional<std::string> extra_ca_file) {
    CheckContext context;
    context.current_version = parse_version(version).value();
    context.extra_ca_file = std::move(extra_ca_file);
    return context;
}

// One server serves the whole suite, so its document folder and its request log outlive a single
// test. Files stay until a later `serve` overwrites them, while the log is emptied before each
// test.
class CheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new TestServer; }
    static void TearDownTestSuite() { delete server; }
    // Reading the log empties it. Without this, requests left over from the previous test would
    // show up in the path comparisons of the next one.
    void SetUp() override { requests(); }

    static std::string url(const std::string& path) { return server->url(path); }

    // Serves a manifest under /files/NAME and returns its URL.
    static std::string serve(const std::string& name, const std::string& manifest) {
        // Writing truncates an existing file, so a table can serve each of its rows under the same
        // name as long as every row is checked before the next one is written.
        server->put(name, manifest);
        return url("/files/" + name);
    }

    // The static form of a manifest, with its download under `platforms`. `key` names the one
    // entry: with "custom", for example, only a check whose target is "custom" finds a download in
    // it.
    static std::string static_manifest(const std::string& version, const std::string& key = "linux-x86_64") {
        return R"({"version":")" + version +
               R"(","notes":"Fixes","pub_date":"2024-05-01T10:00:00.500+00:00",)"
               R"("platforms":{")" +
               key + R"(":{"signature":"c2ln","url":"https://dl.example/app.tar.gz"}}})";
    }

    // Runs a check that trusts the test CA and otherwise has default settings and limits. Tests
    // that need another transport setting, a shorter limit, a clock or no CA build Settings and
    // CheckContext themselves and call check_for_update directly.
    static Result<std::optional<Update>> check(std::vector<std::string> endpoints, CheckOptions options = {},
                                               const std::string& version = "0.1.10") {
        Settings settings;
        settings.endpoints = std::move(endpoints);
        settings.pubkey = "a2V5";
        auto context = context_of(version, server->ca_file());
        return check_for_update(settings, options, context);
    }

    // Folds the three results of a check into one string, so that tables can compare them: an
    // update as "<update 0.2.0>", a successful check without one as "<null>", and a failure as its
    // error text. The version printed is the parsed one, so a manifest's "v0.1.11" reads "0.1.11".
    static std::string error_of(const Result<std::optional<Update>>& result) {
        if (result)
            return *result ? "<update " + (*result)->offer.version.text() + ">" : "<null>";
        return result.error();
    }

    // Returns what was asked since the last call and thereby clears it; a second call right after
    // the first gives an empty list. The request that fetches the log does not appear in it.
    static json requests() { return server->requests(); }

    static std::vector<std::string> paths(const json& seen) {
        std::vector<std::string> out;
        for (const auto& r : seen)
            out.push_back(r["path"]);
        return out;
    }

    // Valid between SetUpTestSuite and TearDownTestSuite. It is static because the helpers above
    // are static and use it.
    static inline TestServer* server;
};

} // namespace

// A 204 ends the check with no update, even when a later endpoint has one. Error statuses,
// requests that fail and manifests without a version move on to the next endpoint, whereas a body
// that breaks off ends the check. When the endpoints run out, the last recorded error is reported;
// an error status records none, so a list with nothing else gives the general "Could not fetch"
// text.
TEST_F(CheckTest, EndpointLoop) {
    auto good = serve("good.json", static_manifest("0.2.0"));
    // The tests count on nothing listening on port 1 of the loopback address, so the connection
    // fails without waiting for a time limit.
    auto unreachable = std::string("https://127.0.0.1:1/latest.json");
    struct Row {
        std::vector<std::string> endpoints;
        std::string outcome;
    };
    // The order of endpoints tells which error survives: unreachable then 404 reports the failed
    // request, because the 404 leaves it in place, while unreachable then nover.json reports the
    // missing field, because the later error replaces the earlier one. A chain of 3 redirects is
    // followed and one of 11 is a failed request, which passes on to the next endpoint.
    const Row rows[] = {
        {{url("/status/204")}, "<null>"},
        {{url("/status/204"), good}, "<null>"},
        {{url("/status/404"), url("/status/204")}, "<null>"},
        {{url("/status/404"), url("/status/500"), good}, "<update 0.2.0>"},
        // Error answers cut off before or inside their body are passed over like any other.
        {{url("/cut/500/0"), url("/cut/404/10"), good}, "<update 0.2.0>"},
        {{url("/cut/503/0"), url("/status/204")}, "<null>"},
        {{url("/cut/503/0")}, "Could not fetch a valid release JSON from the remote"},
        {{unreachable, url("/status/404")},
         "error sending request for url (https://127.0.0.1:1/latest.json)"},
        {{url("/status/404")}, "Could not fetch a valid release JSON from the remote"},
        {{serve("nover.json", R"({"notes":"x"})"), good}, "<update 0.2.0>"},
        {{serve("nover.json", R"({"notes":"x"})"), url("/status/404")}, "missing field `version`"},
        {{unreachable, serve("nover.json", R"({"notes":"x"})")}, "missing field `version`"},
        {{unreachable, good}, "<update 0.2.0>"},
        {{url("/chunked/good.json")}, "<update 0.2.0>"},
        {{url("/redirect/3/files/good.json")}, "<update 0.2.0>"},
        {{url("/redirect/11/files/good.json"), good}, "<update 0.2.0>"},
        {{url("/redirect/11/files/good.json"), url("/status/404")},
         "error following redirect for url (" + url("/redirect/11/files/good.json") + ")"},
        {{url("/drop/good.json"), good},
         "request or response body error for url (" + url("/drop/good.json") + ")"},
        {{}, "Updater does not have any endpoints set."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(error_of(check(row.endpoints)), row.outcome) << ::testing::PrintToString(row.endpoints);
}

TEST_F(CheckTest, ServerOutsideTheTrustedStoreIsRefused) {
    auto good = serve("good.json", static_manifest("0.2.0"));
    // Built by hand because `check` adds the test CA to every context it makes, and here its
    // absence is the point.
    Settings settings;
    settings.endpoints = {good};
    settings.pubkey = "a2V5";
    // The system store alone does not know the test CA.
    auto context = context_of("0.1.10", std::nullopt);
    auto result = check_for_update(settings, {}, context);
    // The same manifest is found once the CA is given, so the certificate alone decides. The
    // refusal is reported like any request that could not be sent, without a text of its own.
    EXPECT_EQ(error_of(result), "error sending request for url (" + good + ")");
}

// A hostile or broken server can neither crash the program nor hold the check: deep nesting and endless
// bodies are refused, a server that stops sending is given up after the stall period.
TEST_F(CheckTest, HostileServers) {
    auto good = serve("good.json", static_manifest("0.2.0"));
    // nested(3) gives "[[[1]]]": `levels` arrays around one inner value.
    auto nested = [](std::size_t levels, const std::string& inner = "1") {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    auto deep = serve("deep.json", nested(100000));
    // The nesting sits in a member that the updater has no use for, and the limit applies to it
    // all the same. Everything else in this manifest would make a valid offer.
    auto deep_member =
        serve("deep-member.json", R"({"version":"0.2.0","url":"https://dl.example/a.tgz","signature":"c2ln",)"
                                  R"("junk":)" +
                                      nested(100000) + "}");
    // The document itself is one level; a member nested 63 more reaches the limit of 64 exactly.
    auto at_limit = serve("at-limit.json", R"({"version":"0.2.0","url":"https://dl.example/a.tgz",)"
                                           R"("signature":"c2ln","junk":)" +
                                               nested(63) + "}");
    // The document's own level and 64 arrays make 65, one more than the limit.
    auto beyond = serve("beyond.json", R"({"version":"0.2.0","url":"https://dl.example/a.tgz",)"
                                       R"("signature":"c2ln","junk":")" +
                                           std::string(100, '[') +
                                           R"(",)"
                                           R"("more":)" +
                                           nested(64) + "}");
    // The notes alone are 4,194,304 bytes, exactly 4 MiB, so the few bytes of JSON around them
    // take the body past the limit.
    auto huge = serve("huge.json", R"({"version":"0.2.0","notes":")" + std::string(4 << 20, 'n') + R"("})");
    auto too_deep = [](const std::string& url) {
        return "error decoding response body for url (" + url + "): the manifest nests deeper than 64 levels";
    };
    // Excess size is an error of reading the body and excess nesting one of decoding it, hence the
    // different openings of the two texts.
    auto too_large = [](const std::string& url) {
        return "request or response body error for url (" + url + "): the manifest is larger than 4 MiB";
    };
    // `kind` tells how far the request got: "error sending request" before an answer began, the
    // body error after it. The "1 second" has to match the stall limit that the loop below sets.
    auto stalled = [](const std::string& url, const char* kind) {
        return std::string(kind) + " for url (" + url + "): the server sent nothing for 1 second";
    };
    // Three kinds of silence: `hang` gives no answer, `stall` stops within the body, and `silent`
    // does not even complete the TLS handshake.
    auto hang = url("/hang"), stall = url("/stall/good.json"), silent = server->silent_url("/latest.json");
    struct Row {
        std::vector<std::string> endpoints;
        std::string outcome;
    };
    // Where `good` follows as a second endpoint, the row shows whether the failure ends the check.
    // It does for deep nesting, an endless body and a stall within the body; a server that is
    // silent before its answer is passed over, and `good` is found.
    const Row rows[] = {
        {{deep, good}, too_deep(deep)},
        {{deep_member}, too_deep(deep_member)},
        {{at_limit}, "<update 0.2.0>"},
        {{beyond}, too_deep(beyond)}, // brackets inside a string do not count, the member after it does
        {{huge}, too_large(huge)},
        {{url("/chunked/huge.json")}, too_large(url("/chunked/huge.json"))},
        {{url("/endless"), good}, too_large(url("/endless"))},
        {{hang}, stalled(hang, "error sending request")},
        {{hang, good}, "<update 0.2.0>"},
        {{silent, good}, "<update 0.2.0>"},
        {{silent}, stalled(silent, "error sending request")},
        {{stall, good}, stalled(stall, "request or response body error")},
        // A stall is silence only: a body that arrives slowly but steadily, longer in all than the limit, is
        // read.
        {{url("/steady/good.json")}, "<update 0.2.0>"},
    };
    for (const auto& row : rows) {
        Settings settings;
        settings.endpoints = row.endpoints;
        settings.pubkey = "a2V5";
        auto context = context_of("0.1.10", server->ca_file());
        // One second keeps the rows that wait for a stall short, and it is what the expected texts
        // name.
        context.limits.stall = std::chrono::seconds(1);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(check_for_update(settings, {}, context)), row.outcome)
            << ::testing::PrintToString(row.endpoints);
        // Covers the whole check, including a second endpoint. With a stall limit of one second, a
        // check that takes ten has waited for something other than that limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST_F(CheckTest, RedirectFromHttpsToHttpOnlyWithInsecureTransport) {
    // The returned URL is not needed: the manifest is reached through the redirect, whose path
    // ends in /files/good.json.
    serve("good.json", static_manifest("0.2.0"));
    auto to_plain = url("/to-plain/files/good.json");
    auto refused =
        "error following redirect for url (" + to_plain + "): a redirect from https to http is refused";
    EXPECT_EQ(error_of(check({to_plain})), refused);
    // Like any failed request, it passes on to the next endpoint.
    EXPECT_EQ(error_of(check({to_plain, url("/files/good.json")})), "<update 0.2.0>");
    // The log shows that the redirect was refused and not followed: the first check asked for one
    // path, the second for two, and the single /files/good.json is the second check's own
    // endpoint.
    EXPECT_EQ(paths(requests()), (std::vector<std::string>{"/to-plain/files/good.json",
                                                           "/to-plain/files/good.json", "/files/good.json"}));

    // The same endpoint with insecure transport allowed. Now the log has the redirect's target
    // right behind it, requested over plain HTTP.
    Settings insecure;
    insecure.endpoints = {to_plain};
    insecure.pubkey = "a2V5";
    insecure.insecure_transport = true;
    auto found = check_for_update(insecure, {}, context_of("0.1.10", server->ca_file()));
    EXPECT_EQ(error_of(found), "<update 0.2.0>");
    EXPECT_EQ(paths(requests()), (std::vector<std::string>{"/to-plain/files/good.json", "/files/good.json"}));
}

TEST_F(CheckTest, BodyThatIsNotJsonEndsTheCheckAtOnce) {
    auto text = serve("text.json", "this is not JSON");
    auto good = serve("good.json", static_manifest("0.2.0"));
    // Unlike valid JSON that lacks a field, which passes on to the next endpoint in EndpointLoop,
    // a body that is no JSON stops the loop although `good` follows.
    EXPECT_EQ(error_of(check({text, good})), "error decoding response body for url (" + text + ")");
    EXPECT_EQ(paths(requests()), std::vector<std::string>{"/files/text.json"});
}

TEST_F(CheckTest, TimeLimit) {
    auto slow = serve("slow.json", static_manifest("0.2.0"));
    CheckOptions limited;
    // The server holds its answer back for 3000 ms, ten times the limit, so the time runs out
    // before an answer begins and the error is one of sending.
    limited.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(error_of(check({url("/slow/3000/slow.json")}, limited)),
              "error sending request for url (" + url("/slow/3000/slow.json") + ")");
    // Empties the log, so that the next check is judged by its own requests.
    requests();
    // Zero is a limit that has already run out, not the absence of one: the check fails with the
    // usual text and the server sees no request.
    limited.timeout = std::chrono::milliseconds(0);
    EXPECT_EQ(error_of(check({slow}, limited)), "error sending request for url (" + slow + ")");
    EXPECT_TRUE(requests().empty());
    limited.timeout = std::chrono::milliseconds(5000);
    EXPECT_EQ(error_of(check({url("/slow/50/slow.json")}, limited)), "<update 0.2.0>");
}

// Every request of a check ends by its deadline, however the server paces its bytes; the caller's own time
// limit replaces it.
TEST_F(CheckTest, Deadline) {
    // At one byte every 2 seconds, this manifest of more than 100 bytes would need over 200
    // seconds, so the dripping rows can end only through a time limit.
    serve("good.json", static_manifest("0.2.0"));
    auto drip = url("/drip/2000/good.json"), slow = url("/slow/3000/good.json");
    struct Row {
        std::string endpoint;
        std::optional<std::chrono::milliseconds> timeout;
        std::string outcome;
    };
    // The first and last rows tell the two limits apart by their texts: the check's own deadline
    // names its 5 seconds, the caller's limit adds no explanation.
    const Row rows[] = {
        // A byte every 2 seconds keeps the 3-second stall period at bay.
        {drip, std::nullopt,
         "request or response body error for url (" + drip + "): the request did not end within 5 seconds"},
        {slow, std::nullopt, "<update 0.2.0>"},
        {drip, std::chrono::milliseconds(7000), "request or response body error for url (" + drip + ")"},
    };
    for (const auto& row : rows) {
        Settings settings;
        settings.endpoints = {row.endpoint};
        settings.pubkey = "a2V5";
        auto context = context_of("0.1.10", server->ca_file());
        context.limits.stall = std::chrono::seconds(3);
        // Shorter than the 7 seconds that the last row allows. If the caller's limit were applied
        // beside this deadline instead of replacing it, the deadline would strike first and its
        // words would appear in that row.
        context.limits.check_total = std::chrono::seconds(5);
        CheckOptions options;
        options.timeout = row.timeout;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(check_for_update(settings, options, context)), row.outcome) << row.endpoint;
        // Leaves 2 seconds over the longest limit in the table, the caller's 7.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9)) << row.endpoint;
    }
}

TEST_F(CheckTest, RequestHeaders) {
    auto endpoint = url("/status/204");
    // A 204 is a successful check without an update, so the result is true and the test can look
    // at what was sent without serving a manifest.
    ASSERT_TRUE(check({endpoint}));
    auto sent = requests().at(0)["headers"];
    auto header = TestServer::header;
    EXPECT_EQ(header(sent, "Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(header(sent, "User-Agent"), std::vector<std::string>{"orvix-plugin-updater/2.7.1"});
    // The manifest may come compressed: gzip, and brotli when this libcurl reads it.
    auto encodings = accepted_encodings();
    // When this libcurl decodes nothing, the header has to be missing altogether: the expected
    // list is then empty, not a list holding an empty value.
    EXPECT_EQ(header(sent, "Accept-Encoding"),
              encodings.empty() ? std::vector<std::string>{} : std::vector<std::string>{encodings});

    CheckOptions options;
    // Header names match regardless of case. The caller's "accept" therefore replaces the default
    // one, and of "X-Token" and "x-token" the later value is sent, once. The empty value checks
    // that such a header still goes out, since libcurl takes a plain "Name:" as an order to drop
    // the header.
    options.headers = {{"accept", "text/plain"}, {"X-Token", "one"}, {"x-token", "two"}, {"X-Empty", ""}};
    ASSERT_TRUE(check({endpoint}, options));
    sent = requests().at(0)["headers"];
    EXPECT_EQ(header(sent, "Accept"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(header(sent, "X-Token"), std::vector<std::string>{"two"});
    EXPECT_EQ(header(sent, "X-Empty"), std::vector<std::string>{""});

    // A line break inside a value would start a header of its own, as "Injected: yes" shows. The
    // explicit length 4 keeps the NUL in the last value; built without it, the string would end
    // before the NUL and be a valid value.
    const std::pair<std::pair<std::string, std::string>, std::string> invalid[] = {
        {{"bad name", "v"}, "invalid HTTP header name"},
        {{"", "v"}, "invalid HTTP header name"},
        {{"X-Ok", "line\r\nInjected: yes"}, "failed to parse header value"},
        {{"X-Ok", std::string("nul\0", 4)}, "failed to parse header value"},
    };
    for (const auto& [pair, error] : invalid) {
        options.headers = {pair};
        EXPECT_EQ(error_of(check({endpoint}, options)), error);
    }
    // Invalid headers are refused before anything is sent, so not one of the four checks reached
    // the server.
    EXPECT_TRUE(requests().empty());
}

TEST_F(CheckTest, PlaceholdersInEndpoints) {
    auto endpoint =
        url("/status/204/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}&t={{target}}");
    // The version's "+" is written as %2B in the path and in the query alike; a bare "+" in a
    // query is commonly read as a space.
    const std::pair<const char*, const char*> rows[] = {
        {"1.2.3", "/status/204/linux/x86_64/1.2.3?v=1.2.3&t=linux"},
        {"1.2.3+meta", "/status/204/linux/x86_64/1.2.3%2Bmeta?v=1.2.3%2Bmeta&t=linux"},
    };
    for (auto [version, path] : rows) {
        ASSERT_TRUE(check({endpoint}, {}, version));
        EXPECT_EQ(paths(requests()), std::vector<std::string>{path});
    }
    // Written already encoded, the placeholders are replaced too; "target" replaces the target as given.
    CheckOptions custom;
    // The custom target fills {{target}} but leaves {{arch}} alone, which gives "custom-x86_64"
    // below.
    custom.target = "custom";
    ASSERT_TRUE(check({url("/status/204/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D")}, custom));
    EXPECT_EQ(paths(requests()), std::vector<std::string>{"/status/204/custom-x86_64"});
    // Encoding works byte by byte: DEL becomes %7F and the two UTF-8 bytes of one accented letter
    // become %C3%A9, while letters, digits, dots and the hyphen stay as they are.
    EXPECT_EQ(encode_version("1.0.0-a\x7f\xc3\xa9"), "1.0.0-a%7F%C3%A9");
}

TEST_F(CheckTest, Proxies) {
    auto good = serve("good.json", static_manifest("0.2.0"));
    CheckOptions options;
    // Through a proxy that tunnels the request.
    options.proxy = server->proxy();
    EXPECT_EQ(error_of(check({good}, options)), "<update 0.2.0>");
    // The CONNECT entry proves that the request went through the proxy; the manifest's path
    // follows it because the tunnel leads back to the same server.
    EXPECT_EQ(paths(requests()),
              (std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server->port()),
                                        "/files/good.json"}));
    // The endpoint itself can be reached, so the failure shows that the check does not fall back
    // to a direct connection when its proxy is dead.
    options.proxy = "http://127.0.0.1:1";
    EXPECT_EQ(error_of(check({good}, options)), "error sending request for url (" + good + ")");
    // Without a scheme the text is no absolute URL and fails while it is parsed. The ftp address
    // below does parse and is refused later for its scheme, hence the different error.
    options.proxy = "127.0.0.1:1";
    EXPECT_EQ(error_of(check({good}, options)), "relative URL without a base");
    options.proxy = "ftp://127.0.0.1:1";
    EXPECT_EQ(error_of(check({good}, options)), "builder error");

    // The environment's variables, in either case, unless a proxy is given.
    struct Env {
        // Sets a variable for as long as the object lives. The destructor removes it and does not
        // bring back an earlier value. The name is kept as a bare pointer, so it must outlive the
        // object, as the literals used here do.
        const char* name;
        Env(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
        ~Env() { unsetenv(name); }
    };
    // The proxy named by each variable is dead, so a failed check shows that the variable was
    // read, and success with the bypass shows that the endpoint was contacted directly.
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        Env proxy(variable, "http://127.0.0.1:1");
        EXPECT_EQ(error_of(check({good})), "error sending request for url (" + good + ")") << variable;
        {
            // The bypass variable is written in the same case as the proxy variable under test, so
            // each spelling is tried with its own counterpart.
            Env bypass(std::islower(variable[0]) ? "no_proxy" : "NO_PROXY", "127.0.0.1");
            EXPECT_EQ(error_of(check({good})), "<update 0.2.0>") << variable;
        }
    }
    requests();
    {
        Env proxy("https_proxy", server->proxy().c_str());
        EXPECT_EQ(error_of(check({good})), "<update 0.2.0>");
        EXPECT_EQ(paths(requests()).front(), "CONNECT 127.0.0.1:" + std::to_string(server->port()));
    }
    // A given proxy is used even where the environment would bypass one.
    Env proxy("HTTPS_PROXY", "http://127.0.0.1:1");
    // The bypass covers the endpoint's host. If it applied to a given proxy as well, the request
    // would go out directly and find the update; the expected failure shows that the given proxy
    // was used.
    Env bypass("NO_PROXY", "127.0.0.1");
    options.proxy = "http://127.0.0.1:1";
    EXPECT_EQ(error_of(check({good}, options)), "error sending request for url (" + good + ")");
}

TEST_F(CheckTest, ManifestFormsAndDecision) {
    struct Row {
        std::string manifest;
        std::string outcome;
        // Without a target the check looks for "linux-x86_64". A given target is the whole
        // platform key, with no architecture added to it.
        std::optional<std::string> target = std::nullopt;
    };
    // A version must be greater than 0.1.10 to be offered. Build metadata counts as greater
    // (0.1.10+build.1 is offered), a pre-release of the same number as lower. The comparison comes
    // before the platform lookup: 0.1.9 without our platform is simply no update, while 0.2.0
    // without it is an error. Leading lower-case "v"s are dropped; a capital "V" is not.
    const Row rows[] = {
        {static_manifest("0.1.10"), "<null>"},
        {static_manifest("0.1.9"), "<null>"},
        {static_manifest("v0.1.11"), "<update 0.1.11>"},
        {static_manifest("vv0.2.0"), "<update 0.2.0>"},
        {static_manifest("V0.2.0"), "unexpected character 'V' while parsing major version number"},
        {static_manifest("0.1.10+build.1"), "<update 0.1.10+build.1>"},
        {static_manifest("0.1.10-beta"), "<null>"},
        {static_manifest("0.1.9", "darwin-x86_64"), "<null>"},
        {static_manifest("0.2.0", "darwin-x86_64"),
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
        {static_manifest("0.2.0", "custom"), "<update 0.2.0>", "custom"},
        {static_manifest("0.2.0"), "the platform `custom` was not found on the response `platforms` object",
         "custom"},
        {R"({"name":"0.2.0","url":"https://dl.example/a.tgz","signature":"c2ln"})", "<update 0.2.0>"},
        {R"({"version":"0.2.0","signature":"c2ln"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"https://dl.example/a.tgz"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"0.2.0","platforms":null,"url":null,"signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"/a.tgz","signature":"s"})",
         "invalid value: string \"/a.tgz\", expected relative URL without a base"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://dl.example/a","signature":"s"},
             "darwin-x86_64":{"url":"https://dl.example/b"}}})",
         "missing field `signature`"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://dl.example/a","signature":"s"}},
             "url":"https://ignored.example/","signature":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://dl.example/a","signature":"s"}},
             "url":"https://ignored.example/","signature":"ignored"})",
         "<update 0.2.0>"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string"},
        {R"({"version":"0.2.0","name":"0.2.0"})", "duplicate field `version`"},
        {R"(["0.2.0"])", "invalid type: sequence, expected struct RemoteRelease"},
        {R"({"version":"0.2.0","pub_date":"yesterday","url":"https://a.example/","signature":"s"})",
         "invalid value for `pub_date`: the 'year' component could not be parsed"},
        {R"({"version":"0.2.0","notes":["x"],"url":"https://a.example/","signature":"s"})",
         "invalid type: sequence, expected a string"},
        {R"({"version":"0.2.0","platforms":[],"url":"https://a.example/","signature":"s"})",
         "invalid type: sequence, expected a map"},
    };
    // The types are checked throughout the manifest, not just in the part that is used: an entry
    // for darwin without a signature, or a top-level signature that is a number, fails a check
    // whose own linux entry is complete.
    for (const auto& row : rows) {
        CheckOptions options;
        options.target = row.target;
        EXPECT_EQ(error_of(check({serve("m.json", row.manifest)}, options)), row.outcome) << row.manifest;
    }
}

// What the server sends is shown (the version, in the question and the progress window) or held in memory
// (the parsed manifest): each is capped, and no manifest the server can send makes the check slow or large.
TEST_F(CheckTest, ManifestCaps) {
    // The form without `platforms`, its url and signature at the top level. `more` is pasted in
    // before the closing brace and so has to start with a comma.
    auto dynamic = [](const std::string& version, const std::string& more = "") {
        return R"({"version":")" + version + R"(","url":"https://dl.example/a.tgz","signature":"c2ln")" +
               more + "}";
    };
    // `count` members with keys `key_bytes` long, each holding the value 0.
    auto members = [](std::size_t count, std::size_t key_bytes = 1) {
        // members(2) gives `,"0":0,"1":0`. The number at the start keeps the keys distinct after
        // padding; a number longer than `key_bytes` is kept whole.
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            auto key = std::to_string(i);
            out +=
                ",\"" + key + std::string(key_bytes > key.size() ? key_bytes - key.size() : 0, 'k') + "\":0";
        }
        return out;
    };
    // "0.2.0-" takes 6 bytes, so 256 means 250 times "a". `bytes` must be at least 6, or the
    // subtraction wraps around.
    auto long_version = [](std::size_t bytes) { return "0.2.0-" + std::string(bytes - 6, 'a'); };
    const auto cap = Limits{}.manifest_bytes;
    enum Outcome { Update, TooLong, TooMany };
    // An update maps to the empty string, which is what the loop below stores after it has built
    // the record of a found update.
    auto text_of = [](Outcome outcome, const std::string& url) -> std::string {
        if (outcome == TooLong)
            return "the manifest's version is longer than 256 bytes";
        if (outcome == TooMany)
            return "error decoding response body for url (" + url +
                   "): the manifest holds more than 5000 values";
        return "";
    };
    struct Row {
        std::string name;
        std::string manifest;
        Outcome outcome;
    };
    // Except in the row that names it, each manifest stays below the size cap by design: 380,000
    // tiny members come to about 4.07 million bytes, and 4,996 members of 805 bytes each to about
    // 4.02 million, against 4,194,304 allowed.
    const Row rows[] = {
        {"version at the cap", dynamic(long_version(256)), Update},
        {"version over the cap", dynamic(long_version(257)), TooLong},
        {"version of 4 MB", dynamic(long_version(4'000'000)), TooLong},
        {"version of 4 MB as name",
         R"({"name":")" + long_version(4'000'000) + R"(","url":"https://dl.example/a","signature":"s"})",
         TooLong},
        // The document, its three members and 4,996 more: 5,000 values.
        {"values at the cap", dynamic("0.2.0", members(4'996)), Update},
        {"values over the cap", dynamic("0.2.0", members(4'997)), TooMany},
        {"4 MiB of tiny members", dynamic("0.2.0", members(380'000)), TooMany},
        {"values at the cap with long keys", dynamic("0.2.0", members(4'996, 800)), Update},
        {"notes of 4 MB", dynamic("0.2.0", R"(,"notes":")" + std::string(4'000'000, 'n') + "\""), Update},
    };
    int file = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A manifest over the size cap would be refused for its size before the cap that the row
        // is about could show.
        ASSERT_LE(row.manifest.size(), cap);
        auto endpoint = serve("caps-" + std::to_string(++file) + ".json", row.manifest);
        std::string outcome;
        auto started = std::chrono::steady_clock::now();
        // The record is built within the measured work because it writes the manifest out again as
        // text. It is then dropped by the comma operator, which leaves "" for the comparison. The
        // test server runs in a process of its own, so its memory is not counted.
        auto held = peak_of([&] {
            auto found = check({endpoint});
            outcome = found && *found ? (update_record((*found)->offer, 1), "") : error_of(found);
        });
        EXPECT_EQ(outcome, text_of(row.outcome, endpoint));
        // The JSON reader holds a long text several times over while it reads it (as characters and as ints);
        // values cost far more than their bytes, which the cap on their count bounds.
        EXPECT_LT(held, 7 * static_cast<int64_t>(cap));
        // A guard against the minutes that reading 4 MiB of tiny members took before the count was capped,
        // not a timing target: sanitizer builds take several times longer than this check needs.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    }
}

// A compressed manifest is read as it decodes, and every cap holds on the decoded bytes: a body of a few
// kilobytes that would expand past the size, nesting or value caps is refused with the same words as the
// plain one, holding no more memory than the plain one may.
TEST(CompressedManifest, EveryCapHoldsOnTheDecodedBytes) {
    // Files under /bombs/ are stored compressed already. nginx must not compress them again and
    // has to be told to label them as gzip, or the client would take the bytes for the manifest
    // itself.
    NginxServer server("    location /bombs/ { gzip off; add_header Content-Encoding gzip; }\n");
    ASSERT_TRUE(server.started()) << server.error_log();
    if (accepted_encodings().empty())
        GTEST_SKIP() << "this libcurl reads no compressed body";
    auto dynamic = [](const std::string& more) {
        return R"({"version":"0.2.0","url":"https://dl.example/a.tgz","signature":"c2ln")" + more + "}";
    };
    // A million values in 2 MB, which compress to a few kilobytes.
    std::string zeros = R"(,"junk":[0)";
    // Starts at 1 because the literal above already holds the first zero; a million values take
    // about 2 MB, which stays under the size cap and leaves the refusal to the cap on values.
    for (int i = 1; i < 1'000'000; ++i)
        zeros += ",0";
    zeros += "]";
    // nginx compresses this one itself, as a publisher's server would.
    server.put("latest.json", dynamic(R"(,"notes":")" + std::string(100'000, 'n') + "\""));
    // Decodes to 64 MiB, sixteen times the size cap.
    server.put_gzipped("bombs/size.json", dynamic(R"(,"notes":")" + std::string(64 << 20, 'n') + "\""));
    server.put_gzipped("bombs/deep.json",
                       dynamic(R"(,"junk":)" + std::string(100'000, '[') + std::string(100'000, ']')));
    server.put_gzipped("bombs/values.json", dynamic(zeros));
    // Plain text under a location that labels everything as gzip, so the client's decoder fails on
    // it. That counts as a decoding error, not as a broken transfer.
    server.put("bombs/broken.json", "this is not gzip");
    const auto cap = Limits{}.manifest_bytes;
    struct Row {
        std::string path;
        std::string outcome; // after the URL in the error text; "<update>" for an update
    };
    const Row rows[] = {
        {"/latest.json", "<update>"},
        {"/bombs/size.json",
         "request or response body error for url (URL): the manifest is larger than 4 MiB"},
        {"/bombs/deep.json",
         "error decoding response body for url (URL): the manifest nests deeper than 64 levels"},
        {"/bombs/values.json",
         "error decoding response body for url (URL): the manifest holds more than 5000 values"},
        {"/bombs/broken.json", "error decoding response body for url (URL)"},
    };
    server.requests();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // What lies on the server is at most an eighth of the 4 MiB cap, so a refusal for size can
        // come only from the decoded bytes. substr(1) drops the leading slash, which would
        // otherwise make the path absolute and replace the document folder.
        ASSERT_LT(fs::file_size(server.docroot() / row.path.substr(1)), 512u * 1024);
        auto url = server.url(row.path);
        Settings settings;
        settings.endpoints = {url};
        settings.pubkey = "a2V5";
        auto context = context_of("0.1.10", server.ca_file());
        std::string outcome;
        auto held = peak_of([&] {
            auto found = check_for_update(settings, {}, context);
            outcome = found && *found ? "<update>" : found ? "<null>" : found.error().text();
        });
        auto expected = row.outcome;
        // The expected texts are written with "URL" in place of the address, because the address
        // depends on the running server. "<update>" contains no such word and stays as it is.
        if (auto at = expected.find("URL"); at != std::string::npos)
            expected.replace(at, 3, url);
        EXPECT_EQ(outcome, expected);
        // 16 MiB in all, well under the 64 MiB that size.json decodes to: a client that decoded
        // the whole body before looking at its size would exceed it.
        EXPECT_LT(held, 4 * static_cast<int64_t>(cap));
        auto seen = server.requests();
        // Exactly one request: a refused compressed body is not fetched a second time in plain
        // form.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].accept_encoding, accepted_encodings());
        if (row.path == "/latest.json") {
            // The notes alone are 100,000 bytes, so fewer than 10,000 sent means that nginx did
            // compress the answer.
            EXPECT_LT(seen[0].bytes_sent, 10'000) << "the manifest did not come compressed";
        }
    }
}

// The length a compressed body announces is the encoded one, and a server may announce anything: it is held
// against no cap and reserves nothing, so that a lie costs no memory; the decoded bytes are what count.
TEST_F(CheckTest, ACompressedBodysAnnouncedLengthBindsNothing) {
    if (accepted_encodings().empty())
        GTEST_SKIP() << "this libcurl reads no compressed body";
    server->put("small.json", static_manifest("0.2.0"));
    // -n leaves the file name and time out of the output, and -c writes to standard output, so
    // small.json itself stays in place.
    ASSERT_EQ(shell("gzip -n -c " + shell_quote((server->docroot() / "small.json").string()) + " > " +
                    shell_quote((server->docroot() / "small.json.gz").string())),
              0);
    auto size = std::to_string(fs::file_size(server->docroot() / "small.json.gz"));
    // Announces 100,000,000 bytes, some 24 times the size cap, for a file of a few hundred.
    auto lying = url("/encoded-length/100000000/small.json.gz");
    struct Row {
        std::string endpoint;
        std::string outcome;
    };
    // The honest length comes first, to show that the route works. The lie then has to end as a
    // broken body and not as "larger than 4 MiB", which would mean that the announced length had
    // been held against the cap.
    const Row rows[] = {
        {url("/encoded-length/" + size + "/small.json.gz"), "<update 0.2.0>"},
        // More than the size cap, announced for a body that is far less: the connection's end cuts it short.
        {lying, "request or response body error for url (" + lying + ")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.endpoint);
        std::string outcome;
        auto held = peak_of([&] { outcome = error_of(check({row.endpoint})); });
        EXPECT_EQ(outcome, row.outcome);
        // 16 MiB, far below the announced 100 MB, so setting aside room for the announced length
        // would fail here.
        EXPECT_LT(held, 4 * static_cast<int64_t>(Limits{}.manifest_bytes));
    }
}

TEST_F(CheckTest, PendingUpdateAndRecord) {
    auto manifest =
        R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"https://dl.example/app.tar.gz",)"
        R"("signature":"c2ln","zeta":1,"Alpha":2}},"pub_date":"2024-05-01T10:00:00.500+00:00",)"
        R"("notes":"Fixes","b":{"y":1,"x":[{"d":1,"c":2}]}})";
    // Meant for the last check of this test. The first ones run with default options, and the
    // proxy is cleared before these are used, as it exists only as text here.
    CheckOptions options;
    options.headers = {{"Authorization", "Bearer t"}};
    options.proxy = "http://127.0.0.1:3128";
    auto found = check({serve("m.json", manifest)}, {}, "0.1.10");
    ASSERT_TRUE(found && *found) << error_of(found);
    const Offer& update = (*found)->offer;
    EXPECT_EQ(update.archive.url, "https://dl.example/app.tar.gz");
    EXPECT_EQ(update.archive.signature, "c2ln");
    EXPECT_EQ(update.target, "linux");
    // The record's own members come in a fixed order, with the parsed version and the date in its
    // short form: ".500+00:00" becomes ".5Z". `rawJson` keeps the values as sent, "v0.2.0"
    // included, but its keys are sorted at each level by byte value, which puts "Alpha" before
    // "signature"; arrays keep their order.
    EXPECT_EQ(
        update_record(update, 7),
        R"({"rid":7,"currentVersion":"0.1.10","version":"0.2.0","date":"2024-05-01T10:00:00.5Z",)"
        R"("body":"Fixes","rawJson":{"b":{"x":[{"c":2,"d":1}],"y":1},"notes":"Fixes",)"
        R"("platforms":{"linux-x86_64":{"Alpha":2,"signature":"c2ln","url":"https://dl.example/app.tar.gz",)"
        R"("zeta":1}},"pub_date":"2024-05-01T10:00:00.500+00:00","version":"v0.2.0"}})");
    // Added members come after the manifest, in their own order, and leave the documented ones in place.
    Offer small = update;
    // Replaces just the raw manifest, to keep the expected text short. The version, date and notes
    // were taken from it during the check and stay as they were.
    small.raw = json{{"version", "v0.2.0"}};
    // ordered_json keeps the order of insertion, so "zz" stays ahead of "aa"; a plain json object
    // would sort them. A null member is written out, not left out.
    EXPECT_EQ(update_record(small, 7, nlohmann::ordered_json{{"zz", 1}, {"aa", nullptr}}),
              R"({"rid":7,"currentVersion":"0.1.10","version":"0.2.0","date":"2024-05-01T10:00:00.5Z",)"
              R"("body":"Fixes","rawJson":{"version":"v0.2.0"},"zz":1,"aa":null})");
    EXPECT_EQ(update_record(small, 7, nlohmann::ordered_json::object()),
              R"({"rid":7,"currentVersion":"0.1.10","version":"0.2.0","date":"2024-05-01T10:00:00.5Z",)"
              R"("body":"Fixes","rawJson":{"version":"v0.2.0"}})");

    // The platform key matches whole: an entry listed first whose key shares a prefix with ours is passed
    // over.
    auto arm_first =
        serve("arm-first.json", R"({"version":"0.2.0","platforms":{)"
                                R"("linux-aarch64":{"url":"https://dl.example/arm","signature":"YQ"},)"
                                R"("linux-x86_64":{"url":"https://dl.example/x86","signature":"eA"}}})");
    auto chosen = check({arm_first}, {});
    ASSERT_TRUE(chosen && *chosen) << error_of(chosen);
    EXPECT_EQ((*chosen)->offer.archive.url, "https://dl.example/x86");
    EXPECT_EQ((*chosen)->offer.archive.signature, "eA");

    // What the download takes over: the caller's headers (without the Accept the check adds) and proxy.
    auto dynamic = serve("d.json", R"({"version":"0.3.0","url":"https://dl.example/d.tgz","signature":"s"})");
    ASSERT_TRUE(check({dynamic}, {}));
    requests();
    options.proxy.reset();
    auto with_headers = check({dynamic}, options);
    ASSERT_TRUE(with_headers && *with_headers);
    // Compares the whole list, so a default header that slipped in beside the caller's would fail
    // the test.
    EXPECT_EQ((*with_headers)->route.headers, HeaderList({{"Authorization", "Bearer t"}}));
    EXPECT_FALSE((*with_headers)->offer.date);
    // Missing notes and a missing date are written as null, not dropped, so a reader of the record
    // finds both members in either case.
    EXPECT_EQ(update_record((*with_headers)->offer, 1).find(R"("date":null,"body":null)") !=
                  std::string::npos,
              true);
}

// A staged rollout decides which copies see the release; halted and malformed schedules hold it back from
// every copy, a critical release and a check the user asked for skip the schedule.
TEST_F(CheckTest, StagedRolloutAndCriticalReleases) {
    // Buckets run from 0 to 9999, so 10 percent reaches the first 1,000: bucket 999 sees the
    // release, bucket 1000 does not until the step after 24 hours opens it to all.
    const std::string ten_percent =
        R"({"start":"2026-03-01T10:00:00Z","steps":[{"hours":0,"percent":10},{"hours":24,"percent":100}]})";
    const std::string halted =
        R"({"start":"2026-03-01T10:00:00Z","steps":[{"hours":0,"percent":100}],"halted":true})";
    const std::string malformed = R"({"start":"2026-03-01T10:00:00Z","steps":[{"hours":0,"percent":"all"}]})";
    using namespace std::chrono;
    // Noon is 2 hours after the schedule's start at 10:00, within the first step; a day later is
    // 26 hours after it, past the step at 24.
    const auto first_day = sys_days(year(2026) / March / 1) + hours(12);
    const auto second_day = first_day + hours(24);
    struct Row {
        std::string rollout; // the member's JSON; empty: none
        std::string critical;
        bool user_asked;
        uint32_t bucket;
        system_clock::time_point now;
        std::string outcome;
    };
    // A critical release and a check the user asked for both skip a valid schedule, but not a
    // halted or malformed one, even together. `critical` counts only as the boolean true; "yes"
    // leaves the schedule in force. A `rollout` that is an empty list or null is malformed, which
    // differs from having none at all.
    const Row rows[] = {
        {"", "", false, 9999, first_day, "<update 0.2.0>"},
        {ten_percent, "", false, 999, first_day, "<update 0.2.0>"},
        {ten_percent, "", false, 1000, first_day, "<null>"},
        {ten_percent, "", false, 9999, second_day, "<update 0.2.0>"},
        {ten_percent, "", false, 0, first_day - hours(3), "<null>"}, // before the start
        {ten_percent, "", true, 1000, first_day, "<update 0.2.0>"},
        {ten_percent, R"("critical":true,)", false, 9999, first_day, "<update 0.2.0>"},
        {ten_percent, R"("critical":"yes",)", false, 9999, first_day, "<null>"},
        {halted, "", false, 0, second_day, "<null>"},
        {halted, R"("critical":true,)", true, 0, second_day, "<null>"},
        {malformed, "", false, 0, second_day, "<null>"},
        {malformed, R"("critical":true,)", true, 0, second_day, "<null>"},
        {"[]", "", false, 0, second_day, "<null>"},
        {"null", "", false, 0, second_day, "<null>"},
    };
    for (const auto& row : rows) {
        // The row's `critical` text brings its own trailing comma, so that an empty one leaves
        // valid JSON.
        auto manifest = R"({)" + row.critical +
                        (row.rollout.empty() ? "" : R"("rollout":)" + row.rollout + ",") +
                        R"("version":"0.2.0","platforms":{"linux-x86_64":{"signature":"c2ln",)"
                        R"("url":"https://dl.example/app.tar.gz"}}})";
        Settings settings;
        settings.endpoints = {serve("rollout.json", manifest)};
        settings.pubkey = "a2V5";
        auto context = context_of("0.1.10", server->ca_file());
        // The bucket and the clock are handed in as functions, which makes the outcome independent
        // of the machine and the day. They refer to the loop's `row`, so the context must not be
        // used beyond this iteration.
        context.rollout.bucket = [&] { return row.bucket; };
        context.now = [&] { return row.now; };
        CheckOptions options;
        options.user_asked = row.user_asked;
        auto found = check_for_update(settings, options, context);
        EXPECT_EQ(error_of(found), row.outcome) << manifest << " bucket " << row.bucket;
        if (found && *found) {
            EXPECT_EQ((*found)->offer.critical, row.critical == R"("critical":true,)") << manifest;
        }
    }

    // A copy that is not told its bucket is the last one a schedule reaches.
    auto context = context_of("0.1.10", server->ca_file());
    context.now = [&] { return first_day + hours(21); }; // 23 hours after the start
    Settings settings;
    settings.endpoints = {
        serve("rollout.json", R"({"rollout":)" + ten_percent +
                                  R"(,"version":"0.2.0","url":"https://dl.example/a","signature":"s"})")};
    settings.pubkey = "a2V5";
    // At 23 hours just the 10 percent step is open, so a copy without a bucket of its own is still
    // held back; it would have to wait for the 100 percent step an hour later.
    EXPECT_EQ(error_of(check_for_update(settings, {}, context)), "<null>");
}

// Signatures by other keys ride along with the entry; a server cannot make the client try more than a few.
TEST_F(CheckTest, MoreSignaturesOfAnEntry) {
    // `signatures` is pasted in as raw JSON, so that rows can also hold values of the wrong type.
    auto entry = [](const std::string& signatures) {
        return R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"c2ln","signatures":)" +
               signatures + R"(,"url":"https://dl.example/app.tar.gz"}}})";
    };
    // A list that is no array, or that holds anything but strings, is dropped whole: ["Yg",5] does
    // not keep "Yg". The check succeeds regardless, as the entry's main signature remains. Of
    // nine, the first seven are kept, which makes eight to try together with the main one.
    const std::pair<std::string, std::vector<std::string>> rows[] = {
        {R"(["Yg","Yw"])", {"Yg", "Yw"}},
        {R"([])", {}},
        {R"("Yg")", {}},
        {R"(["Yg",5])", {}},
        {R"(["1","2","3","4","5","6","7","8","9"])", {"1", "2", "3", "4", "5", "6", "7"}},
    };
    for (const auto& [signatures, read] : rows) {
        auto found = check({serve("m.json", entry(signatures))});
        ASSERT_TRUE(found && *found) << error_of(found);
        EXPECT_EQ((*found)->offer.archive.signature, "c2ln");
        EXPECT_EQ((*found)->offer.archive.more_signatures, read) << signatures;
    }
}
