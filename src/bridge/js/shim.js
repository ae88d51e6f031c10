// The door to the native message handler, through which the bridge's fallback path posts its calls.
(function (wire) {
  const handler = window.webkit?.messageHandlers?.[wire.messageHandler];
  Object.defineProperty(window, "__QUORBEL_IPC__", {
    value: Object.freeze({
      postMessage(text) {
        if (!handler) throw new Error("the native message handler is not available");
        handler.postMessage(text);
      },
    }),
  });
})
