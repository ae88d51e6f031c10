// The command table: sync and async commands, reply kinds and handlers that throw.
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

TEST(Dispatch, AsyncCommandsRunOnAWorkerAndReplyOnTheMainThread) {
    BridgeHarness h;
    // Written on the worker and read by the test only after run_until has seen the reply.
    std::thread::id worker;
    CommandTable table;
    table.add("slow", Mode::Async, [&](Invocation&) -> Result<Response> {
        worker = std::this_thread::get_id();
        return json{{"done", true}};
    });
    table.add("bytes", Mode::Sync, [](Invocation&) -> Result<Response> { return Bytes{0, 255, 7}; });
    table.add("nothing", Mode::Sync, [](Invocation&) -> Result<Response> { return json(nullptr); });
    table.add("throws", Mode::Sync,
              [](Invocation&) -> Result<Response> { throw std::runtime_error("kaput"); });
    h.bridge.set_app_handler([&](Invocation& call) { return table.handle(call); });

    std::optional<std::thread::id> replied_on;
    std::optional<Reply> reply;
    h.bridge.receive(h.request("slow"), [&](Reply r) {
        replied_on = std::this_thread::get_id();
        reply = std::move(r);
    });
    // The reply to an async command is delivered while the platform's queue is being run, so the
    // test has to run it until the callback has stored one. The assert also guards the
    // dereferences of `reply` below.
    ASSERT_TRUE(h.platform.run_until([&] { return reply.has_value(); }));
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(replied_on, std::this_thread::get_id());
    EXPECT_EQ(reply->body, R"({"done":true})");

    auto bytes = h.call("bytes");
    EXPECT_EQ(bytes->kind, Reply::Kind::Bytes);
    // The length 3 is needed because the body starts with a zero byte: built from the bare
    // literal, the string would be empty. 255 arrives as \xff and 7 as \x07.
    EXPECT_EQ(bytes->body, std::string("\0\xff\x07", 3));
    // A JSON null is a real body of four letters, not an empty one.
    EXPECT_EQ(h.call("nothing")->body, "null");
    // The exception does not leave the call: its what() text becomes the rejection.
    EXPECT_EQ(rejection(h.call("throws")), "kaput");
}
