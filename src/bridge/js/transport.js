// The transport of the bridge: one POST per call on the call scheme, or, once that has failed at the network level,
// a message to the native message handler. The call key of this launch lives only in this closure.
(function (wire) {
  const internals = window.__QUORBEL_INTERNALS__;
  let blocked = false;

  function settle(message, response) {
    const ok = response.headers.get(wire.outcomeHeader) === "ok";
    let type = response.headers.get("Content-Type") || "";
    if (type.includes(";")) type = type.split(";")[0].trim();
    const body =
      type === "application/json" ? response.json() : type === "text/plain" ? response.text() : response.arrayBuffer();
    body.then(
      (value) => message.settle(ok, value),
      (e) => message.settle(false, String(e)),
    );
  }

  function post(message) {
    try {
      postOnce(message);
    } catch (e) {
      // Reached from a failed fetch, where nothing else would settle the call.
      message.settle(false, message.reasonText(e));
    }
  }

  function postOnce(message) {
    // Throws, as the call scheme does, for a command name that is not valid UTF-16 (a lone surrogate), which the
    // native side could not read.
    encodeURIComponent(message.cmd);
    // Extra header names and values are held to the rules of the call scheme too.
    new Headers(message.options?.headers ?? {});
    // The native side answers this path by calling the callbacks as globals.
    const { callback, error } = message.expose();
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
        callback,
        error,
        payload,
        options: { headers: message.options?.headers ?? {}, customProtocolIpcBlocked: true, bytes },
        invokeKey: wire.key,
      }),
    );
  }

  function fetchCall(message) {
    let headers = {
      "Content-Type": message.bytes ? "application/octet-stream" : "application/json",
      [wire.callbackHeader]: String(message.callback),
      [wire.errorHeader]: String(message.error),
      [wire.keyHeader]: wire.key,
    };
    if (message.options?.headers) {
      const merged = new Headers(message.options.headers);
      for (const [name, value] of Object.entries(headers)) merged.set(name, value);
      headers = merged;
    }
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
