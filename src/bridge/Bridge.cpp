/*
 * Takes a page's call from the key check to its reply. receive answers channel fetches itself and
 * hands other calls to route, which finds the calling webview and then runs either the
 * application's handler or, once the grant allows it, a plugin. Channel bodies, listeners and the
 * after-answer callback each have their own mutex. The plugin, webview, window and origin
 * collections have none, so they must not change while another thread uses them.
 */
#include "bridge/Bridge.h"

#include "base/Json.h"
#include "base/Notice.h"
#include "base/StartMarks.h"
#include "base/Text.h"
#include "bridge/CallKey.h"
#include "bridge/WorkerPool.h"
#include "platform/Platform.h"

namespace quorbel {

using nlohmann::json;

namespace {

// "scheme://authority" of a URL, lower-cased scheme, user info dropped; empty when it has none.
std::string origin_key(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    std::string scheme = ascii_lowercase(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return scheme + ":";
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return scheme + "://" + ascii_lowercase(authority);
}

} // namespace

// Records the constructing thread as the main thread, so the bridge has to be built there.
Bridge::Bridge(Platform& platform, std::shared_ptr<const Grant> grant, Options options)
    : m_platform(platform), m_grant(std::move(grant)),
      m_call_key(options.call_key.empty() ? make_call_key() : options.call_key),
      m_main_thread(std::this_thread::get_id()), m_local_origins{std::string(wire::page_origin),
                                                                 std::string(wire::page_scheme) + ":",
                                                                 std::string(wire::call_scheme) + ":"},
      m_workers(std::make_unique<WorkerPool>(options.workers)) {}

Bridge::~Bridge() {
    // Workers go first: a running command may still reply through this bridge.
    m_workers.reset();
}

void Bridge::add_plugin(std::shared_ptr<Plugin> plugin) {
    // Read before the next statement moves from `plugin`. A plugin with the same name replaces the
    // earlier one.
    auto name = plugin->name();
    m_plugins.insert_or_assign(std::move(name), std::move(plugin));
}

Plugin* Bridge::plugin(std::string_view name) const {
    auto it = m_plugins.find(std::string(name));
    return it == m_plugins.end() ? nullptr : it->second.get();
}

Origin Bridge::origin_of(std::string_view url) const {
    auto key = origin_key(url);
    // For an empty key, npos + 1 wraps to 0 and the scheme is empty too.
    auto scheme = key.substr(0, key.find(':') + 1);
    for (const auto& local : m_local_origins) {
        // An entry ending in ":" admits its whole scheme; others must equal the key exactly. Added
        // origins therefore have to be in origin_key's form: lower case, without a path or
        // trailing slash.
        if (local == key || (local.ends_with(':') && local == scheme))
            return {};
    }
    return Origin::remote(std::string(url));
}

std::shared_ptr<WebviewContext> Bridge::add_webview(std::string label, std::string window_label) {
    // A reference to the map's slot, so filling it below also registers the window. Webviews with
    // the same window label share one context and its resources.
    auto& window = m_windows[window_label];
    // Set member by member: the resource tables cannot move, and not every compiler builds an aggregate
    // from parentheses.
    if (!window) {
        window = std::make_shared<WindowContext>();
        window->label = window_label;
    }
    auto webview = std::make_shared<WebviewContext>();
    webview->label = label;
    webview->window = window;
    m_webviews[label] = webview;
    return webview;
}

void Bridge::remove_webview(std::string_view label) {
    auto it = m_webviews.find(std::string(label));
    if (it == m_webviews.end())
        return;
    // Copied, because erasing the webview may free the window context that holds the label.
    auto window_label = it->second->window->label;
    m_webviews.erase(it);
    bool window_in_use = false;
    for (const auto& [_, webview] : m_webviews)
        window_in_use |= webview->window->label == window_label;
    // The window's entry goes with its last webview; a later webview with that label starts with a
    // fresh resource table.
    if (!window_in_use)
        m_windows.erase(window_label);
}

std::shared_ptr<WebviewContext> Bridge::webview(std::string_view label) const {
    auto it = m_webviews.find(std::string(label));
    return it == m_webviews.end() ? nullptr : it->second;
}

uint32_t Bridge::queue_channel_data(Reply body) {
    // The atomic counter lets threads draw different ids before taking the lock.
    auto id = m_next_data_id.fetch_add(1);
    std::lock_guard lock(m_channel_data_mutex);
    m_channel_data.insert_or_assign(id, std::move(body));
    return id;
}

void Bridge::clean_up() {
    m_app_resources.clear();
}

uint32_t Bridge::listen(std::string webview, std::string event, uint32_t handler) {
    std::lock_guard lock(m_listeners_mutex);
    auto id = m_next_listener_id++;
    m_listeners.push_back({id, std::move(webview), std::move(event), handler});
    return id;
}

void Bridge::unlisten(std::string_view event, uint32_t id) {
    std::lock_guard lock(m_listeners_mutex);
    // Both id and event must match; otherwise nothing is removed.
    std::erase_if(m_listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void Bridge::emit(std::string_view event, const json& payload) {
    // Held through every eval, so eval must not come back into listen, unlisten or emit on this
    // thread: the mutex is not recursive.
    std::lock_guard lock(m_listeners_mutex);
    for (const auto& l : m_listeners) {
        // For handler 7 the script starts with window["_7"]?.( and the optional call does nothing
        // when the page no longer has that callback.
        if (l.event == event)
            m_platform.eval(l.webview, "window[\"_" + std::to_string(l.handler) + "\"]?.({event: " +
                                           js_string_literal(event) + ", id: " + std::to_string(l.id) +
                                           ", payload: " + json_text(payload) + "})");
    }
}

void Bridge::receive(CallRequest request, ReplySink sink) {
    if (request.key != m_call_key) {
        // The key authenticates the page's calls: neither the expected nor the received one is printed. The
        // name comes from the page, so it is escaped to stay on this one line.
        write_error_line("a call to `" + printable_in_line(request.command) +
                         "` was dropped: its call key did not match this launch's key");
        return;
    }
    if (request.command == wire::channel_fetch_command) {
        // Never access-checked: only the delivery scripts call it, and it only hands back queued bodies.
        std::optional<uint32_t> id;
        for (const auto& [name, value] : request.headers) {
            // The last matching header wins, and a malformed value there leaves no id.
            if (equals_ignoring_ascii_case(name, wire::channel_id_header))
                id = parse_decimal<uint32_t>(value);
        }
        if (!id)
            return sink(Reply::error("missing channel id header"));
        std::unique_lock lock(m_channel_data_mutex);
        // Extracting removes the body, so each can be fetched once and a second fetch gets "data
        // not found". The lock is released before the sink runs.
        auto node = m_channel_data.extract(*id);
        lock.unlock();
        if (!node)
            return sink(Reply::error("data not found"));
        return sink(std::move(node.mapped()));
    }
    route(std::move(request), std::move(sink));
}

void Bridge::after_next_answer(std::function<void()> then) {
    std::lock_guard lock(m_answer_mutex);
    m_after_answer = std::move(then);
    // An empty `then` cancels a waiting callback and lowers the flag again.
    m_answer_awaited.store(static_cast<bool>(m_after_answer));
}

ReplySink Bridge::watched(ReplySink sink) {
    // Only calls routed while a callback waits are wrapped, so one already under way does not
    // trigger it. Channel fetches do not either, since they never reach route.
    if (!m_answer_awaited.load())
        return sink;
    return [this, sink = std::move(sink)](Reply reply) {
        sink(std::move(reply));
        std::unique_lock lock(m_answer_mutex);
        // Several wrapped sinks may answer; the first takes the callback and the rest find null,
        // so it runs once. It runs unlocked and may therefore call after_next_answer itself.
        auto then = std::exchange(m_after_answer, nullptr);
        m_answer_awaited.store(false);
        lock.unlock();
        if (then)
            then();
    };
}

void Bridge::route(CallRequest request, ReplySink original_sink) {
    start_marks::mark("first call");
    auto sink = watched(std::move(original_sink));
    auto webview = this->webview(request.webview);
    if (!webview)
        return sink(Reply::error("webview `" + request.webview + "` not found"));
    auto parsed = split_command_name(request.command);
    if (!parsed) {
        // Copied because the request is moved into the invocation, while the error below still
        // needs the name.
        std::string name = request.command;
        Invocation invocation(*this, std::move(request), std::move(webview), {}, sink, name);
        // The handler returns false for a command it does not know and must not have replied then,
        // or the call would be answered twice. The same holds for a plugin's handle below.
        if (!m_app_handler || !m_app_handler(invocation))
            sink(Reply::error("Command " + name + " not found"));
        return;
    }
    // Checked before the plugin is looked up, so a refused page gets the access error whether or
    // not the plugin exists.
    auto access =
        m_grant->check(request.command, webview->window->label, webview->label, origin_of(request.url));
    if (!access)
        return sink(Reply::error(access.error().text()));
    // Both parts are copied before the request they were split from is moved away.
    std::string plugin_name(parsed->plugin);
    std::string command(parsed->command);
    Plugin* target = plugin(plugin_name);
    if (!target)
        return sink(Reply::error("plugin " + plugin_name + " not found"));
    Invocation invocation(*this, std::move(request), std::move(webview), std::move(*access), sink, command);
    if (!target->handle(invocation))
        sink(Reply::error("Command " + command + " not found"));
}

} // namespace quorbel
