// Test builds only: WebKit automation for WebDriver, the page's console on standard output, and the benchmark
// hooks. QUORBEL_BENCH=cold reports exec -> DOMContentLoaded, then waits for the start's update check to be
// answered, reports the start's phases and the memory at both moments, and quits; QUORBEL_BENCH=calls:N times
// N sequential awaited greet calls from the page and quits (fetch:N: the same requests made by hand);
// QUORBEL_BENCH=channel:COUNT:SIZE times COUNT messages streamed to a page channel (small JSON objects when
// SIZE is 0, else SIZE bytes each) and quits; QUORBEL_BENCH=update times the page's check, download and
// install of the update its server offers, and quits.
#include "shell/gtk/testing/TestHooks.h"

#include "base/StartMarks.h"
#include "bridge/Bridge.h"
#include "bridge/Channel.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/Guard.h"
#include "shell/gtk/Window.h"
#include "shell/gtk/testing/BenchScripts.h"
#include "shell/gtk/testing/ProcessMemory.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace quorbel::gtk {

std::unique_ptr<BackendHooks> make_backend_hooks(HookHost& host, const std::vector<std::string>& args) {
    return std::make_unique<testing::TestHooks>(host, args);
}

namespace testing {

namespace {

using ApplicationInfoPtr = GLibPtr<WebKitApplicationInfo, webkit_application_info_unref>;
using UserScriptPtr = GLibPtr<WebKitUserScript, webkit_user_script_unref>;

// The page's "stream ID COUNT SIZE": COUNT messages on the page's channel ID, each a small JSON object when
// SIZE is 0, else SIZE bytes.
void stream_to_channel(Bridge& bridge, const std::string& webview, std::string_view request) {
    unsigned id = 0, count = 0;
    std::size_t size = 0;
    if (std::sscanf(std::string(request).c_str(), "stream %u %u %zu", &id, &count, &size) != 3)
        return;
    Channel channel(bridge, webview, id);
    for (unsigned i = 0; i < count; ++i) {
        if (size == 0)
            channel.send_json_text(R"({"i":)" + std::to_string(i) + R"(,"msg":"hello world"})");
        else
            channel.send_bytes(Bytes(size, static_cast<uint8_t>(i)));
    }
}

// A profiling aid: with QUORBEL_BENCH_SMAPS=PATH, the UI process's mappings at `when` are copied to
// PATH.WHEN.
void copy_smaps(const char* when) {
    const char* copy = g_getenv("QUORBEL_BENCH_SMAPS");
    gchar* text = nullptr;
    gsize size = 0;
    if (copy && g_file_get_contents("/proc/self/smaps", &text, &size, nullptr))
        g_file_set_contents((std::string(copy) + "." + when).c_str(), text, static_cast<gssize>(size),
                            nullptr);
    g_free(text);
}

// The start's phases as they are marked, on any thread; the hooks of the cold start hear of the check's
// answer.
struct StartPhases {
    std::mutex mutex;
    std::vector<std::pair<std::string, int64_t>> marks;
    TestHooks* hooks = nullptr;
};

StartPhases& start_phases() {
    static StartPhases once;
    return once;
}

constexpr const char* check_answered = "update check answered";
// A start whose check never answers (no network) still ends its run.
constexpr guint check_wait_ms = 20000;

void on_start_mark(const char* phase, int64_t realtime_ns) {
    auto& phases = start_phases();
    std::lock_guard lock(phases.mutex);
    phases.marks.emplace_back(phase, realtime_ns);
    if (phases.hooks && std::strcmp(phase, check_answered) == 0)
        g_idle_add(
            [](gpointer hooks) -> gboolean {
                guarded("the start's check answered",
                        [&] { static_cast<TestHooks*>(hooks)->on_start_checked(); });
                return G_SOURCE_REMOVE;
            },
            phases.hooks);
}

} // namespace

TestHooks::TestHooks(HookHost& host, const std::vector<std::string>& args) : m_host(host) {
    // Output must survive a test that ends the process.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const auto& arg : args)
        m_automation |= arg == "--automation";
    if (const char* bench = g_getenv("QUORBEL_BENCH"))
        m_bench = bench;
    if (m_bench == "cold") {
        start_phases().hooks = this;
        start_marks::listen(on_start_mark);
    }
}

// After DOMContentLoaded: the memory then, and again once the start's update check has been answered.
void TestHooks::on_cold_loaded() {
    std::printf("MEMORY %s\n", process_memory_line("dcl").c_str());
    copy_smaps("dcl");
    m_loaded = true;
    bool answered = false;
    {
        auto& phases = start_phases();
        std::lock_guard lock(phases.mutex);
        for (const auto& [phase, at] : phases.marks)
            answered |= phase == check_answered;
    }
    if (answered)
        return on_start_checked();
    g_timeout_add(
        check_wait_ms,
        [](gpointer hooks) -> gboolean {
            guarded("waiting for the start's check",
                    [&] { static_cast<TestHooks*>(hooks)->on_start_checked(); });
            return G_SOURCE_REMOVE;
        },
        this);
}

void TestHooks::on_start_checked() {
    if (!m_loaded || m_reported)
        return;
    m_reported = true;
    std::printf("MEMORY %s\n", process_memory_line("check").c_str());
    copy_smaps("check");
    const char* t0 = g_getenv("BENCH_T0_NS");
    double exec_ns = t0 ? g_ascii_strtod(t0, nullptr) : 0;
    {
        auto& phases = start_phases();
        std::lock_guard lock(phases.mutex);
        for (const auto& [phase, at] : phases.marks)
            std::printf("PHASE exec_ms=%.1f %s\n", (static_cast<double>(at) - exec_ns) / 1e6, phase.c_str());
        phases.hooks = nullptr;
    }
    m_host.quit(0);
}

void TestHooks::prepare_context(WebKitWebContext* context) {
    if (m_automation && !webkit_web_context_is_automation_allowed(context))
        enable_automation(context);
}

void TestHooks::prepare_settings(WebKitSettings* settings) {
    // The page's console goes to standard output, where end-to-end tests read it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

void TestHooks::enable_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    m_connections.emplace_back(
        context, "automation-started",
        as_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            guarded("automation-started",
                    [&] { static_cast<TestHooks*>(self)->on_automation_started(session); });
        }),
        this);
}

