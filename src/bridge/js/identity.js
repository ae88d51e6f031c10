// Records which window and web view this page lives in.
(function (wire) {
  const window_ = Object.freeze({ label: wire.windowLabel });
  const webview = Object.freeze({ windowLabel: wire.windowLabel, label: wire.webviewLabel });
  Object.defineProperty(window.__QUORBEL_INTERNALS__, "metadata", {
    value: Object.freeze({ currentWindow: window_, currentWebview: webview }),
  });
})
