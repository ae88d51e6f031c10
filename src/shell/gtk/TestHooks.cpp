// Test builds only: WebKit automation for WebDriver and the benchmark hooks.
#include "shell/gtk/GtkBackend.h"
#include "shell/gtk/Guard.h"

#include "bridge/Bridge.h"
#include "bridge/Channel.h"

#ifdef QUORBEL_AUTOMATION

#include <charconv>
#include <cstdio>

namespace quorbel::gtk {

void GtkBackend::enable_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     as_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         guarded("automation-started", [&] {
                             auto* self = static_cast<GtkBackend*>(data);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, self->m_about.name.c_str());
                             unsigned major = 0, minor = 0, micro = 0;
                             std::sscanf(self->m_about.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
                             webkit_application_info_set_version(info, major, minor, micro);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(
                                 session, "create-web-view",
                                 as_callback(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                     // The driver drives the window `main`; it opens no windows of its own.
                                     return guarded(
                                         "create-web-view", static_cast<WebKitWebView*>(nullptr), [&] {
                                             auto* self = static_cast<GtkBackend*>(data);
                                             WindowRecord* record = self->record_by_webview_label("main");
                                             return record ? record->webview : nullptr;
                                         });
                                 }),
                                 self);
                         });
                     }),
                     this);
}

namespace {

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

} // namespace

