(function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    var anchor = event.composedPath().find(function (element) {
      return element instanceof Element && element.localName === 'a';
    });
    if (!anchor || !anchor.hasAttribute('href')) {
      return;
    }
    // An SVG link's target and href are animated strings, read through baseVal.
    var target = typeof anchor.target === 'string' ? anchor.target : anchor.target && anchor.target.baseVal;
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) {
      return;
    }
    var href = typeof anchor.href === 'string' ? anchor.href : anchor.href.baseVal;
    var url;
    try {
      url = new URL(href, window.location.href);
    } catch (e) {
      return;
    }
    if (url.origin === window.location.origin || schemes.indexOf(url.protocol) < 0) {
      return;
    }
    event.preventDefault();
    window.quorbel.callCommand('plugin:opener|open_url', { url: url.href });
  });
})();
