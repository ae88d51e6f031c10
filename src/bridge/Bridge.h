// The command bridge, native half: receives calls, checks and routes them, and sends replies and channel messages.
#pragma once

#include "app/Acl.h"
#include "app/Result.h"
#include "bridge/Json.h"
#include "bridge/Resources.h"
#include "shell/Platform.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorbel {

using Bytes = std::vector<uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Names that the page-side script and the native side agree on.
namespace wire {
inline constexpr std::string_view page_scheme = "quorbel";
inline constexpr std::string_view page_origin = "quorbel://localhost";
inline constexpr std::string_view call_scheme = "quorbel-ipc";
inline constexpr std::string_view callback_header = "QuorBel-Callback";
inline constexpr std::string_view error_header = "QuorBel-Error";
inline constexpr std::string_view key_header = "QuorBel-Invoke-Key";
inline constexpr std::string_view outcome_header = "QuorBel-Outcome";
inline constexpr std::string_view channel_id_header = "QuorBel-Channel-Id";
inline constexpr std::string_view channel_fetch_command = "plugin:__quorbel-channel__|fetch";
inline constexpr std::string_view message_handler = "quorbelIpc";
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";
} // namespace wire

// A call's argument: JSON text parsed, or raw bytes when the page passed a byte buffer.
using Body = std::variant<nlohmann::json, Bytes>;

// A call as the transport hands it over.
struct CallRequest {
    std::string command;
    Body body = nlohmann::json::object();
    uint32_t callback = 0;
    uint32_t error = 0;
    std::string key;
    std::string url; // the calling page's URL
    std::string webview = "main";
    Headers headers;  // extra request headers
};

struct Reply {
    enum class Kind { Json, Text, Bytes };
    bool ok = true;
    Kind kind = Kind::Json;
    std::string body;

    static Reply json_ok(std::string text) { return {true, Kind::Json, std::move(text)}; }
    static Reply error(std::string_view message); // a JSON string
    static Reply malformed(std::string text) { return {false, Kind::Text, std::move(text)}; }
};

// Called once with the reply, on the main thread.
using ReplySink = std::function<void(Reply)>;

// Parses the pieces of a call request from the primary transport; the error is the plain-text reply.
// Pure and total: safe to call with any bytes.
Result<CallRequest> parse_call_request(std::string_view path, std::string_view content_type, std::string_view body,
                                       std::string_view callback, std::string_view error, std::string_view key);

// Parses a call posted by the fallback path (a JSON document); same contract as above.
Result<CallRequest> parse_posted_call(std::string_view json_text);

// Decodes %XX escapes; malformed escapes stay as they are. The result may hold any bytes.
std::string percent_decode(std::string_view);

// Splits "plugin:NAME|CMD" (anything after a second "|" is ignored); nullopt for application commands.
struct PluginCommand {
    std::string_view plugin;
    std::string_view command;
};
std::optional<PluginCommand> split_command_name(std::string_view name);

class Bridge;

struct WindowContext {
    std::string label;
    ResourceTable resources;
};

struct WebviewContext {
    std::string label;
    std::shared_ptr<WindowContext> window;
    ResourceTable resources;
};

// A stream of messages to a page callback; copies share one counter, and the last copy sends the end marker.
class Channel {
public:
    Channel(Bridge&, std::string webview, uint32_t id);
    uint32_t id() const;
    // Sends a JSON value (delivered inline under 8192 bytes of text, else fetched by the page).
    void send(const nlohmann::json&);
    void send_json_text(std::string text);
    // Sends raw bytes (inline under 1024 bytes); the page receives an ArrayBuffer.
    void send_bytes(Bytes);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Parses "__CHANNEL__:" + decimal u32 (a leading "+" is accepted).
std::optional<uint32_t> parse_channel_text(std::string_view);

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
    const std::shared_ptr<WebviewContext>& webview_ptr() const { return m_webview; }
    const std::vector<AccessEntry>& access() const { return m_access; }
    Bridge& bridge() const { return *m_bridge; }
    std::optional<std::string_view> header(std::string_view name) const;

    // Required argument under `key`; the error is the whole rejection text.
    template<typename T>
    Result<T> arg(std::string_view key) const
    {
        auto value = TRY(lookup(key, Required::Yes));
        auto decoded = ArgDecoder<T>::decode(*value);
        if (!decoded)
            return failure(args_error(key, decoded.error()));
        return std::move(decoded).value();
    }

    // Optional argument: absent and null give nullopt.
    template<typename T>
    Result<std::optional<T>> optional_arg(std::string_view key) const
    {
        auto value = TRY(lookup(key, Required::No));
        if (!value || value->is_null())
            return std::optional<T>();
        auto decoded = ArgDecoder<T>::decode(*value);
        if (!decoded)
            return failure(args_error(key, decoded.error()));
        return std::optional<T>(std::move(decoded).value());
    }

    Result<Channel> channel_arg(std::string_view key) const;

