// The command bridge, native half: receives calls, checks and routes them, and sends replies and channel
// messages.
#pragma once

#include "app/Acl.h"
#include "bridge/Call.h"
#include "bridge/Plugin.h"
#include "bridge/Resources.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorbel {

class Platform;
class WorkerPool;

struct WindowContext {
    std::string label;
    ResourceTable resources;
};

struct WebviewContext {
    std::string label;
    std::shared_ptr<WindowContext> window;
    ResourceTable resources;
};

class Bridge {
  public:
    struct Options {
        std::string call_key; // empty: draw a fresh one
        std::size_t workers = 4;
    };
    Bridge(Platform&, std::shared_ptr<const Grant>, Options);
    Bridge(Platform& platform, std::shared_ptr<const Grant> grant)
        : Bridge(platform, std::move(grant), Options{}) {}
    ~Bridge();

    const std::string& call_key() const { return m_call_key; }
    Platform& platform() { return m_platform; }
    const Grant& grant() const { return *m_grant; }
    ResourceTable& app_resources() { return m_app_resources; }
    WorkerPool& workers() { return *m_workers; }

    void set_app_handler(AppCommandHandler handler) { m_app_handler = std::move(handler); }
    void add_plugin(std::shared_ptr<Plugin>);
    Plugin* plugin(std::string_view name) const;

    // Adds an address that counts as one of the application's own pages; the page origin and the page and
    // call schemes always do.
    void add_local_origin(std::string origin) { m_local_origins.push_back(std::move(origin)); }
    Origin origin_of(std::string_view url) const;

    std::shared_ptr<WebviewContext> add_webview(std::string label, std::string window_label);
    void remove_webview(std::string_view label);
    std::shared_ptr<WebviewContext> webview(std::string_view label) const;

    // Receives one call on the main thread; `sink` gets the reply (never, for a wrong call key).
    void receive(CallRequest, ReplySink);

    // Any thread: `then` runs once, on the thread that answers, right after the bridge next answers a page's
    // call (with a result or an error): the page's round trip works. A later call replaces one not run yet.
    void after_next_answer(std::function<void()> then);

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
    // The sink that also runs what after_next_answer left, while something is left.
    ReplySink watched(ReplySink);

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

    std::mutex m_answer_mutex;
    std::function<void()> m_after_answer;
    std::atomic<bool> m_answer_awaited{false}; // read on every call: most never lock

    std::unique_ptr<WorkerPool> m_workers;
};

} // namespace quorbel
