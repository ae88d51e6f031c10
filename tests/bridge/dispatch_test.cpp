/*
 * Sends whole calls through a bridge and checks the reply, or that none comes. A request carries a
 * command, a call key, a page URL and a webview name, and the tests vary these to see which check
 * refuses the call. A wrong key ends in silence and one line on stderr, while the other refusals
 * come back as rejection texts. Tests with commands of their own fill a CommandTable and install
 * it with `set_app_handler` before calling; the handler only refers to the table, so it must
 * outlive the calls. Async commands run on a worker, and their replies come back through the
 * platform's main loop.
 */
#include "bridge/CallKey.h"
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

// The texts show how far each call gets. Names without the plugin prefix go to the application's
// commands. Plugin names meet the permission check first, so `plugin:opener|open_path` is refused
// there, while `plugin:tray|new` passes it and fails at the plugin lookup. The last row reaches
// its command and fails only on the missing argument.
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

// The same command succeeds at the end of this test from a local page, so the two refusals are due
// to the URL and the webview alone.
TEST(Dispatch, PluginCommandsFromARemotePageOrAnotherWindowAreRefused) {
    BridgeHarness h;
    auto remote = h.request("plugin:app|version");
    remote.url = "https://example.com/index.html";
    EXPECT_EQ(rejection(h.call(remote)), "Command plugin:app|version not allowed by ACL");

    // The webview must be registered first; an unknown name is rejected with a different text
    // before permissions matter.
    h.bridge.add_webview("other", "other");
    auto other = h.request("plugin:app|version");
    other.webview = "other";
    EXPECT_EQ(rejection(h.call(other)), "Command plugin:app|version not allowed by ACL");

    // The application's own pages, under the page scheme, are local whatever their path.
    auto local = h.request("plugin:app|version");
    local.url = "quorbel://localhost/some/page?q=1";
    EXPECT_TRUE(h.call(local)->ok);
}

TEST(Dispatch, AWrongCallKeyIsDroppedWithoutEchoingEitherKey) {
    BridgeHarness h;
    auto request = h.request("greet", json{{"name", "Ada"}});
    request.key = "wrong-key-0123456789";
    ::testing::internal::CaptureStderr();
    // The callback is never run for a dropped call, so an empty result after the wait is the
    // expected outcome. The page is not told why.
    auto reply = h.call(request, std::chrono::milliseconds(50));
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(reply.has_value());
    EXPECT_NE(err.find("did not match"), std::string::npos) << err;
    // The call key is what lets a page's calls through, so neither the real key nor the one that
    // was tried may end up in the log.
    EXPECT_EQ(err.find(h.bridge.call_key()), std::string::npos) << err;
    EXPECT_EQ(err.find("wrong-key-0123456789"), std::string::npos) << err;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1);
}

TEST(Dispatch, TheWrongKeyLineStaysOneLineWhateverTheCommandName) {
    BridgeHarness h;
    struct Case {
        std::string command;
        std::string shown;
    };
    // The first name is built with an explicit length of 8 because it contains NUL bytes, one of
    // them at the end; as a C string it would stop after `a`.
    for (const auto& c : {
             Case{std::string("a\0b\nc\rd\0", 8), "a\\x00b\\x0ac\\x0dd\\x00"},
             Case{"tab\there\x1b[2J\x7f", "tab\\x09here\\x1b[2J\\x7f"},
             Case{"nel\xc2\x85 ls\xe2\x80\xa8 back\\slash", "nel\\u{85} ls\\u{2028} back\\\\slash"},
             Case{"broken\xff", "broken\xef\xbf\xbd"},
             Case{std::string(300, 'x'), std::string(200, 'x') + "..."},
         }) {
        auto request = h.request(c.command);
        request.key = "wrong";
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(h.call(request, std::chrono::milliseconds(20)).has_value());
        auto err = ::testing::internal::GetCapturedStderr();
        // The whole of stderr is compared, so any further output would fail the test too.
        EXPECT_EQ(err,
                  "a call to `" + c.shown + "` was dropped: its call key did not match this launch's key\n");
    }
}

TEST(Dispatch, TheCallKeyIsTwentyZ85CharactersAndDiffersPerLaunch) {
    BridgeHarness a, b;
    // Z85 turns 4 bytes into 5 characters, so 20 characters stand for 16 bytes.
    EXPECT_EQ(a.bridge.call_key().size(), 20u);
    EXPECT_NE(a.bridge.call_key(), b.bridge.call_key());
    // The reference vector of the Z85 definition.
    const uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // The input length must be a multiple of four for Z85; these 8 bytes give 10 characters.
    EXPECT_EQ(z85_encode(hello, sizeof hello), "HelloWorld");
}

