// The transport of the bridge: one POST per call on the call scheme, or, once that has failed at the network level,
// a message to the native message handler. The call key of this launch lives only in this closure.
(function (wire) {
  const internals = window.__QUORBEL_INTERNALS__;
  let blocked = false;

  function callbackOf(id) {
    const fn = window["_" + id];
    return typeof fn === "function" ? fn : () => {};
  }

  async function settle(message, response) {
    const ok = response.headers.get(wire.outcomeHeader) === "ok";
    const type = (response.headers.get("Content-Type") || "").split(";")[0].trim();
    let value;
    try {
      if (type === "application/json") value = await response.json();
      else if (type === "text/plain") value = await response.text();
      else value = await response.arrayBuffer();
    } catch (e) {
      callbackOf(message.error)(String(e));
      return;
    }
    callbackOf(ok ? message.callback : message.error)(value);
  }

  function post(message) {
    let payload;
    let bytes = false;
    if (message.bytes) {
      payload = Array.from(message.bytes);
      bytes = true;
    } else {
      payload = message.json === undefined ? {} : JSON.parse(message.json);
    }
    window.__QUORBEL_IPC__.postMessage(
      JSON.stringify({
        cmd: message.cmd,
        callback: message.callback,
        error: message.error,
        payload,
        options: { headers: message.options?.headers ?? {}, customProtocolIpcBlocked: true, bytes },
        invokeKey: wire.key,
      }),
    );
  }

  function fetchCall(message) {
    const headers = new Headers(message.options?.headers ?? {});
    headers.set("Content-Type", message.bytes ? "application/octet-stream" : "application/json");
    headers.set(wire.callbackHeader, String(message.callback));
    headers.set(wire.errorHeader, String(message.error));
    headers.set(wire.keyHeader, wire.key);
    fetch(wire.callBase + encodeURIComponent(message.cmd), {
      method: "POST",
      body: message.bytes ?? message.json ?? "{}",
      headers,
    }).then(
      (response) => settle(message, response),
      (e) => {
        console.warn("QuorBel: the call scheme failed; calls go through the message handler from now on.", e);
        blocked = true;
        post(message);
      },
    );
  }

  Object.defineProperty(internals, "ipc", {
    value: (message) => (blocked ? post(message) : fetchCall(message)),
  });
})
