#include "bridge/Bridge.h"

#include <charconv>
#include <cstdio>
#include <sodium.h>

namespace quorbel {

using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<uint32_t> parse_u32(std::string_view text, bool allow_plus)
{
    if (allow_plus && text.starts_with('+'))
        text.remove_prefix(1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

namespace {

// "scheme://authority" of a URL, lower-cased scheme, user info dropped; empty when it has none.
std::string origin_key(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return scheme + ":";
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string host(authority);
    for (auto& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme + "://" + host;
}

std::string js_string(std::string_view text) { return dump(json(std::string(text))); }

} // namespace

Reply Reply::error(std::string_view message) { return {false, Kind::Json, dump(json(std::string(message)))}; }

std::optional<PluginCommand> split_command_name(std::string_view name)
{
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos)
        return PluginCommand{name, {}};
    auto command = name.substr(bar + 1);
    return PluginCommand{name.substr(0, bar), command.substr(0, command.find('|'))};
}

std::optional<uint32_t> parse_channel_text(std::string_view text)
{
    if (!text.starts_with(wire::channel_prefix))
        return std::nullopt;
    return parse_u32(text.substr(wire::channel_prefix.size()), true);
}

Result<CallRequest> parse_call_request(std::string_view path, std::string_view content_type, std::string_view body,
                                       std::string_view callback, std::string_view error, std::string_view key)
{
    CallRequest request;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    request.command = percent_decode(path);
    auto callback_id = parse_u32(callback, false);
    if (!callback_id)
        return failure(callback.empty() ? "missing " + std::string(wire::callback_header) + " header"
                                        : std::string(wire::callback_header) + " header value must be a number");
    auto error_id = parse_u32(error, false);
    if (!error_id)
        return failure(error.empty() ? "missing " + std::string(wire::error_header) + " header"
                                     : std::string(wire::error_header) + " header value must be a number");
    request.callback = *callback_id;
    request.error = *error_id;
    request.key = std::string(key);
    auto mime = content_type.substr(0, content_type.find(';'));
    while (mime.ends_with(' '))
        mime.remove_suffix(1);
    if (mime == "application/json") {
        json parsed = json::parse(body, nullptr, false);
        if (parsed.is_discarded())
            return failure("the call's body is not valid JSON");
        request.body = std::move(parsed);
    } else if (mime == "application/octet-stream") {
        request.body = Bytes(body.begin(), body.end());
    } else {
        return failure("content type `" + std::string(mime) + "` is not implemented");
    }
    return request;
}

Result<CallRequest> parse_posted_call(std::string_view text)
{
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return failure("the posted call is not a JSON object");
    CallRequest request;
    auto cmd = message.find("cmd");
    auto callback = message.find("callback");
    auto error = message.find("error");
    auto key = message.find("invokeKey");
    if (cmd == message.end() || !cmd->is_string())
        return failure("the posted call has no command name");
    if (callback == message.end() || !callback->is_number_unsigned() || *callback > UINT32_MAX ||
        error == message.end() || !error->is_number_unsigned() || *error > UINT32_MAX)
        return failure("the posted call has no valid callback ids");
    request.command = cmd->get<std::string>();
    request.callback = callback->get<uint32_t>();
    request.error = error->get<uint32_t>();
    if (key != message.end() && key->is_string())
        request.key = key->get<std::string>();
    json payload = message.value("payload", json::object());
    json options = message.value("options", json::object());
    if (!options.is_object())
        options = json::object();
    if (options.value("bytes", false)) {
        if (!payload.is_array())
            return failure("a bytes payload must be a sequence of bytes");
        Bytes bytes;
        bytes.reserve(payload.size());
        for (const auto& b : payload) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
                return failure("a bytes payload must be a sequence of bytes");
            bytes.push_back(b.get<uint8_t>());
        }
        request.body = std::move(bytes);
    } else {
        request.body = std::move(payload);
    }
    if (auto headers = options.find("headers"); headers != options.end() && headers->is_object()) {
        for (const auto& [name, value] : headers->items()) {
            if (value.is_string())
                request.headers.emplace_back(name, value.get<std::string>());
        }
    }
    return request;
}

// ---- Channel

struct Channel::State {
    Bridge* bridge;
    std::string webview;
    uint32_t id;
    std::atomic<uint32_t> counter{0};

    ~State()
    {
        bridge->platform().eval(webview, "window[\"_" + std::to_string(id) + "\"]?.({end: true, index: " +
                                             std::to_string(counter.load()) + "})");
    }

    void deliver(uint32_t index, std::string message_expression)
    {
        bridge->platform().eval(webview, "window[\"_" + std::to_string(id) + "\"]?.({message: " +
                                             message_expression + ", index: " + std::to_string(index) + "})");
    }

    void deliver_fetched(uint32_t index, Reply body)
    {
        auto data_id = bridge->queue_channel_data(std::move(body));
        bridge->platform().eval(
            webview, "window.__QUORBEL_INTERNALS__.invoke(" + js_string(wire::channel_fetch_command) +
                         ", null, {headers: {" + js_string(wire::channel_id_header) + ": \"" +
                         std::to_string(data_id) + "\"}}).then((m) => window[\"_" + std::to_string(id) +
                         "\"]?.({message: m, index: " + std::to_string(index) + "})).catch(console.error)");
    }
};

Channel::Channel(Bridge& bridge, std::string webview, uint32_t id)
    : m_state(std::make_shared<State>(&bridge, std::move(webview), id))
{
}

uint32_t Channel::id() const { return m_state->id; }

void Channel::send(const json& value) { send_json_text(dump(value)); }

void Channel::send_json_text(std::string text)
{
    auto index = m_state->counter.fetch_add(1);
    if (text.size() < 8192)
        m_state->deliver(index, text);
    else
        m_state->deliver_fetched(index, Reply::json_ok(std::move(text)));
}

void Channel::send_bytes(Bytes bytes)
{
    auto index = m_state->counter.fetch_add(1);
    if (bytes.size() < 1024) {
        std::string expression = "new Uint8Array([";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i)
                expression += ',';
            expression += std::to_string(bytes[i]);
        }
        m_state->deliver(index, expression + "]).buffer");
    } else {
        m_state->deliver_fetched(index, Reply{true, Reply::Kind::Bytes, std::string(bytes.begin(), bytes.end())});
    }
}

