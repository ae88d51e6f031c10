(function () {
  window.print = function () {
    window.quorbel.callCommand("plugin:webview|print", {}).catch((e) => console.warn("QuorBel: print: " + e));
  };
})();
