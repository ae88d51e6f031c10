// The page side of the benchmark hooks. Each script reads its parameters from `bench`, set first, and reports
// through window.webkit.messageHandlers.quorbelBench.
#include "shell/gtk/testing/BenchScripts.h"

#include <charconv>
#include <cstdio>

namespace quorbel::gtk::testing {

namespace {

// The count after `prefix`; a count that does not parse runs nothing rather than throwing out of window
// creation.
std::string count_after(std::string_view bench, std::size_t prefix) {
    unsigned count = 0;
    std::from_chars(bench.data() + prefix, bench.data() + bench.size(), count);
    return std::to_string(count);
}

// "cold": exec -> DOMContentLoaded.
std::string cold_script() {
    return R"JS(
document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.quorbelBench.postMessage('cold'));
)JS";
}

// "calls:N": N sequential awaited greet calls; "fetch:N" makes the same request by hand, without the
// page-side bridge (a profiling aid).
std::string calls_script(std::string_view bench, const std::string& call_key) {
    return "const bench = {n: " + count_after(bench, 6) +
           ", byHand: " + (bench.starts_with("fetch:") ? "true" : "false") + ", key: '" + call_key + "'};" +
           R"JS(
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
}

// "update": the update as the page makes it, minus the restart: check, then download and install with a
// channel that receives every event. Where the page asks its user, the answer comes once the page has painted
// and gone quiet, as a person's would: the page's first frames are not the update's cost. That wait is not
// counted.
std::string update_script() {
    return R"JS(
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
}

// "channel:COUNT:SIZE": COUNT messages streamed to a page channel, small JSON objects when SIZE is 0, else
// SIZE bytes each; the native side sends them when asked with "stream ID COUNT SIZE".
std::string channel_script(std::string_view bench) {
    unsigned count = 0, size = 0;
    std::sscanf(std::string(bench).c_str(), "channel:%u:%u", &count, &size);
    return "const bench = {count: " + std::to_string(count) + ", size: " + std::to_string(size) + "};" + R"JS(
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

} // namespace

std::string bench_script(std::string_view bench, const std::string& call_key) {
    if (bench == "cold")
        return cold_script();
    if (bench.starts_with("calls:") || bench.starts_with("fetch:"))
        return calls_script(bench, call_key);
    if (bench == "update")
        return update_script();
    if (bench.starts_with("channel:"))
        return channel_script(bench);
    return {};
}

} // namespace quorbel::gtk::testing
