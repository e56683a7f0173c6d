// The page's bridge in the native window: calls and window requests go to
// the launcher as script messages; answers and events come back as calls of
// the hidden object below, in the order the launcher sent them. The calls and
// listeners are the shared core's (bridge_core.js, before this).
(function () {
  "use strict";

  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorn;
  if (!port) return;
  function post(message) {
    port.postMessage(JSON.stringify(message));
  }

  var core = vornBridge({
    send: function (id, name, args) {
      post({ op: "call", id: id, name: name, args: args });
    },
  });

  Object.defineProperty(window, "__vornNative", {
    value: Object.freeze({
      reply: function (id, ok, value) {
        core.answer(id, ok ? { result: value } : { error: value });
      },
      event: core.deliver,
    }),
  });

  // The page marks the parts of itself that move the window with a style
  // property; it is inherited, so the element under the pointer tells.
  function region(target) {
    var el = target instanceof Element ? target : target && target.parentElement;
    if (!el) return "";
    return getComputedStyle(el).getPropertyValue("--vorn-region").trim();
  }
  // A window without a frame has no borders to pull: its outermost pixels
  // resize it.
  var border = 5;
  function edge(e) {
    var n = e.clientY < border, s = e.clientY >= window.innerHeight - border;
    var w = e.clientX < border, east = e.clientX >= window.innerWidth - border;
    return (n ? "n" : s ? "s" : "") + (w ? "w" : east ? "e" : "");
  }
  document.addEventListener(
    "mousedown",
    function (e) {
      if (e.button !== 0) return;
      var side = edge(e);
      if (side) {
        e.preventDefault();
        e.stopPropagation();
        post({ op: "resize", edge: side });
        return;
      }
      if (region(e.target) !== "drag") return;
      e.preventDefault();
      post({ op: e.detail === 2 ? "maximise" : "drag" });
    },
    true
  );

  window.vornBridge = {
    call: core.call,
    on: core.on,
    minimise: function () {
      post({ op: "minimise" });
    },
    quit: function () {
      post({ op: "quit" });
    },
  };
})();
