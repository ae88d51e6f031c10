/*
 * Sends greet calls through the bridge and compares either the decoded body of a successful reply
 * or the text that rejection() gives for a refused one. Names that are strings come back unchanged
 * inside the greeting, and a name that is absent or of another type is refused with a reason. Each
 * test builds its own harness, so the webview added in the last one does not reach the others.
 */
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

TEST(Greet, AnswersTheNameExactlyAsReceived) {
    BridgeHarness h;
    // Nothing is trimmed, escaped or refused for being empty: "" gives "Hello, ! from QuorBel!!",
    // and the markup comes back as it was sent.
    for (const char* name : {"Ada", "", " Ada ", "<b>x</b>", "Zoë 👋 東京", "a\"b\\c\nd"}) {
        // The additional key shows that arguments the command does not know are passed over, not
        // rejected.
        auto reply = h.call("greet", json{{"name", name}, {"ignored", 1}});
        ASSERT_TRUE(reply && reply->ok) << rejection(reply);
        // The body is JSON text, so it is parsed first; that undoes the escaping of the quote,
        // backslash and newline in the last name.
        EXPECT_EQ(json::parse(reply->body), std::string("Hello, ") + name + "! from QuorBel!!");
    }
}

TEST(Greet, RejectsANameThatCannotBeReadWithItsReason) {
    BridgeHarness h;
    const std::string prefix = "invalid args `name` for command `greet`: ";
    struct Case {
        Body body;
        std::string reason;
    };
    // A payload without a usable `name` key, be it an array, null or an object with `Name`, counts
    // as a missing key, while bytes get a text of their own. A whole-valued 2.0 is still reported
    // as floating point, not as an integer.
    for (const auto& c : std::vector<Case>{
             {json::object(), "command greet missing required key name"},
             {json::array({1}), "command greet missing required key name"},
             {json(nullptr), "command greet missing required key name"},
             {json{{"Name", "Ada"}}, "command greet missing required key name"},
             {Bytes{1, 2, 3},
              "command greet expected a value for key name but the IPC call used a bytes payload"},
             {json{{"name", 42}}, "invalid type: integer `42`, expected a borrowed string"},
             {json{{"name", -7}}, "invalid type: integer `-7`, expected a borrowed string"},
             {json{{"name", 1.5}}, "invalid type: floating point `1.5`, expected a borrowed string"},
             {json{{"name", 2.0}}, "invalid type: floating point `2.0`, expected a borrowed string"},
             {json{{"name", true}}, "invalid type: boolean `true`, expected a borrowed string"},
             {json{{"name", false}}, "invalid type: boolean `false`, expected a borrowed string"},
             {json{{"name", nullptr}}, "invalid type: unit value, expected a borrowed string"},
             {json{{"name", json::array()}}, "invalid type: sequence, expected a borrowed string"},
             {json{{"name", json::object()}}, "invalid type: map, expected a borrowed string"},
         }) {
        EXPECT_EQ(rejection(h.call("greet", c.body)), prefix + c.reason);
    }
}

TEST(Greet, IsCaseSensitiveAndAnsweredForAnyPageAndWindow) {
    BridgeHarness h;
    // The name is matched exactly. No command is reached, so the text lacks the "invalid args"
    // prefix.
    EXPECT_EQ(rejection(h.call("Greet", json{{"name", "Ada"}})), "Command Greet not found");

    h.bridge.add_webview("other", "other");
    // The request is built first and then redirected, so that it comes from the second webview and
    // a remote page; neither keeps greet from answering.
    auto request = h.request("greet", json{{"name", "Ada"}});
    request.webview = "other";
    request.url = "https://remote.example/page";
    auto reply = h.call(request);
    ASSERT_TRUE(reply && reply->ok) << rejection(reply);
    EXPECT_EQ(json::parse(reply->body), "Hello, Ada! from QuorBel!!");
}
