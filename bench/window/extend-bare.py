#!/usr/bin/env python3
"""Adds a second call reference to the copy of the bare WebKitGTK program in the bench's build folder (the shared
sources stay as they are): `fetchJsonQuorBelHeaders`, the same awaited fetch carrying the three request headers of
the application's call scheme and answered with its reply headers, so that the benchmark can tell the cost of that
wire format from the cost of the application's own code.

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

open(path, "w").write(source)