TEST(Dispatch, AsyncCommandsRunOnAWorkerAndReplyOnTheMainThread) {
    BridgeHarness h;
    // Written by the handler on its worker and read below only once the reply has arrived, when
    // the handler has finished.
    std::thread::id worker;
    CommandTable table;
    table.add("slow", Mode::Async, [&](Invocation&) -> Result<Response> {
        worker = std::this_thread::get_id();
        return json{{"done", true}};
    });
    table.add("bytes", Mode::Sync, [](Invocation&) -> Result<Response> { return Bytes{0, 255, 7}; });
    table.add("nothing", Mode::Sync, [](Invocation&) -> Result<Response> { return json(nullptr); });
    // An exception thrown by a handler does not escape from the bridge: its message becomes the
    // rejection text, just like a returned failure.
    table.add("throws", Mode::Sync,
              [](Invocation&) -> Result<Response> { throw std::runtime_error("kaput"); });
    h.bridge.set_app_handler([&](Invocation& call) { return table.handle(call); });

    std::optional<std::thread::id> replied_on;
    std::optional<Reply> reply;
    // The call goes to `receive` directly, not through the harness helper, so that the callback
    // can record the thread it runs on.
    h.bridge.receive(h.request("slow"), [&](Reply r) {
        replied_on = std::this_thread::get_id();
        reply = std::move(r);
    });
    // The reply is handed to the main thread, so it arrives only while this loop runs that
    // thread's work. Leaving the test on failure also keeps the empty `reply` from being
    // dereferenced below.
    ASSERT_TRUE(h.platform.run_until([&] { return reply.has_value(); }));
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(replied_on, std::this_thread::get_id());
    EXPECT_EQ(reply->body, R"({"done":true})");

    auto bytes = h.call("bytes");
    EXPECT_EQ(bytes->kind, Reply::Kind::Bytes);
    // The length of 3 is given because the body starts with a NUL byte.
    EXPECT_EQ(bytes->body, std::string("\0\xff\x07", 3));
    EXPECT_EQ(h.call("nothing")->body, "null");
    EXPECT_EQ(rejection(h.call("throws")), "kaput");
}

TEST(Dispatch, ErrorsAreJsonStringsAndOptionalNullIsAbsent) {
    BridgeHarness h;
    CommandTable table;
    table.add("opt", Mode::Sync, [](Invocation& call) -> Result<Response> {
        // TRY leaves the handler at the first argument that fails, so `label` is reported before
        // `count` is looked at.
        auto label = TRY(call.optional_arg<std::string>("label"));
        auto count = TRY(call.optional_arg<uint32_t>("count"));
        return json{{"label", label ? json(*label) : json()}, {"count", count ? json(*count) : json()}};
    });
    table.add("unnamed", Mode::Sync, [](Invocation& call) -> Result<Response> {
        TRY(call.arg<std::string>(""));
        return json();
    });
    h.bridge.set_app_handler([&](Invocation& call) { return table.handle(call); });

    // JSON null and a missing key both read as an absent optional. The objects keep their keys
    // sorted, so `count` comes before `label` in the text whatever the order in the handler.
    EXPECT_EQ(h.call("opt", json{{"label", nullptr}})->body, R"({"count":null,"label":null})");
    EXPECT_EQ(h.call("opt", json{{"label", "x"}, {"count", 3}})->body, R"({"count":3,"label":"x"})");
    struct Case {
        json body;
        std::string rejection;
    };
    // A number outside 0 to 4294967295 is an invalid value, while another JSON type is an invalid
    // type. The string "3" is not converted to a number.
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
    // A bytes payload has no keys to look in, so even an optional argument is an error here and
    // not simply absent.
    EXPECT_EQ(
        rejection(h.call("opt", Bytes{1})),
        "invalid args `label` for command `opt`: command opt expected a value for key label but the IPC call "
        "used a bytes payload");
    EXPECT_EQ(rejection(h.call("unnamed")),
              "invalid args `` for command `unnamed`: command unnamed has an argument with no name with a "
              "non-optional value");
}

TEST(Dispatch, AnUnknownWebViewIsRejected) {
    BridgeHarness h;
    // The key and the command are left as they should be, so the unknown webview is the only
    // reason to refuse. Unlike a wrong key, it gets an answer.
    auto request = h.request("greet", json{{"name", "x"}});
    request.webview = "ghost";
    EXPECT_EQ(rejection(h.call(request)), "webview `ghost` not found");
}