// ---- Invocation

Invocation::Invocation(Bridge& bridge, CallRequest request, std::shared_ptr<WebviewContext> webview,
                       std::vector<AccessEntry> access, ReplySink sink, std::string bare_command)
    : m_bridge(&bridge)
    , m_request(std::move(request))
    , m_webview(std::move(webview))
    , m_access(std::move(access))
    , m_sink(std::move(sink))
    , m_command(std::move(bare_command))
{
}

std::optional<std::string_view> Invocation::header(std::string_view name) const
{
    for (const auto& [key, value] : m_request.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return std::string_view(value);
    }
    return std::nullopt;
}

std::string Invocation::args_error(std::string_view key, std::string_view reason) const
{
    return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(reason);
}

Result<const json*> Invocation::lookup(std::string_view key, Required required) const
{
    if (std::holds_alternative<Bytes>(m_request.body))
        return failure(args_error(key, "command " + m_command + " expected a value for key " + std::string(key) +
                                           " but the IPC call used a bytes payload"));
    if (key.empty() && required == Required::Yes)
        return failure(args_error(key, "command " + m_command +
                                           " has an argument with no name with a non-optional value"));
    const json& body = std::get<json>(m_request.body);
    if (body.is_object()) {
        if (auto it = body.find(key); it != body.end())
            return &*it;
    }
    if (required == Required::Yes)
        return failure(args_error(key, "command " + m_command + " missing required key " + std::string(key)));
    return nullptr;
}