void TestHooks::on_automation_started(WebKitAutomationSession* session) {
    ApplicationInfoPtr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), m_host.about().name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(m_host.about().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info.get(), major, minor, micro);
    webkit_automation_session_set_application_info(session, info.get());
    // A plain connection: the session is WebKit's to end, and these hooks outlive it.
    g_signal_connect(session, "create-web-view",
                     as_callback(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                         return guarded("create-web-view", static_cast<WebKitWebView*>(nullptr),
                                        [&] { return static_cast<TestHooks*>(self)->web_view_for_driver(); });
                     }),
                     this);
}

// The driver drives the window `main`; it opens no windows of its own.
WebKitWebView* TestHooks::web_view_for_driver() {
    Window* window = m_host.window_by_webview_label("main");
    return window ? window->webview() : nullptr;
}

void TestHooks::prepare_content(Window& window, WebKitUserContentManager* content) {
    if (m_bench.empty())
        return;
    std::string handler(bench_handler);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
    m_connections.emplace_back(
        content, ("script-message-received::" + handler).c_str(),
        as_callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
            guarded("the benchmark's message", [&] {
                GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
                static_cast<TestHooks*>(self)->on_bench_message(text ? text.get() : "");
            });
        }),
        this);
    std::string script = bench_script(m_bench, window.bridge() ? window.bridge()->call_key() : "");
    UserScriptPtr user_script(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                     nullptr));
    webkit_user_content_manager_add_script(content, user_script.get());
}

// A request to stream to a channel, or the benchmark's result: printed, and the program ends.
void TestHooks::on_bench_message(std::string message) {
    if (message.starts_with("stream ")) {
        Window* window = m_host.window_by_webview_label("main");
        if (window && window->bridge())
            stream_to_channel(*window->bridge(), window->webview_label(), message);
        return;
    }
    double now_ns = static_cast<double>(g_get_real_time()) * 1000.0;
    const char* t0 = g_getenv("BENCH_T0_NS");
    double exec_ms = t0 ? (now_ns - g_ascii_strtod(t0, nullptr)) / 1e6 : -1;
    std::printf("BENCH %s exec_to_dcl_ms=%.1f\n", message.c_str(), exec_ms);
    if (message == "cold") {
        start_marks::mark("DOMContentLoaded");
        return on_cold_loaded();
    }
    m_host.quit(0);
}

} // namespace testing

} // namespace quorbel::gtk
