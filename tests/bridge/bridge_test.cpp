// The bridge: call keys, routing, the access check and the texts of refused calls.
#include "support/BridgeHarness.h"

#include <atomic>
#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

// The texts show the order of the checks. A bare name such as "hello" is simply not found. A
// `plugin:` name meets the access check first, then the search for its service, then the service's
// own commands and last their arguments. So `plugin:tray|new`, which is granted, gets as far as
// the missing service, while `plugin:window|create` stops at the access check.
TEST(Dispatch, RefusesAndRoutesWithTheBridgeTexts) {
    BridgeHarness h;
    struct Case {
        const char* command;
        std::string rejection;
    };
    for (const auto& c : {
             Case{"hello", "Command hello not found"},
             Case{"plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
             Case{"plugin:window|create", "Command plugin:window|create not allowed by ACL"},
             Case{"plugin:dialog", "Command plugin:dialog not allowed by ACL"},
             Case{"plugin:", "Command plugin: not allowed by ACL"},
             Case{"plugin:tray|new", "plugin tray not found"},
             // Granted, but the built-in window service does not serve it.
             Case{"plugin:window|title", "Command title not found"},
             Case{"plugin:resources|close",
                  "invalid args `rid` for command `close`: command close missing required key rid"},
         }) {
        EXPECT_EQ(rejection(h.call(c.command)), c.rejection) << c.command;
    }
}

TEST(Dispatch, PluginCommandsFromARemotePageOrAnotherWindowAreRefused) {
    BridgeHarness h;
    // The harness's request would succeed as it stands; each case below changes one thing in it,
    // so the refusal can come only from that.
    auto remote = h.request("plugin:app|version");
    remote.url = "https://example.com/index.html";
    EXPECT_EQ(rejection(h.call(remote)), "Command plugin:app|version not allowed by ACL");

    // The web view has to be registered first. Otherwise the call would be rejected as coming from
    // an unknown web view and never reach the access check.
    h.bridge.add_webview("other", "other");
    auto other = h.request("plugin:app|version");
    other.webview = "other";
    EXPECT_EQ(rejection(h.call(other)), "Command plugin:app|version not allowed by ACL");

    // The application's own pages, under the page scheme, are local whatever their path.
    auto local = h.request("plugin:app|version");
    local.url = "quorbel://localhost/some/page?q=1";
    EXPECT_TRUE(h.call(local)->ok);

    // A local origin matches whole: a longer port or host is another origin.
    h.bridge.add_local_origin("http://localhost:1420");
    // The first and third begin with the registered origin's text, so comparing prefixes would let
    // them in. The second has a shorter port, and the last differs only in its scheme.
    for (const char* url : {"http://localhost:14201/", "http://localhost:142/", "http://localhost:1420.evil/",
                            "https://localhost:1420/"}) {
        auto lookalike = h.request("plugin:app|version");
        lookalike.url = url;
        EXPECT_EQ(rejection(h.call(lookalike)), "Command plugin:app|version not allowed by ACL") << url;
    }
    // The registered origin has no path, yet a page below it counts as local.
    auto dev = h.request("plugin:app|version");
    dev.url = "http://localhost:1420/index.html";
    EXPECT_TRUE(h.call(dev)->ok);
}

TEST(Dispatch, AWrongCallKeyIsDroppedWithoutEchoingEitherKey) {
    BridgeHarness h;
    // An empty key is as wrong as any other.
    for (std::string key : {"wrong-key-0123456789", ""}) {
        auto request = h.request("greet", json{{"name", "Ada"}});
        request.key = key;
        ::testing::internal::CaptureStderr();
        // A dropped call gets no reply at all, not even a rejection, so the harness waits out the
        // 50 ms and returns nothing.
        auto reply = h.call(request, std::chrono::milliseconds(50));
        auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(reply.has_value()) << "key '" << key << "'";
        EXPECT_NE(err.find("did not match"), std::string::npos) << err;
        EXPECT_EQ(err.find(h.bridge.call_key()), std::string::npos) << err;
        // Searching for an empty string succeeds at position 0, so with the empty key this check
        // would fail on any output.
        if (!key.empty()) {
            EXPECT_EQ(err.find(key), std::string::npos) << err;
        }
        // One newline means that one line was written for the call.
        EXPECT_EQ(std::ranges::count(err, '\n'), 1);
    }
}

TEST(Dispatch, TheWrongKeyLineStaysOneLineWhateverTheCommandName) {
    BridgeHarness h;
    struct Case {
        std::string command;
        std::string shown;
    };
    for (const auto& c : {
             // The length of 8 is given because the text contains NUL bytes; without it the string
             // would end after the first letter.
             Case{std::string("a\0b\nc\rd\0", 8), "a\\x00b\\x0ac\\x0dd\\x00"},
             Case{"tab\there\x1b[2J\x7f", "tab\\x09here\\x1b[2J\\x7f"},
             Case{"nel\xc2\x85 ls\xe2\x80\xa8 back\\slash", "nel\\u{85} ls\\u{2028} back\\\\slash"},
             Case{"ps\xe2\x80\xa9 end", "ps\\u{2029} end"},
             Case{"broken\xff", "broken\xef\xbf\xbd"},
             Case{std::string(300, 'x'), std::string(200, 'x') + "..."},
         }) {
        auto request = h.request(c.command);
        request.key = "wrong";
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(h.call(request, std::chrono::milliseconds(20)).has_value());
        auto err = ::testing::internal::GetCapturedStderr();
        // Compares everything written to stderr, so any further output during the call fails the
        // test as well.
        EXPECT_EQ(err,
                  "a call to `" + c.shown + "` was dropped: its call key did not match this launch's key\n");
    }
}

TEST(Dispatch, AnUnknownWebViewIsRejected) {
    BridgeHarness h;
    auto request = h.request("greet", json{{"name", "x"}});
    // The call key is still the right one, so the call is answered with a rejection instead of
    // being dropped.
    request.webview = "ghost";
    EXPECT_EQ(rejection(h.call(request)), "webview `ghost` not found");
}

// What waits for the page's next round trip runs once, after the reply went out, whether the call succeeded
// or was refused; a call that is dropped (a wrong key) is no answer.
TEST(Dispatch, AfterNextAnswerRunsOnceAfterAReply) {
    BridgeHarness h;
    std::atomic<int> runs{0};
    h.bridge.after_next_answer([&] { ++runs; });
    auto wrong = h.request("plugin:app|version");
    wrong.key = "wrong-key-0123456789";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(h.call(wrong, std::chrono::milliseconds(50)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs.load(), 0);
    // The refusal is a reply, so it uses up the waiting callback and `runs` goes from 0 to 1.
    EXPECT_EQ(rejection(h.call("hello")), "Command hello not found");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(h.call("plugin:app|version")->ok);
    // Still 1 after a second reply: the callback was taken by the first and has to be set again to
    // run again.
    EXPECT_EQ(runs.load(), 1);
    // Armed again, a successful call answers too.
    h.bridge.after_next_answer([&] { ++runs; });
    EXPECT_TRUE(h.call("plugin:app|version")->ok);
    EXPECT_EQ(runs.load(), 2);
}
