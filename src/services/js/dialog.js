(function () {
  function show(command, message) {
    return window.quorbel.callCommand(command, { message: String(message) });
  }
  window.alert = function (message) {
    show('plugin:dialog|message', message);
  };
  window.confirm = function (message) {
    return show('plugin:dialog|confirm', message);
  };
})();
