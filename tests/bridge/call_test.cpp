// The parsers of both transports' calls, the command name and the channel value.
#include "base/Json.h"
#include "base/Text.h"
#include "bridge/Call.h"

#include <gtest/gtest.h>

using namespace quorbel;
using nlohmann::json;

// Only the exact, case-sensitive prefix `plugin:` makes a name split; `plugin` and
// `Plugin:dialog|confirm` do not. After the prefix the first bar ends the plugin part and the
// second ends the command, so `plugin:dialog|confirm|extra|more` gives `dialog` and `confirm` and
// drops the rest. A missing bar or an empty part still splits, with an empty string in its place.
TEST(CommandName, SplitsAtTheFirstAndSecondBar) {
    struct Case {
        std::string_view name;
        std::optional<std::pair<std::string_view, std::string_view>> split;
    };
    for (const auto& c : {
             Case{"greet", std::nullopt},
             Case{"plugin", std::nullopt},
             Case{"Plugin:dialog|confirm", std::nullopt},
             Case{"plugin:dialog|confirm", std::pair{"dialog", "confirm"}},
             Case{"plugin:dialog", std::pair{"dialog", ""}},
             Case{"plugin:dialog|confirm|extra|more", std::pair{"dialog", "confirm"}},
             Case{"plugin:|x", std::pair{"", "x"}},
         }) {
        auto split = split_command_name(c.name);
        // A mismatch leaves the test here, so once `split` is set below, `c.split` is set too and
        // can be dereferenced.
        ASSERT_EQ(split.has_value(), c.split.has_value()) << c.name;
        if (split) {
            EXPECT_EQ(split->plugin, c.split->first) << c.name;
            EXPECT_EQ(split->command, c.split->second) << c.name;
        }
    }
}

TEST(CallRequest, ParsesThePrimaryTransportsPieces) {
    // The command comes as a percent-encoded path: the leading slash is dropped and `%3A` and
    // `%7C` become a colon and a bar. The charset parameter does not stop the body from being
    // taken as JSON. The error id 4294967295 is the largest value an unsigned 32-bit id can hold.
    auto json_call = parse_call_request("/plugin%3Adialog%7Cconfirm", "application/json; charset=utf-8",
                                        R"({"message":"x"})", "12", "4294967295", "key");
    ASSERT_TRUE(json_call) << json_call.error();
    EXPECT_EQ(json_call->command, "plugin:dialog|confirm");
    EXPECT_EQ(json_call->callback, 12u);
    EXPECT_EQ(json_call->error, 4294967295u);
    EXPECT_EQ(std::get<json>(json_call->body), (json{{"message", "x"}}));

    // The body starts with a NUL byte, so the view is given its length of 2; measured as a C
    // string it would be empty. The path here has no leading slash, which the parser accepts as
    // well.
    auto bytes_call =
        parse_call_request("greet", "application/octet-stream", std::string_view("\0\1", 2), "1", "2", "k");
    ASSERT_TRUE(bytes_call);
    EXPECT_EQ(std::get<Bytes>(bytes_call->body), (Bytes{0, 1}));
}

// Each row spoils one piece and keeps the others valid, so the expected text can come from that
// piece alone. An empty header value counts as missing, while `x`, `-2` and 4294967296, one past
// the 32-bit range, are all reported as not being a number.
TEST(CallRequest, MalformedRequestsGetAPlainTextAnswer) {
    struct Case {
        std::string_view content_type, body, callback, error;
        std::string text;
    };
    for (const auto& c : {
             Case{"application/json", "{}", "", "2", "missing QuorBel-Callback header"},
             Case{"application/json", "{}", "x", "2", "QuorBel-Callback header value must be a number"},
             Case{"application/json", "{}", "1", "-2", "QuorBel-Error header value must be a number"},
             Case{"application/json", "{}", "1", "4294967296", "QuorBel-Error header value must be a number"},
             Case{"text/plain", "{}", "1", "2", "content type `text/plain` is not implemented"},
             Case{"application/json", "{nope", "1", "2", "the call's body is not valid JSON"},
         }) {
        auto parsed = parse_call_request("greet", c.content_type, c.body, c.callback, c.error, "k");
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.text);
    }
}