Result<Channel> Invocation::channel_arg(std::string_view key) const
{
    auto text = TRY(arg<std::string>(key));
    auto id = parse_channel_text(text);
    if (!id)
        return failure("invalid channel value `" + text + "`, expected a string in the `" +
                       std::string(wire::channel_prefix) + "ID` format");
    return Channel(*m_bridge, m_webview->label, *id);
}

void Invocation::respond(Result<Response> result)
{
    Reply reply;
    if (!result)
        reply = Reply::error(result.error());
    else if (auto* bytes = std::get_if<Bytes>(&*result))
        reply = Reply{true, Reply::Kind::Bytes, std::string(bytes->begin(), bytes->end())};
    else if (auto* text = std::get_if<JsonText>(&*result))
        reply = Reply::json_ok(std::move(text->text));
    else
        reply = Reply::json_ok(dump(std::get<json>(*result)));
    if (!m_sink)
        return;
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    if (std::this_thread::get_id() == m_bridge->m_main_thread)
        sink(std::move(reply));
    else
        m_bridge->platform().dispatch([sink = std::move(sink), reply = std::move(reply)]() mutable {
            sink(std::move(reply));
        });
}

// ---- CommandTable

CommandTable& CommandTable::add(std::string name, Mode mode, CommandFn fn)
{
    m_commands.insert_or_assign(std::move(name), Entry{mode, std::move(fn)});
    return *this;
}