// Benchmark hook of test builds: QUORBEL_BENCH=cold reports exec -> DOMContentLoaded and quits;
// QUORBEL_BENCH=calls:N times N sequential awaited greet calls from the page and quits (fetch:N: the same
// requests made by hand);
// QUORBEL_BENCH=channel:COUNT:SIZE times COUNT messages streamed to a page channel (small JSON objects when
// SIZE is 0, else SIZE bytes each) and quits; QUORBEL_BENCH=update times the page's check, download and
// install of the update its server offers, and quits.
void GtkBackend::install_bench_hook(WindowRecord& record, WebKitUserContentManager* content) {
    if (m_bench.empty())
        return;
    webkit_user_content_manager_register_script_message_handler(content, "quorbelBench");
    g_signal_connect(
        content, "script-message-received::quorbelBench",
        as_callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            guarded("the benchmark's message", [&] {
                auto* self = static_cast<GtkBackend*>(data);
                gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                std::string message = text ? text : "";
                g_free(text);
                if (message.starts_with("stream ")) {
                    WindowRecord* record = self->record_by_webview_label("main");
                    if (record && record->setup.bridge)
                        stream_to_channel(*record->setup.bridge, record->webview_label, message);
                    return;
                }
                double now_ns = static_cast<double>(g_get_real_time()) * 1000.0;
                const char* t0 = g_getenv("BENCH_T0_NS");
                double exec_ms = t0 ? (now_ns - g_ascii_strtod(t0, nullptr)) / 1e6 : -1;
                std::printf("BENCH %s exec_to_dcl_ms=%.1f\n", message.c_str(), exec_ms);
                self->quit(0);
            });
        }),
        this);
    // Each script reads its parameters from `bench`, set first.
    auto count_after = [&](std::size_t prefix) {
        // A count that does not parse runs nothing rather than throwing out of window creation.
        unsigned count = 0;
        std::from_chars(m_bench.data() + prefix, m_bench.data() + m_bench.size(), count);
        return std::to_string(count);
    };
    std::string script;
    if (m_bench == "cold") {
        script = R"JS(
document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.quorbelBench.postMessage('cold'));
)JS";
    } else if (m_bench.starts_with("calls:") || m_bench.starts_with("fetch:")) {
        // "fetch:" makes the same request by hand, without the page-side bridge (a profiling aid).
        std::string key = record.setup.bridge ? record.setup.bridge->call_key() : "";
        script = "const bench = {n: " + count_after(6) +
                 ", byHand: " + (m_bench.starts_with("fetch:") ? "true" : "false") + ", key: '" + key +
                 "'};" + R"JS(
const byHand = async (i) => {
  const r = await fetch('quorbel-ipc://localhost/greet', {method: 'POST', body: JSON.stringify({name: 'n' + i}),
    headers: {'Content-Type': 'application/json', 'QuorBel-Callback': String(2 * i),
              'QuorBel-Error': String(2 * i + 1), 'QuorBel-Invoke-Key': bench.key}});
  if (r.headers.get('QuorBel-Outcome') !== 'ok') throw new Error('outcome');
  r.headers.get('Content-Type');
  return r.json();
};
document.addEventListener('DOMContentLoaded', async () => {
  const call = bench.byHand ? byHand : (i) => window.quorbel.callCommand('greet', {name: 'n' + i});
  // The reference loop runs after the bare program's plain loop of the same length: this one warms up as long,
  // past the page's own start (its first frames, its update check), before it is timed.
  for (let i = 0; i < bench.n + 50; i++) await call(i);
  const t0 = performance.now();
  for (let i = 0; i < bench.n; i++) await call(i);
  const ms = performance.now() - t0;
  window.webkit.messageHandlers.quorbelBench.postMessage(
    'calls n=' + bench.n + ' ms=' + ms.toFixed(1) + ' calls_per_s=' + Math.round(bench.n / (ms / 1000)));
});
)JS";
    } else if (m_bench == "update") {
        // The update as the page makes it, minus the restart: check, then download and install with a channel
        // that receives every event. Where the page asks its user, the answer comes once the page has painted
        // and gone quiet, as a person's would: the page's first frames are not the update's cost. That wait
        // is not counted.
        script = R"JS(
const settled = () => new Promise((resolve) => {
  setTimeout(resolve, 2000);
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 500)));
});
document.addEventListener('DOMContentLoaded', async () => {
  const { callCommand, Channel } = window.quorbel;
  const report = (text) => window.webkit.messageHandlers.quorbelBench.postMessage(text);
  try {
    const t0 = performance.now();
    const update = await callCommand('plugin:updater|check', {});
    if (update === null) return report('update error=no update offered');
    const checked = performance.now();
    await settled();
    const answered = performance.now();
    let events = 0, finished = 0;
    const onEvent = new Channel((message) => {
      events++;
      if (message.event === 'Finished') finished = performance.now();
    });
    await callCommand('plugin:updater|download_and_install', { onEvent, rid: update.rid });
    const ms = checked - t0 + performance.now() - answered;
    report('update ms=' + ms.toFixed(1) + ' events=' + events + ' check_ms=' + (checked - t0).toFixed(1) +
      ' download_ms=' + (finished - answered).toFixed(1));
  } catch (e) {
    report('update error=' + e);
  }
});
)JS";
    } else if (m_bench.starts_with("channel:")) {
        unsigned count = 0, size = 0;
        std::sscanf(m_bench.c_str(), "channel:%u:%u", &count, &size);
        script = "const bench = {count: " + std::to_string(count) + ", size: " + std::to_string(size) + "};" +
                 R"JS(
const stream = (count) => new Promise((resolve) => {
  let received = 0;
  const channel = new window.quorbel.Channel((message) => {
    if (bench.size === 0 ? message.i !== received : message.byteLength !== bench.size)
      throw new Error('bad message');
    if (++received === count) resolve();
  });
  window.webkit.messageHandlers.quorbelBench.postMessage('stream ' + channel.id + ' ' + count + ' ' + bench.size);
});
document.addEventListener('DOMContentLoaded', async () => {
  // A warm-up stream first, as the call loop warms up with 50 calls.
  await stream(Math.min(50, bench.count));
  const t0 = performance.now();
  await stream(bench.count);
  const ms = performance.now() - t0;
  window.webkit.messageHandlers.quorbelBench.postMessage('channel count=' + bench.count + ' size=' + bench.size +
    ' ms=' + ms.toFixed(1) + ' messages_per_s=' + Math.round(bench.count / (ms / 1000)));
});
)JS";
    }
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
}
} // namespace quorbel::gtk

#endif
