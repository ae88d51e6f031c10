#!/usr/bin/env python3
"""Extends the copy of the bare WebKitGTK program in the bench's build folder (the shared sources stay as they are):
- `fetchJsonQuorBelHeaders`: the awaited fetch carrying the three request headers of the application's call scheme
  and answered with its reply headers, so that the benchmark can tell the cost of that wire format from the cost of
  the application's own code;
- with BARE_SMAPS=PATH, a copy of the UI process's /proc/self/smaps at DOMContentLoaded (a profiling aid);
- with BARE_STREAM=1 in the environment, `--mode=bench` instead fetches the bytes that the channel benchmark
  streams, one awaited fetch per message: 10,000 small JSON objects (`streamSmall`) and 100 of 1 MiB
  (`streamBig`).

    extend-bare.py COPY_OF_webkit-bare.cpp     (edits the file in place; fails if an anchor is missing)
"""
import sys

path = sys.argv[1]
source = open(path).read()


def insert(anchor, text, before=False):
    global source
    if source.count(anchor) != 1:
        sys.exit(f"extend-bare.py: anchor not found exactly once: {anchor!r}")
    source = source.replace(anchor, text + anchor if before else anchor + text)


# The page: one more transport, run right after the plain fetch of the same echo.
insert("const rpc = async i =>", """const callKey = crypto.getRandomValues(new Uint32Array(4)).join('-');
const fetchJsonQuorBelHeaders = async i => { const r = await fetch('ipc://localhost/echo-quorbel', { method: 'POST',
  headers: { 'Content-Type': 'application/json', 'QuorBel-Callback': String(2 * i), 'QuorBel-Error': String(2 * i + 1),
             'QuorBel-Invoke-Key': callKey },
  body: JSON.stringify({ i, op: 'echo', msg }) });
  if (r.headers.get('QuorBel-Outcome') !== 'ok') throw new Error('outcome');
  r.headers.get('Content-Type');
  check(await r.json(), i); };
""", before=True)
insert("out.fetchJson = await run(fetchJson);", " out.fetchJsonQuorBelHeaders = await run(fetchJsonQuorBelHeaders);")

# The native side: the echo, answered with the application's reply headers.
insert('    if (path == "/echo") {', """    if (path == "/echo-quorbel") {
        respond(req, 200, "OK", "application/json", body,
                {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "QuorBel-Outcome"},
                 {"QuorBel-Outcome", "ok"}});
        if (body) g_bytes_unref(body);
        return;
    }
""", before=True)

# Streaming the channel benchmark's messages.
insert("try { out.fetchJson = await run(fetchJson);", """if (new URLSearchParams(location.search).has('stream')) {
  const stream = async (count, url, read) => {
    for (let i = 0; i < Math.min(50, count); i++) await read(await fetch(url(i)), i);
    const t0 = performance.now();
    for (let i = 0; i < count; i++) await read(await fetch(url(i)), i);
    const ms = performance.now() - t0;
    return { n: count, ms: +ms.toFixed(1), messagesPerSec: Math.round(count / (ms / 1000)) }; };
  try {
    out.streamSmall = await stream(10000, i => 'ipc://localhost/msg?i=' + i,
      async (r, i) => { if ((await r.json()).i !== i) throw new Error('bad message'); });
    out.streamBig = await stream(100, () => 'ipc://localhost/big',
      async r => { if ((await r.arrayBuffer()).byteLength !== 1 << 20) throw new Error('bad message'); });
  } catch (e) { out.error = '' + e; }
} else """, before=True)
insert('"app://localhost/bench.html?n=" + std::to_string(opt.n)', ' + (getenv("BARE_STREAM") ? "&stream=1" : "")')
insert('    if (path == "/echo") {', """    if (path == "/msg") {
        const char *i = strstr(webkit_uri_scheme_request_get_uri(req), "i=");
        respond_str(req, 200, "OK", "application/json", std::string("{\\"i\\":") + (i ? i + 2 : "0") +
                    ",\\"msg\\":\\"hello world\\"}", cors);
        if (body) g_bytes_unref(body);
        return;
    }
""", before=True)

# A profiling aid: with BARE_SMAPS=PATH, the UI process's mappings at DOMContentLoaded are copied to PATH.
insert("    print_mem();\n", """    if (const char *copy = getenv("BARE_SMAPS")) {
        gchar *text = nullptr; gsize size = 0;
        if (g_file_get_contents("/proc/self/smaps", &text, &size, nullptr)) g_file_set_contents(copy, text, size, nullptr);
        g_free(text);
    }
""", before=True)

open(path, "w").write(source)
