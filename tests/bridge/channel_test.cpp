// Channels: numbering, the end marker, inline and queued bodies, and workers sending while the main thread
// runs.
#include "Closable.h"
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

namespace {

// A command that sends what the test asks for on its channel argument.
struct ChannelHarness : BridgeHarness {
    // Runs inside the `stream` handler while the handler's own channel handle is alive. When left
    // empty, the command sends nothing and its channel just ends.
    std::function<void(Channel&)> send;
    CommandTable table;

    ChannelHarness() {
        table.add("stream", Mode::Sync, [this](Invocation& call) -> Result<Response> {
            // A bad channel argument makes TRY return the failure from the handler, and that
            // becomes the call's rejection. On success the handle is a local, so it is released
            // when the handler returns; a copy made in `send` keeps the channel open beyond that.
            auto channel = TRY(call.channel_arg("onEvent"));
            if (send)
                send(channel);
            return json(nullptr);
        });
        // The lambda looks the command up in the live table, so commands a test adds after
        // construction are found as well.
        bridge.set_app_handler([this](Invocation& call) { return table.handle(call); });
    }

    std::vector<std::string> scripts() {
        std::vector<std::string> out;
        for (const auto& e : platform.evals_snapshot())
            out.push_back(e.script);
        return out;
    }
};

// Reads the queue id out of an evaluated script. The search moves past the marker and its opening
// quote and takes everything up to the next quote, so `"QuorBel-Channel-Id": "5"` gives `5`.
std::string fetch_data_id(const std::string& script) {
    auto at = script.find("\"QuorBel-Channel-Id\": \"");
    EXPECT_NE(at, std::string::npos) << script;
    at += std::string_view("\"QuorBel-Channel-Id\": \"").size();
    return script.substr(at, script.find('"', at) - at);
}

} // namespace

// The id is an unsigned 32-bit number with an optional plus sign; 4294967296 is one too large, and
// the prefix is case-sensitive. A string in the wrong format gets the channel's own error text,
// while a value that is not a string gets the general argument error.
TEST(Channel, AcceptsOnlyTheChannelFormat) {
    ChannelHarness h;
    EXPECT_TRUE(h.call("stream", json{{"onEvent", "__CHANNEL__:7"}})->ok);
    EXPECT_TRUE(h.call("stream", json{{"onEvent", "__CHANNEL__:+7"}})->ok);
    for (const char* text : {"__CHANNEL__:", "__CHANNEL__:x", "__CHANNEL__:4294967296", "__CHANNEL__:-1",
                             "__channel__:1", "7", "__CHANNEL__:1 "}) {
        EXPECT_EQ(rejection(h.call("stream", json{{"onEvent", text}})),
                  std::string("invalid channel value `") + text +
                      "`, expected a string in the `__CHANNEL__:ID` format");
    }
    EXPECT_EQ(rejection(h.call("stream", json{{"onEvent", 7}})),
              "invalid args `onEvent` for command `stream`: invalid type: integer `7`, expected a string");
}

// The end marker carries the next free index, which equals the number of messages sent, here 0.
// The `?.` in the script makes it do nothing when the page has no callback under that name.
TEST(Channel, ACommandThatSendsNothingEndsItsChannelWithIndexZero) {
    ChannelHarness h;
    ASSERT_TRUE(h.call("stream", json{{"onEvent", "__CHANNEL__:9"}})->ok);
    EXPECT_EQ(h.scripts(), (std::vector<std::string>{"window[\"_9\"]?.({end: true, index: 0})"}));
}

TEST(Channel, MessagesAreNumberedAndTheLastCopyOfTheHandleSendsTheEndMarker) {
    ChannelHarness h;
    // Lives outside the handler, so this copy still holds the channel after the handler's handle
    // and the local `copy` are gone.
    std::optional<Channel> kept;
    h.send = [&](Channel& channel) {
        channel.send(json{{"event", "Started"}});
        Channel copy = channel;
        copy.send(json{{"event", "Progress"}});
        kept = copy;
    };
    ASSERT_TRUE(h.call("stream", json{{"onEvent", "__CHANNEL__:3"}})->ok);
    EXPECT_EQ(h.scripts().size(), 2u) << "a copy still lives, so no end marker yet";
    // Sending still works after the command has replied. All copies share one counter, so this
    // message gets index 2, and releasing the last copy sends the end marker with index 3.
    kept->send(json{{"event", "Finished"}});
    kept.reset();
    EXPECT_EQ(h.scripts(), (std::vector<std::string>{
                               R"(window["_3"]?.({message: {"event":"Started"}, index: 0}))",
                               R"(window["_3"]?.({message: {"event":"Progress"}, index: 1}))",
                               R"(window["_3"]?.({message: {"event":"Finished"}, index: 2}))",
                               "window[\"_3\"]?.({end: true, index: 3})",
                           }));
}

