#!/usr/bin/env python3
"""Extends the copy of the bare WebKitGTK program in the bench's build folder (the shared sources stay as they are):
- `fetchJsonQuorBelHeaders`: the awaited fetch carrying the three request headers of the application's call scheme
  and answered with its reply headers, so that the benchmark can tell the cost of that wire format from the cost of
  the application's own code;
- the PSS of the UI process's pixel buffers (X shared images, WebKit's painted pages) at each memory sample;
- with BARE_SMAPS=PATH, a copy of the UI process's /proc/self/smaps at DOMContentLoaded (a profiling aid);
- with BARE_MEM_AGAIN_MS=N, the cold mode's memory sampled once more N ms after DOMContentLoaded (a profiling
  aid, and the bench's reported figure of the bare program once its page is painted);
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

# The PSS of the window's pixel buffers (X shared images, WebKit's painted pages) in the UI process, as the
# application reports it: "MEM pixels pss_kb=N" ahead of each sample.
insert("// ---------------------------------------------------------------- app:// scheme", """static void print_pixels() {
    long pss = 0; bool pixels = false; char line[512];
    if (FILE *f = fopen("/proc/self/smaps", "r")) {
        while (fgets(line, sizeof line, f)) {
            char range[128] = ""; sscanf(line, "%127s", range);
            if (strchr(range, '-') && strspn(range, "0123456789abcdef-") == strlen(range))
                pixels = strstr(line, " /SYSV") || strstr(line, " /memfd:WebKitSharedMemory");
            else if (pixels && !strncmp(line, "Pss:", 4)) pss += atol(line + 4);
        }
        fclose(f);
    }
    printf("MEM pixels pss_kb=%ld\\n", pss);
}
""", before=True)

# A profiling aid: with BARE_SMAPS=PATH, the UI process's mappings at DOMContentLoaded are copied to PATH.
insert("    print_mem();\n", """    print_pixels();
    if (const char *copy = getenv("BARE_SMAPS")) {
        gchar *text = nullptr; gsize size = 0;
        if (g_file_get_contents("/proc/self/smaps", &text, &size, nullptr)) g_file_set_contents(copy, text, size, nullptr);
        g_free(text);
    }
""", before=True)

# With BARE_MEM_AGAIN_MS=N, the cold mode samples the memory once more N ms after DOMContentLoaded, and only then
# quits: what the program maps once its page is painted, as the application's sample after its check sees it.
insert("    if (!opt.stay) gtk_main_quit();\n}", """    if (const char *again = getenv("BARE_MEM_AGAIN_MS")) {
        g_timeout_add(atoi(again), [](gpointer) -> gboolean {
            print_pixels();
            print_mem();
            if (const char *copy = getenv("BARE_SMAPS")) {
                gchar *text = nullptr; gsize size = 0;
                std::string late = std::string(copy) + ".again";
                if (g_file_get_contents("/proc/self/smaps", &text, &size, nullptr))
                    g_file_set_contents(late.c_str(), text, size, nullptr);
                g_free(text);
            }
            fflush(stdout);
            if (!opt.stay) gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        return;
    }
""", before=True)

open(path, "w").write(source)