namespace {

Result<Response> run_guarded(const CommandFn& fn, Invocation& invocation)
{
    // No exception may leave a handler: it would cross the event loop or a worker thread.
    try {
        return fn(invocation);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

} // namespace

bool CommandTable::handle(Invocation& invocation) const
{
    auto it = m_commands.find(std::string(invocation.command()));
    if (it == m_commands.end())
        return false;
    const Entry& entry = it->second;
    if (entry.mode == Mode::Sync) {
        invocation.respond(run_guarded(entry.fn, invocation));
    } else {
        invocation.bridge().workers().spawn([fn = entry.fn, call = std::move(invocation)]() mutable {
            call.respond(run_guarded(fn, call));
        });
    }
    return true;
}

// ---- WorkerPool

WorkerPool::WorkerPool(std::size_t threads)
{
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                    if (m_jobs.empty())
                        return;
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        });
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

void WorkerPool::spawn(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

// ---- Bridge

std::string z85_encode(const uint8_t* data, std::size_t size)
{
    static constexpr char alphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    out.reserve(size / 4 * 5);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t value = (uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) | (uint32_t(data[i + 2]) << 8) |
                         uint32_t(data[i + 3]);
        char block[5];
        for (int j = 4; j >= 0; --j) {
            block[j] = alphabet[value % 85];
            value /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

std::string make_call_key()
{
    uint8_t bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return z85_encode(bytes, sizeof bytes);
}

Bridge::Bridge(Platform& platform, std::shared_ptr<const Grant> grant, Options options)
    : m_platform(platform)
    , m_grant(std::move(grant))
    , m_call_key(options.call_key.empty() ? make_call_key() : options.call_key)
    , m_main_thread(std::this_thread::get_id())
    , m_local_origins{std::string(wire::page_origin), std::string(wire::page_scheme) + ":",
                      std::string(wire::call_scheme) + ":"}
    , m_workers(std::make_unique<WorkerPool>(options.workers))
{
}

Bridge::~Bridge()
{
    // Workers go first: a running command may still reply through this bridge.
    m_workers.reset();
}

void Bridge::add_plugin(std::shared_ptr<Plugin> plugin)
{
    auto name = plugin->name();
    m_plugins.insert_or_assign(std::move(name), std::move(plugin));
}

Plugin* Bridge::plugin(std::string_view name) const
{
    auto it = m_plugins.find(std::string(name));
    return it == m_plugins.end() ? nullptr : it->second.get();
}

Origin Bridge::origin_of(std::string_view url) const
{
    auto key = origin_key(url);
    auto scheme = key.substr(0, key.find(':') + 1);
    for (const auto& local : m_local_origins) {
        if (local == key || (local.ends_with(':') && local == scheme))
            return {};
    }
    return Origin::remote(std::string(url));
}

std::shared_ptr<WebviewContext> Bridge::add_webview(std::string label, std::string window_label)
{
    auto& window = m_windows[window_label];
    if (!window)
        window = std::make_shared<WindowContext>(window_label);
    auto webview = std::make_shared<WebviewContext>(label, window);
    m_webviews[label] = webview;
    return webview;
}

void Bridge::remove_webview(std::string_view label)
{
    auto it = m_webviews.find(std::string(label));
    if (it == m_webviews.end())
        return;
    auto window_label = it->second->window->label;
    m_webviews.erase(it);
    bool window_in_use = false;
    for (const auto& [_, webview] : m_webviews)
        window_in_use |= webview->window->label == window_label;
    if (!window_in_use)
        m_windows.erase(window_label);
}

std::shared_ptr<WebviewContext> Bridge::webview(std::string_view label) const
{
    auto it = m_webviews.find(std::string(label));
    return it == m_webviews.end() ? nullptr : it->second;
}

uint32_t Bridge::queue_channel_data(Reply body)
{
    auto id = m_next_data_id.fetch_add(1);
    std::lock_guard lock(m_channel_data_mutex);
    m_channel_data.insert_or_assign(id, std::move(body));
    return id;
}

void Bridge::clean_up() { m_app_resources.clear(); }

uint32_t Bridge::listen(std::string webview, std::string event, uint32_t handler)
{
    std::lock_guard lock(m_listeners_mutex);
    auto id = m_next_listener_id++;
    m_listeners.push_back({id, std::move(webview), std::move(event), handler});
    return id;
}

void Bridge::unlisten(std::string_view event, uint32_t id)
{
    std::lock_guard lock(m_listeners_mutex);
    std::erase_if(m_listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void Bridge::emit(std::string_view event, const json& payload)
{
    std::lock_guard lock(m_listeners_mutex);
    for (const auto& l : m_listeners) {
        if (l.event == event)
            m_platform.eval(l.webview, "window[\"_" + std::to_string(l.handler) + "\"]?.({event: " + js_string(event) +
                                           ", id: " + std::to_string(l.id) + ", payload: " + dump(payload) + "})");
    }
}

void Bridge::receive(CallRequest request, ReplySink sink)
{
    if (request.key != m_call_key) {
        // The key authenticates the page's calls: neither the expected nor the received one is printed.
        std::fprintf(stderr, "a call to `%s` was dropped: its call key did not match this launch's key\n",
                     request.command.c_str());
        return;
    }
    if (request.command == wire::channel_fetch_command) {
        // Never access-checked: only the delivery scripts call it, and it only hands back queued bodies.
        std::optional<uint32_t> id;
        for (const auto& [name, value] : request.headers) {
            if (name.size() == wire::channel_id_header.size() &&
                strncasecmp(name.c_str(), wire::channel_id_header.data(), name.size()) == 0)
                id = parse_u32(value, false);
        }
        if (!id)
            return sink(Reply::error("missing channel id header"));
        std::unique_lock lock(m_channel_data_mutex);
        auto node = m_channel_data.extract(*id);
        lock.unlock();
        if (!node)
            return sink(Reply::error("data not found"));
        return sink(std::move(node.mapped()));
    }
    route(std::move(request), std::move(sink));
}

void Bridge::route(CallRequest request, ReplySink sink)
{
    auto webview = this->webview(request.webview);
    if (!webview)
        return sink(Reply::error("webview `" + request.webview + "` not found"));
    auto parsed = split_command_name(request.command);
    if (!parsed) {
        std::string name = request.command;
        Invocation invocation(*this, std::move(request), std::move(webview), {}, sink, name);
        if (!m_app_handler || !m_app_handler(invocation))
            sink(Reply::error("Command " + name + " not found"));
        return;
    }
    auto access = m_grant->check(request.command, webview->window->label, webview->label, origin_of(request.url));
    if (!access)
        return sink(Reply::error(access.error()));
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