// One JSON message carries what the primary transport spreads over path, headers and body. Options
// the parser has no use for, such as `customProtocolIpcBlocked` here, do not make it fail.
TEST(PostedCall, ParsesTheFallbackPathsMessage) {
    auto call = parse_posted_call(R"({"cmd":"greet","callback":1,"error":2,"payload":{"name":"A"},
        "options":{"headers":{"X-A":"b"},"customProtocolIpcBlocked":true},"invokeKey":"k"})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->command, "greet");
    EXPECT_EQ(call->key, "k");
    EXPECT_EQ(call->headers, (Headers{{"X-A", "b"}}));
    // With `bytes` set to true, the payload's array of numbers becomes raw bytes, one per element.
    // The message has no `invokeKey` and still parses, so a missing key is not a parse error.
    auto bytes =
        parse_posted_call(R"({"cmd":"x","callback":1,"error":2,"payload":[0,255],"options":{"bytes":true}})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<Bytes>(bytes->body), (Bytes{0, 255}));
    // Ids are unsigned 32-bit: the largest is taken, one more is refused rather than wrapped to 0.
    auto top = parse_posted_call(R"({"cmd":"x","callback":4294967295,"error":4294967295})");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->callback, 4294967295u);
    // The rows cover empty text, a top level that is not an object, a command that is not a
    // string, ids below and above the 32-bit range, a byte of 256, and an object where the byte
    // array should be.
    for (const char* bad :
         {"", "[]", R"({"cmd":1})", R"({"cmd":"x","callback":-1,"error":2})",
          R"({"cmd":"x","callback":4294967296,"error":2})", R"({"cmd":"x","callback":1,"error":4294967296})",
          R"({"cmd":"x","callback":1,"error":2,"payload":[256],"options":{"bytes":true}})",
          R"({"cmd":"x","callback":1,"error":2,"payload":{},"options":{"bytes":true}})"}) {
        EXPECT_FALSE(parse_posted_call(bad)) << bad;
    }
}

// The results are thrown away on purpose: the test fails only if a parser crashes or lets an
// exception out. The fixed seed gives the same inputs on each run, so a failure can be repeated.
TEST(Parsers, SurviveArbitraryBytes) {
    // A small deterministic sweep over the entry points: any bytes give a request or a plain-text error.
    uint32_t state = 12345;
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; with a signed type the
    // overflow would be undefined.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    // The calls place the noise at different depths. With a valid content type and ids it reaches
    // the path and body handling, and the last call puts it inside a JSON string of an otherwise
    // complete message.
    for (int round = 0; round < 2000; ++round) {
        std::string noise(next() % 64, '\0');
        for (auto& c : noise)
            c = static_cast<char>(next() >> 24);
        (void)split_command_name(noise);
        (void)parse_channel_text(noise);
        (void)parse_call_request(noise, "application/json", noise, "1", "2", noise);
        (void)parse_call_request(noise, noise, noise, noise, noise, noise);
        (void)parse_posted_call(noise);
        (void)parse_posted_call("{\"cmd\":\"" + noise + "\",\"callback\":1,\"error\":2}");
    }
}

