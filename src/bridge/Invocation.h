// What a command handler sees of one call: its arguments, its web view and its reply.
#pragma once

#include "app/Acl.h"
#include "base/Json.h"
#include "base/Result.h"
#include "bridge/Call.h"
#include "bridge/Channel.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorbel {

class Bridge;
struct WebviewContext;

// JSON text sent as it is, for results whose member order matters (the page sees members in this order).
struct JsonText {
    std::string text;
};

using Response = std::variant<nlohmann::json, Bytes, JsonText>;

// What a handler sees of one call.
class Invocation {
  public:
    Invocation(Bridge&, CallRequest, std::shared_ptr<WebviewContext>, std::vector<AccessEntry>, ReplySink,
               std::string bare_command);

    std::string_view command() const { return m_command; }
    const CallRequest& request() const { return m_request; }
    const Body& body() const { return m_request.body; }
    WebviewContext& webview() const { return *m_webview; }
    const std::vector<AccessEntry>& access() const { return m_access; }
    Bridge& bridge() const { return *m_bridge; }

    // Required argument under `key`; the error is the whole rejection text.
    template <typename T> Result<T> arg(std::string_view key) const {
        auto value = TRY(lookup(key, Required::Yes));
        auto decoded = ArgDecoder<T>::decode(*value);
        if (!decoded)
            return failure(args_error(key, decoded.error().text()));
        return std::move(decoded).value();
    }

    // Optional argument: absent and null give nullopt.
    template <typename T> Result<std::optional<T>> optional_arg(std::string_view key) const {
        auto value = TRY(lookup(key, Required::No));
        if (!value || value->is_null())
            return std::optional<T>();
        auto decoded = ArgDecoder<T>::decode(*value);
        if (!decoded)
            return failure(args_error(key, decoded.error().text()));
        return std::optional<T>(std::move(decoded).value());
    }

    Result<Channel> channel_arg(std::string_view key) const;

    std::string args_error(std::string_view key, std::string_view reason) const;

    // Takes the reply out of this call, for a handler on the main thread that answers later (from a dialog's
    // answer) instead of holding a worker while it waits. Answers after the first are dropped; what the
    // handler itself returns is dropped too.
    std::function<void(Result<Response>)> defer();

    void respond(Result<Response>);

  private:
    enum class Required { No, Yes };
    Result<const nlohmann::json*> lookup(std::string_view key, Required) const;

    Bridge* m_bridge;
    CallRequest m_request;
    std::shared_ptr<WebviewContext> m_webview;
    std::vector<AccessEntry> m_access;
    ReplySink m_sink;
    std::string m_command;
};

} // namespace quorbel
