// What a handler reads of a call: required and optional arguments and the texts of argument errors.
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

TEST(Dispatch, ErrorsAreJsonStringsAndOptionalNullIsAbsent) {
    BridgeHarness h;
    CommandTable table;
    table.add("opt", Mode::Sync, [](Invocation& call) -> Result<Response> {
        // An optional argument has three outcomes: a value, absent, or a failure when the value
        // has the wrong type. TRY returns only the failure, so an absent label goes on to the next
        // line and comes out as null.
        auto label = TRY(call.optional_arg<std::string>("label"));
        auto count = TRY(call.optional_arg<uint32_t>("count"));
        return json{{"label", label ? json(*label) : json()}, {"count", count ? json(*count) : json()}};
    });
    table.add("unnamed", Mode::Sync, [](Invocation& call) -> Result<Response> {
        TRY(call.arg<std::string>(""));
        return json();
    });
    h.bridge.set_app_handler([&](Invocation& call) { return table.handle(call); });

    // The first call gives `label` as null and leaves `count` out; both come back as null, so a
    // handler cannot tell the two apart.
    EXPECT_EQ(h.call("opt", json{{"label", nullptr}})->body, R"({"count":null,"label":null})");
    EXPECT_EQ(h.call("opt", json{{"label", "x"}, {"count", 3}})->body, R"({"count":3,"label":"x"})");
    struct Case {
        json body;
        std::string rejection;
    };
    // Each body has one bad member and leaves the other out. As absence is allowed, the error can
    // only be about the member given.
    for (const auto& c : std::vector<Case>{
             {{{"count", -1}},
              "invalid args `count` for command `opt`: invalid value: integer `-1`, expected u32"},
             {{{"count", 4294967296}},
              "invalid args `count` for command `opt`: invalid value: integer `4294967296`, expected u32"},
             {{{"count", "3"}},
              "invalid args `count` for command `opt`: invalid type: string \"3\", expected u32"},
             {{{"label", 1}},
              "invalid args `label` for command `opt`: invalid type: integer `1`, expected a string"},
         }) {
        auto reply = h.call("opt", c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, Reply::Kind::Json);
        EXPECT_EQ(rejection(reply), c.rejection);
    }
    // `label` is named because it is the first argument the handler reads.
    EXPECT_EQ(
        rejection(h.call("opt", Bytes{1})),
        "invalid args `label` for command `opt`: command opt expected a value for key label but the IPC call "
        "used a bytes payload");
    // The empty name is refused with its own text, not as a missing key.
    EXPECT_EQ(rejection(h.call("unnamed")),
              "invalid args `` for command `unnamed`: command unnamed has an argument with no name with a "
              "non-optional value");
}
