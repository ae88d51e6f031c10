// A call made the way the page makes it, and its reply waited for on the recording platform's main thread.
#pragma once

#include "bridge/Bridge.h"
#include "support/RecordingPlatform.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::testing {

// A call of `command` from the application's own page in the web view "main", with this launch's key.
inline CallRequest page_request(const Bridge& bridge, std::string command,
                                Body body = nlohmann::json::object()) {
    CallRequest request;
    request.command = std::move(command);
    request.body = std::move(body);
    request.key = bridge.call_key();
    request.url = "quorbel://localhost/";
    request.webview = "main";
    return request;
}

// Sends the call and runs the platform's jobs until its reply came (nullopt when none came, e.g. a dropped
// call).
inline std::optional<Reply> call_and_wait(RecordingPlatform& platform, Bridge& bridge, CallRequest request,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto reply = std::make_shared<std::optional<Reply>>();
    bridge.receive(std::move(request), [reply](Reply got) { *reply = std::move(got); });
    platform.run_until([&] { return reply->has_value(); }, limit);
    return *reply;
}

} // namespace quorbel::testing
