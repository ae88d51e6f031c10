// Tells the page that it runs inside the shell and creates the shell's internal namespace.
(function () {
  Object.defineProperty(window, "isQuorBel", { value: true, enumerable: true });
  if (!window.__QUORBEL_INTERNALS__) {
    Object.defineProperty(window, "__QUORBEL_INTERNALS__", { value: { plugins: {} } });
  }
})