    std::string args_error(std::string_view key, std::string_view reason) const;

    void respond(Result<Response>);
    void resolve(Response r) { respond(std::move(r)); }
    void reject(std::string message) { respond(failure(std::move(message))); }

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

enum class Mode { Sync, Async };
using CommandFn = std::function<Result<Response>(Invocation&)>;

// A name -> handler table; sync commands run on the receiving thread, async ones on the worker pool.
class CommandTable {
public:
    CommandTable& add(std::string name, Mode, CommandFn);
    // False when the name is unknown; the invocation is then untouched.
    bool handle(Invocation&) const;

private:
    struct Entry {
        Mode mode;
        CommandFn fn;
    };
    std::unordered_map<std::string, Entry> m_commands;
};

struct Config;

// What a service receives when the shell initialises it.
struct PluginInit {
    const nlohmann::json& settings; // its entry under `plugins`, null when absent
    const Config& config;
    Platform& platform;
    Bridge& bridge;
    const std::vector<std::string>& args; // the arguments of the launch, program path first
};

// A native service: its commands, its catalogue entry and its start scripts.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Absent for the shell's built-in services, whose entries are part of the built-in catalogue.
    virtual std::optional<CatalogueEntry> catalogue_entry() const { return std::nullopt; }
    virtual std::vector<std::string> start_scripts() const { return {}; }
    // Reads the service's settings; an error stops start-up.
    virtual Result<> initialize(const PluginInit&) { return {}; }
    // The event loop has ended and the application has cleaned up; the process is about to exit.
    virtual void on_exit() {}
    // False when the command is unknown.
    virtual bool handle(Invocation& invocation) { return commands().handle(invocation); }
    virtual const CommandTable& commands() const { static const CommandTable none; return none; }
};

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    void spawn(std::function<void()>);

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

using AppCommandHandler = std::function<bool(Invocation&)>;

class Bridge {
public:
    struct Options {
        std::string call_key; // empty: draw a fresh one
        std::size_t workers = 4;
    };
    Bridge(Platform&, std::shared_ptr<const Grant>, Options);
    Bridge(Platform& platform, std::shared_ptr<const Grant> grant) : Bridge(platform, std::move(grant), Options{}) {}
    ~Bridge();

    const std::string& call_key() const { return m_call_key; }
    Platform& platform() { return m_platform; }
    const Grant& grant() const { return *m_grant; }
    ResourceTable& app_resources() { return m_app_resources; }
    WorkerPool& workers() { return *m_workers; }

    void set_app_handler(AppCommandHandler handler) { m_app_handler = std::move(handler); }
    void add_plugin(std::shared_ptr<Plugin>);
    Plugin* plugin(std::string_view name) const;

    // Addresses that count as the application's own pages.
    void set_local_origins(std::vector<std::string> origins) { m_local_origins = std::move(origins); }
    Origin origin_of(std::string_view url) const;

    std::shared_ptr<WebviewContext> add_webview(std::string label, std::string window_label);
    void remove_webview(std::string_view label);
    std::shared_ptr<WebviewContext> webview(std::string_view label) const;

    // Receives one call on the main thread; `sink` gets the reply (never, for a wrong call key).
    void receive(CallRequest, ReplySink);

    // Channel bodies too large to inline wait here until the page fetches them.
    uint32_t queue_channel_data(Reply body);

    // Page listeners of named events: each delivery calls the listener's callback with name, id and payload.
    uint32_t listen(std::string webview, std::string event, uint32_t handler);
    void unlisten(std::string_view event, uint32_t id);
    void emit(std::string_view event, const nlohmann::json& payload);

    // Drops the application's resources (without closing them) as the process ends.
    void clean_up();

private:
    friend class Invocation;
    void route(CallRequest, ReplySink);
    bool handle_builtin(CallRequest&, ReplySink&);

    Platform& m_platform;
    std::shared_ptr<const Grant> m_grant;
    std::string m_call_key;
    std::thread::id m_main_thread;
    AppCommandHandler m_app_handler;
    std::unordered_map<std::string, std::shared_ptr<Plugin>> m_plugins;
    std::vector<std::string> m_local_origins;
    std::unordered_map<std::string, std::shared_ptr<WebviewContext>> m_webviews;
    std::unordered_map<std::string, std::shared_ptr<WindowContext>> m_windows;
    ResourceTable m_app_resources;

    std::mutex m_channel_data_mutex;
    std::unordered_map<uint32_t, Reply> m_channel_data;
    std::atomic<uint32_t> m_next_data_id{0};

    struct Listener {
        uint32_t id;
        std::string webview;
        std::string event;
        uint32_t handler;
    };
    std::mutex m_listeners_mutex;
    std::vector<Listener> m_listeners;
    uint32_t m_next_listener_id = 0;

    std::unique_ptr<WorkerPool> m_workers;
};

// 16 random bytes in Z85.
std::string make_call_key();
std::string z85_encode(const uint8_t* data, std::size_t size);

} // namespace quorbel