// Odd optional members are tolerated, not refused. The payload's shape matters only when `bytes`
// is exactly true: then it must be present and hold integers from 0 to 255, so -1, 1.5 and a
// missing payload fail, while `"bytes":"yes"` with `[1]` passes.
TEST(PostedCall, MembersOfTheWrongTypeNeverThrow) {
    // Each message is well-formed JSON with a valid head; only the optional members have odd shapes.
    struct Case {
        // This is spliced in after a valid head and before the closing brace, so it must be a list
        // of members without braces of its own.
        const char* rest;
        bool accepted;
    };
    for (const auto& c : {
             Case{R"("options":{"bytes":1})", true},
             Case{R"("options":"yes")", true},
             Case{R"("options":{"bytes":"yes"},"payload":[1])", true},
             Case{R"("options":{"bytes":null})", true},
             Case{R"("options":{"headers":"x"})", true},
             Case{R"("options":{"headers":{"a":1,"b":null}})", true},
             Case{R"("options":[],"payload":null)", true},
             Case{R"("invokeKey":7,"payload":"x")", true},
             Case{R"("options":{"bytes":true},"payload":[-1])", false},
             Case{R"("options":{"bytes":true},"payload":[1.5])", false},
             Case{R"("options":{"bytes":true})", false},
         }) {
        auto text = std::string(R"({"cmd":"greet","callback":1,"error":2,)") + c.rest + "}";
        // The result is declared outside the macro because the assignment happens inside it and
        // the value is read afterwards. It starts as a failure so that it holds something before
        // the parser runs.
        Result<CallRequest> parsed = failure("not run");
        ASSERT_NO_THROW(parsed = parse_posted_call(text)) << text;
        EXPECT_EQ(parsed.has_value(), c.accepted) << text;
    }
}

TEST(JsonDepth, DeepNestingIsRefusedBeforeParsingOnBothTransports) {
    // Gives `depth` opening brackets followed by as many closing ones, so a depth of 3 is
    // `[[[]]]`: well-formed, and refusable only for its depth.
    auto nested = [](std::size_t depth, char open = '[', char close = ']') {
        return std::string(depth, open) + std::string(depth, close);
    };
    // The message object around the payload is a level of its own. A payload of exactly
    // `max_json_depth` levels must still pass, so the posted path has to allow one level more for
    // the whole text than the primary path does for its body.
    auto posted = [](const std::string& payload) {
        return R"({"cmd":"plugin:event|emit","callback":1,"error":2,"payload":)" + payload + "}";
    };
    auto primary = [](const std::string& body) {
        return parse_call_request("plugin%3Aevent%7Cemit", "application/json", body, "1", "2", "k");
    };
    std::string limit_text =
        "nests arrays and objects deeper than " + std::to_string(max_json_depth) + " levels";

    EXPECT_TRUE(primary(nested(max_json_depth)));
    EXPECT_TRUE(parse_posted_call(posted(nested(max_json_depth))));
    // One level too many tests the exact boundary; 100,000 levels show that far deeper input ends
    // in the same error text and does not exhaust the stack.
    for (std::size_t depth : {max_json_depth + 1, std::size_t(100'000)}) {
        auto body = primary(nested(depth));
        ASSERT_FALSE(body) << depth;
        EXPECT_EQ(body.error(), "the call's body " + limit_text);
        auto message = parse_posted_call(posted(nested(depth)));
        ASSERT_FALSE(message) << depth;
        EXPECT_EQ(message.error(), "the posted call " + limit_text);
    }
    // Objects count like arrays; brackets inside strings, escaped quotes included, do not count.
    std::string objects;
    // The `<=` makes this run `max_json_depth + 1` times, one object too many. The same number of
    // closing braces follows, so the text is valid JSON apart from its depth.
    for (std::size_t i = 0; i <= max_json_depth; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(max_json_depth + 1, '}');
    EXPECT_FALSE(primary(objects));
    // The real depth is one. The scan must not take the escaped quote as the end of the first
    // string, or the brackets after it would count, and it must see that the escaped backslash in
    // the second string leaves the next quote free to close it.
    EXPECT_TRUE(primary(R"({"s":")" + std::string(1000, '[') + R"(\"[[[","t":"\\"})"));
    // What counts is the deepest point, not the number of brackets: the two groups both reach 2,
    // which equals the limit and passes. The next check shows that unclosed brackets are counted
    // too, since `[[[` reaches 3.
    EXPECT_FALSE(nests_deeper_than("[[]][[]]", 2));
    EXPECT_TRUE(nests_deeper_than("[[[", 2));
    EXPECT_FALSE(nests_deeper_than(R"(["\"[[[["])", 1));
}