TEST(Channel, BodiesAtTheThresholdsGoThroughTheDataQueueAndAreFetchedOnce) {
    ChannelHarness h;
    // The quotes count towards the size, hence the `- 2`: the texts are 8191 and 8192 bytes long.
    // The first stays inline and the second is queued. For raw bytes the same step lies between
    // 1023 and 1024.
    const std::string small_json = "\"" + std::string(8191 - 2, 'a') + "\"";
    const std::string large_json = "\"" + std::string(8192 - 2, 'b') + "\"";
    const Bytes small_bytes(1023, 1), large_bytes(1024, 2);
    h.send = [&](Channel& channel) {
        channel.send_json_text(small_json);
        channel.send_json_text(large_json);
        channel.send_bytes(small_bytes);
        channel.send_bytes(large_bytes);
    };
    ASSERT_TRUE(h.call("stream", json{{"onEvent", "__CHANNEL__:1"}})->ok);
    auto scripts = h.scripts();
    // Four messages and the end marker. The marker is sent even though two bodies still wait in
    // the queue.
    ASSERT_EQ(scripts.size(), 5u);
    EXPECT_EQ(scripts[0], "window[\"_1\"]?.({message: " + small_json + ", index: 0})");
    // A queued message's script holds a fetch command in place of the body but keeps its index, so
    // inline and queued messages share one numbering.
    EXPECT_NE(scripts[1].find("plugin:__quorbel-channel__|fetch"), std::string::npos);
    EXPECT_NE(scripts[1].find("index: 1"), std::string::npos);
    EXPECT_TRUE(scripts[2].starts_with("window[\"_1\"]?.({message: new Uint8Array([1,1,"));
    EXPECT_NE(scripts[3].find("plugin:__quorbel-channel__|fetch"), std::string::npos);

    // An empty id leaves the header out altogether, which is how the missing header case is made.
    // The URL is a parameter so that a fetch can also come from a page outside the application.
    auto fetch = [&](std::string id, std::string url = "quorbel://localhost/") {
        auto request = h.request("plugin:__quorbel-channel__|fetch", json(nullptr));
        request.url = std::move(url);
        if (!id.empty())
            request.headers.emplace_back("QuorBel-Channel-Id", id);
        return h.call(request);
    };
    // A fetch with another key gets no reply, and takes nothing out of the queue.
    for (std::string key : {"", "wrong"}) {
        auto request = h.request("plugin:__quorbel-channel__|fetch", json(nullptr));
        request.key = key;
        request.headers.emplace_back("QuorBel-Channel-Id", fetch_data_id(scripts[1]));
        ::testing::internal::CaptureStderr();
        // A dropped call never runs its callback, so the wait has to time out; it is short because
        // the loop goes through it twice.
        EXPECT_FALSE(h.call(request, std::chrono::milliseconds(20)).has_value()) << "key '" << key << "'";
        ::testing::internal::GetCapturedStderr();
    }
    // The body's kind is kept with it in the queue: JSON text comes back as a JSON reply, and the
    // raw bytes further down as a bytes reply.
    auto json_body = fetch(fetch_data_id(scripts[1]));
    ASSERT_TRUE(json_body && json_body->ok);
    EXPECT_EQ(json_body->kind, Reply::Kind::Json);
    EXPECT_EQ(json_body->body, large_json);
    // Never checked against the grant: the queued body is all it can reach.
    auto byte_body = fetch(fetch_data_id(scripts[3]), "https://remote.example/");
    ASSERT_TRUE(byte_body && byte_body->ok);
    EXPECT_EQ(byte_body->kind, Reply::Kind::Bytes);
    EXPECT_EQ(byte_body->body, std::string(1024, '\2'));

    // The first successful fetch removed this body, so the same id now finds nothing. An id that
    // is not a number gets the same answer as no id at all.
    EXPECT_EQ(rejection(fetch(fetch_data_id(scripts[1]))), "data not found");
    EXPECT_EQ(rejection(fetch("")), "missing channel id header");
    EXPECT_EQ(rejection(fetch("nope")), "missing channel id header");
}

TEST(Concurrency, WorkersSendOnChannelsAndUseResourcesWhileTheMainThreadEvaluates) {
    // Run under ThreadSanitizer (scripts/tsan.sh) this is the check of the shared tables and the eval queue.
    ChannelHarness h;
    constexpr int calls = 8, messages = 50;
    h.table.add("work", Mode::Async, [](Invocation& call) -> Result<Response> {
        auto channel = TRY(call.channel_arg("onEvent"));
        // The resources hold a pointer to this local vector, so each must be closed before the
        // handler returns. It also belongs to one call only, so the workers do not share it.
        std::vector<std::string> closed;
        for (int i = 0; i < messages; ++i) {
            // Every tenth body is large enough to wait in the data queue for the page.
            channel.send(json{{"i", i}, {"pad", std::string(i % 10 == 0 ? 9000 : 8, 'x')}});
            // Odd rounds use the webview's table and even rounds the window's, so every call adds
            // to and closes in both while the others do the same.
            auto& table = i % 2 ? call.webview().resources : call.webview().window->resources;
            auto rid = table.add(std::make_shared<Closable>(&closed, "r"));
            if (!table.close(rid))
                return failure("resource " + std::to_string(rid) + " vanished");
        }
        return json(closed.size());
    });
    // Each callback holds a share of the list, so it still exists if an assertion leaves the test
    // while workers are running. Replies are delivered on the main thread, so the list needs no
    // lock.
    auto replies = std::make_shared<std::vector<Reply>>();
    for (int c = 0; c < calls; ++c)
        h.bridge.receive(h.request("work", json{{"onEvent", "__CHANNEL__:" + std::to_string(100 + c)}}),
                         [replies](Reply r) { replies->push_back(std::move(r)); });
    // `receive` does not wait for an async command; the main thread's work has to be run here for
    // scripts and replies to get through.
    ASSERT_TRUE(h.platform.run_until([&] { return replies->size() == calls; }));
    for (const auto& reply : *replies)
        EXPECT_EQ(reply.body, std::to_string(messages)) << reply.body;
    auto scripts = h.scripts();
    for (int c = 0; c < calls; ++c) {
        // The ids run from 100 to 107. With three digits each, none is the start of another, so a
        // plain substring search cannot count one channel's scripts for another.
        auto callback = "_" + std::to_string(100 + c);
        auto count =
            std::ranges::count_if(scripts, [&](const std::string& s) { return s.find(callback) != s.npos; });
        // Every message plus the end marker.
        EXPECT_EQ(count, messages + 1) << callback;
    }
}
