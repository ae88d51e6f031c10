// The page-side bridge scripts, exactly as the native side installs them, run under node in a fresh global per
// test. The web view's fetch and message handler cannot run here: mocks stand in for them where a test says so.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
// Node 18 has no global crypto; its Web Crypto object is the one later versions make global.
import { webcrypto } from "node:crypto";
import vm from "node:vm";

const KEY = "0123456789abcdefghij";
const scripts = JSON.parse(
  execFileSync(process.env.QUORBEL_DUMP_START_SCRIPTS, [KEY, "main", "main"], { encoding: "utf8" }),
);
const TRANSPORT = 2;

// A mock of the call scheme: records each request and answers with `respond(request)` -> {outcome, type, body}.
function mockFetch(requests, respond) {
  return async (url, init) => {
    const request = {
      url,
      method: init.method,
      headers: Object.fromEntries(new Headers(init.headers).entries()),
      body: init.body,
    };
    requests.push(request);
    const { outcome = "ok", type = "application/json", body = "null" } = respond(request);
    return new Response(body, { headers: { "Content-Type": type, "QuorBel-Outcome": outcome } });
  };
}

function page({ respond = () => ({}), fetch, withoutTransport = false, crypto = webcrypto } = {}) {
  const requests = [];
  const posted = [];
  const warnings = [];
  const errors = [];
  const sandbox = {
    crypto,
    Headers,
    Response,
    setInterval,
    clearInterval,
    setTimeout,
    console: {
      ...console,
      warn: (...args) => warnings.push(args.join(" ")),
      error: (...args) => errors.push(args.map(String).join(" ")),
    },
    fetch: fetch ?? mockFetch(requests, respond),
    webkit: { messageHandlers: { quorbelIpc: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
  };
  const context = vm.createContext(sandbox);
  const run = (code) => vm.runInContext(code, context);
  run("globalThis.window = globalThis;");
  scripts.forEach((script, index) => {
    if (!(withoutTransport && index === TRANSPORT)) run(script);
  });
  return { run, requests, posted, warnings, errors, installTransport: () => run(scripts[TRANSPORT]) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const json = (p, expression) => JSON.parse(p.run(`JSON.stringify(${expression})`));

test("channel messages reach the handler in index order and the end marker cleans up", async (t) => {
  const cases = [
    { name: "0, 2, 1, then end 3", feed: [[0], [2], [1], ["end", 3]], got: [0, 1, 2], openAfter: [true, true, true, false] },
    { name: "end marker before the last message", feed: [[0], ["end", 2], [1]], got: [0, 1], openAfter: [true, true, false] },
    { name: "end marker only", feed: [["end", 0]], got: [], openAfter: [false] },
    { name: "messages after cleanup are lost", feed: [["end", 0], [0]], got: [], openAfter: [false, false] },
    {
      name: "a handler that throws on 1 still gets 2 and 3, queued behind it",
      feed: [[0], [2], [3], [1], ["end", 4]],
      got: [0, 1, 2, 3],
      openAfter: [true, true, true, true, false],
      throwsOn: 1,
      errors: ["Error: handler failed on 1"],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const p = page();
      p.run(`globalThis.got = []; globalThis.channel = new quorbel.Channel((m) => {
        got.push(m);
        if (m === ${c.throwsOn ?? "undefined"}) throw new Error("handler failed on " + m);
      });`);
      const name = "_" + p.run("channel.id");
      c.feed.forEach(([what, index], step) => {
        const data = what === "end" ? `{end: true, index: ${index}}` : `{message: ${what}, index: ${what}}`;
        p.run(`window[${JSON.stringify(name)}]?.(${data})`);
        assert.equal(p.run(`${JSON.stringify(name)} in window`), c.openAfter[step], `after step ${step}`);
      });
      assert.deepEqual(json(p, "got"), c.got);
      assert.deepEqual(p.errors, c.errors ?? []);
    });
  }
});

test("a channel's handler can be replaced and it serialises to its wire form", () => {
  const p = page();
  p.run("globalThis.got = []; globalThis.channel = new quorbel.Channel(); channel.onmessage = (m) => got.push(m);");
  p.run("window['_' + channel.id]({message: 'x', index: 0})");
  assert.deepEqual(json(p, "got"), ["x"]);
  assert.equal(p.run("JSON.stringify({onEvent: channel})"), `{"onEvent":"__CHANNEL__:${p.run("channel.id")}"}`);
});

test("callCommand posts to the call scheme and resolves with the decoded reply (mock fetch)", async () => {
  const p = page({ respond: () => ({ body: '"Hello, Ada! from QuorBel!!"' }) });
  const result = await p.run("quorbel.callCommand('plugin:dialog|confirm', {name: 'Ada'}, {headers: {X: '1'}})");
  assert.equal(result, "Hello, Ada! from QuorBel!!");
  const [request] = p.requests;
  assert.equal(request.url, "quorbel-ipc://localhost/plugin%3Adialog%7Cconfirm");
  assert.equal(request.method, "POST");
  assert.equal(request.body, '{"name":"Ada"}');
  assert.equal(request.headers["content-type"], "application/json");
  assert.equal(request.headers["quorbel-invoke-key"], KEY);
  assert.equal(request.headers.x, "1");
  const ids = [request.headers["quorbel-callback"], request.headers["quorbel-error"]];
  for (const id of ids) {
    assert.match(id, /^\d+$/);
    assert.ok(Number(id) <= 0xffffffff);
    assert.equal(p.run(`'_${id}' in window`), false, "both callbacks are gone after the reply");
  }
  assert.notEqual(ids[0], ids[1]);
});

test("replies are decoded by content type, and errors reject with the body (mock fetch)", async (t) => {
  const cases = [
    { name: "json ok", reply: { body: '{"a":[1]}' }, resolves: { a: [1] } },
    { name: "json error", reply: { outcome: "error", body: '"Command x not found"' }, rejects: "Command x not found" },
    { name: "plain text", reply: { outcome: "", type: "text/plain", body: "missing QuorBel-Callback header" }, rejects: "missing QuorBel-Callback header" },
    { name: "bytes", reply: { type: "application/octet-stream", body: new Uint8Array([1, 2, 255]) }, bytes: [1, 2, 255] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = page({ respond: () => c.reply });
      const call = p.run("quorbel.callCommand('x')");
      if (c.rejects !== undefined) {
        await assert.rejects(call, (value) => value === c.rejects);
      } else if (c.bytes) {
        const value = await call;
        assert.equal(Object.prototype.toString.call(value), "[object ArrayBuffer]");
        assert.deepEqual([...new Uint8Array(value)], c.bytes);
      } else {
        assert.deepEqual(JSON.parse(JSON.stringify(await call)), c.resolves);
      }
    });
  }
});

test("arguments are encoded with maps, byte arrays and channels replaced (mock fetch)", async () => {
  const p = page();
  await p.run(`
    globalThis.channel = new quorbel.Channel();
    quorbel.callCommand("c", {
      map: new Map([["k", new Map([["deep", 1]])]]),
      bytes: new Uint8Array([7, 8]),
      buffer: new Uint8Array([9]).buffer,
      onEvent: channel,
      gone: undefined,
      list: [1, "two"],
    })`);
  const id = p.run("channel.id");
  assert.deepEqual(JSON.parse(p.requests[0].body), {
    map: { k: { deep: 1 } },
    bytes: [7, 8],
    buffer: [9],
    onEvent: `__CHANNEL__:${id}`,
    list: [1, "two"],
  });

  await p.run("quorbel.callCommand('raw', new Uint8Array([1, 2, 3]))");
  await p.run("quorbel.callCommand('view', new Uint16Array([0x0201]).subarray(0))");
  await p.run("quorbel.callCommand('none')");
  const [, raw, view, none] = p.requests;
  assert.equal(raw.headers["content-type"], "application/octet-stream");
  assert.deepEqual([...raw.body], [1, 2, 3]);
  assert.deepEqual([...view.body], [1, 2]);
  assert.equal(none.body, "{}");
});

test("a network failure switches to the message handler for good (mock fetch and handler)", async () => {
  let fetches = 0;
  const p = page({
    fetch: async () => {
      fetches++;
      throw new TypeError("Load failed");
    },
  });
  p.run("globalThis.first = quorbel.callCommand('greet', {name: 'Ada'}, {headers: {'QuorBel-Channel-Id': '3'}})");
  await settle();
  assert.equal(fetches, 1);
  assert.equal(p.warnings.length, 1);
  assert.equal(p.posted.length, 1);
  const [message] = p.posted;
  assert.deepEqual(Object.keys(message).sort(), ["callback", "cmd", "error", "invokeKey", "options", "payload"]);
  assert.equal(message.cmd, "greet");
  assert.deepEqual(message.payload, { name: "Ada" });
  assert.deepEqual(message.options, {
    headers: { "QuorBel-Channel-Id": "3" },
    customProtocolIpcBlocked: true,
    bytes: false,
  });
  assert.equal(message.invokeKey, KEY);

  // The native side answers by calling the callback; later calls go straight to the handler.
  p.run(`window["_${message.callback}"]("Hello, Ada! from QuorBel!!")`);
  assert.equal(await p.run("first"), "Hello, Ada! from QuorBel!!");
  p.run("quorbel.callCommand('upload', new Uint8Array([4, 5]))");
  await settle();
  assert.equal(fetches, 1);
  assert.deepEqual(p.posted[1].payload, [4, 5]);
  assert.equal(p.posted[1].options.bytes, true);
});

test("a call answered through the message handler never takes the name of a page global", async () => {
  // The ids drawn are 11 and 22 first, both names of the page's own globals, then 33, 44, ...
  let next = 0;
  const draws = [11, 22, 33, 44, 55, 66];
  const crypto = {
    getRandomValues: (array) => {
      for (let i = 0; i < array.length; i++) array[i] = draws[next++];
      return array;
    },
  };
  const requests = [];
  const p = page({
    crypto,
    fetch: async (url, init) => {
      requests.push(Object.fromEntries(new Headers(init.headers).entries()));
      throw new TypeError("Load failed");
    },
  });
  p.run("window._11 = () => 'page 11'; window._22 = () => 'page 22';");
  p.run("globalThis.call = quorbel.callCommand('greet', {name: 'Ada'})");
  await settle();
  // The call scheme may carry any ids; the globals that the message handler's answer calls may not shadow.
  assert.equal(requests[0]["quorbel-callback"], "11");
  const [message] = p.posted;
  assert.deepEqual([message.callback, message.error], [33, 44]);
  assert.equal(p.run("window._11() + ' ' + window._22()"), "page 11 page 22");
  p.run(`window["_${message.callback}"]("Hello, Ada! from QuorBel!!")`);
  assert.equal(await p.run("call"), "Hello, Ada! from QuorBel!!");
  assert.equal(p.run("'_33' in window || '_44' in window"), false);
  assert.equal(p.run("window._11() + ' ' + window._22()"), "page 11 page 22");
});

test("calls made before the transport exists are sent in order once it does (mock fetch)", async () => {
  const p = page({ withoutTransport: true, respond: (request) => ({ body: request.body }) });
  p.run("globalThis.calls = [1, 2, 3].map((n) => quorbel.callCommand('c' + n, {n}))");
  await new Promise((resolve) => setTimeout(resolve, 120));
  assert.equal(p.requests.length, 0);
  p.installTransport();
  const results = await p.run("Promise.all(calls)");
  assert.deepEqual(JSON.parse(JSON.stringify(results)), [{ n: 1 }, { n: 2 }, { n: 3 }]);
  assert.deepEqual(
    p.requests.map((r) => r.url),
    ["c1", "c2", "c3"].map((c) => "quorbel-ipc://localhost/" + c),
  );
});

test("resources close through the bridge and listeners receive their events (mock fetch)", async () => {
  const p = page({ respond: (request) => ({ body: request.url.endsWith("listen") ? "7" : "null" }) });
  assert.equal(await p.run("new quorbel.Resource(42).close()"), null);
  assert.equal(p.requests[0].url, "quorbel-ipc://localhost/plugin%3Aresources%7Cclose");
  assert.equal(p.requests[0].body, '{"rid":42}');

  p.run("globalThis.events = []; globalThis.unlisten = null;");
  await p.run("__QUORBEL_INTERNALS__.listen('quorbel://drag-drop', (e) => events.push(e)).then((u) => (unlisten = u))");
  const listen = JSON.parse(p.requests[1].body);
  assert.equal(listen.event, "quorbel://drag-drop");
  p.run(`window["_${listen.handler}"]({event: "quorbel://drag-drop", id: 7, payload: {paths: ["/a"]}})`);
  assert.deepEqual(json(p, "events"), [{ event: "quorbel://drag-drop", id: 7, payload: { paths: ["/a"] } }]);
  await p.run("unlisten()");
  assert.deepEqual(JSON.parse(p.requests[2].body), { event: "quorbel://drag-drop", eventId: 7 });
  assert.equal(p.run(`"_${listen.handler}" in window`), false);
});

test("the globals are what the page and the native scripts rely on", () => {
  const p = page();
  assert.equal(p.run("Object.isFrozen(window.quorbel)"), true);
  assert.deepEqual(json(p, "Object.keys(window.quorbel)"), ["callCommand", "Channel", "Resource"]);
  assert.equal(p.run("window.isQuorBel"), true);
  assert.deepEqual(json(p, "__QUORBEL_INTERNALS__.metadata"), {
    currentWindow: { label: "main" },
    currentWebview: { windowLabel: "main", label: "main" },
  });
  assert.equal(p.run("typeof __QUORBEL_INTERNALS__.invoke"), "function");
  // Callbacks are not writable but can be deleted; the call key is not reachable from the page.
  p.run("globalThis.id = __QUORBEL_INTERNALS__.transformCallback(() => 1, false)");
  assert.equal(p.run("window['_' + id] = null; typeof window['_' + id]"), "function");
  assert.equal(p.run("delete window['_' + id]"), true);
  assert.equal(p.run(`JSON.stringify(Object.getOwnPropertyNames(window)).includes(${JSON.stringify(KEY)})`), false);
});

test("calls that cannot be sent reject with a string and leave later calls alone (mock fetch and handler)", async (t) => {
  const cases = [
    { name: "a lone surrogate in the command name", call: "quorbel.callCommand('greet\\uD800', {})", text: /URI/ },
    { name: "a BigInt argument", call: "quorbel.callCommand('greet', {n: 1n})", text: /BigInt/ },
    { name: "a cyclic argument", call: "(() => { const a = {}; a.a = a; return quorbel.callCommand('greet', a); })()", text: /cyclic|circular/ },
    {
      name: "an invalid extra header name",
      call: "quorbel.callCommand('greet', {}, {headers: {'bad name': '1'}})",
      text: /header|name/i,
    },
  ];
  for (const transport of ["call scheme", "message handler"]) {
    for (const c of cases) {
      await t.test(`${c.name} (${transport})`, async () => {
        const fetch =
          transport === "call scheme"
            ? undefined
            : async () => {
                throw new TypeError("Load failed");
              };
        const p = page({ fetch, respond: () => ({ body: '"fine"' }) });
        if (transport === "message handler") {
          // The first call fails over to the message handler for good.
          p.run("quorbel.callCommand('first', {})");
          await settle();
        }
        const outcome = await p.run(`${c.call}.then(() => 'resolved', (e) => e)`);
        assert.equal(typeof outcome, "string", String(outcome));
        assert.match(outcome, c.text);
        // The bridge still works afterwards.
        p.run("globalThis.after = quorbel.callCommand('greet', {name: 'x'})");
        await settle();
        if (transport === "message handler") p.run(`window["_${p.posted.at(-1).callback}"]("fine")`);
        assert.equal(await p.run("after"), "fine");
      });
    }
  }
});
