// The page's bridge to the launcher when the launcher serves the page itself:
// operations are HTTP calls, events arrive over one event stream. Every
// request carries the run's key, which the page got in its address's
// fragment (never sent to any server) and keeps for this tab alone. The
// calls and listeners are the shared core's (bridge_core.js, before this).
(function () {
  "use strict";

  var KEY = "vorn-key";
  var key = null;
  var launch = null;

  // "#key=...&open=...": the key, and the launch page that brought the
  // window here (the launcher removes it once this page has connected). It
  // leaves the address at once, so that nothing shows or keeps it; the tab's
  // session storage (this origin's, port included, and no other's) keeps the
  // key for a reload.
  (function takeKey() {
    var rest = [];
    location.hash
      .replace(/^#/, "")
      .split("&")
      .forEach(function (p) {
        if (p.indexOf("key=") === 0) {
          key = p.slice(4);
        } else if (p.indexOf("open=") === 0) {
          launch = p.slice(5);
        } else if (p) {
          rest.push(p);
        }
      });
    try {
      if (key) {
        sessionStorage.setItem(KEY, key);
      } else {
        key = sessionStorage.getItem(KEY);
      }
    } catch (e) {
      // No storage here: the key lasts as long as this document.
    }
    if (location.hash) {
      history.replaceState(
        null,
        "",
        location.pathname + location.search + (rest.length ? "#" + rest.join("&") : "")
      );
    }
  })();

  var listening = {};
  var opened = false;
  var settle;
  // Calls wait until the event stream is open (or has failed), so that no
  // event sent after a call's answer is missed.
  var ready = new Promise(function (resolve) {
    settle = resolve;
  });
  setTimeout(settle, 2000);

  // The event the page was served with, once.
  function greeting() {
    var el = document.getElementById("vorn-greeting");
    if (!el) return null;
    el.remove();
    try {
      return [el.getAttribute("data-event"), JSON.parse(el.textContent)];
    } catch (e) {
      return null;
    }
  }

  function post(path, body) {
    return fetch(path, {
      method: "POST",
      credentials: "omit",
      headers: { "Content-Type": "application/json", "X-Vorn-Key": key || "" },
      body: body,
    });
  }

  var core = vornBridge({
    send: function (id, name, args) {
      ready
        .then(function () {
          return post("/api/call/" + encodeURIComponent(name), JSON.stringify(args));
        })
        .then(function (r) {
          if (!r.ok) throw new Error("The launcher did not answer (" + r.status + ").");
          return r.json();
        })
        .then(
          function (reply) {
            core.answer(id, reply);
          },
          function (e) {
            core.fail(id, e);
          }
        );
    },
    listen: listen,
    // Events that arrive before the page has subscribed to any (the stream
    // starts with the launcher's current view, usually before the page's
    // script has run) wait for it, in order.
    holdEvents: true,
    first: function (waiting, dispatch) {
      // The launcher's state as it was when it served the page: the page
      // draws it without waiting for its stream, whose own first event
      // (never older) follows. When that is already here, it is enough.
      var g = greeting();
      if (
        g &&
        !waiting.some(function (e) {
          return e[0] === g[0];
        })
      ) {
        dispatch(g[0], g[1]);
      }
      waiting.forEach(function (e) {
        dispatch(e[0], e[1]);
      });
    },
  });

  // An event stream cannot carry a header: the key goes in its address, a
  // request to this origin alone.
  var source = new EventSource(
    "/api/events?key=" +
      encodeURIComponent(key || "") +
      (launch ? "&open=" + encodeURIComponent(launch) : "")
  );
  ["view", "progress", "updated"].forEach(listen);

  function listen(name) {
    if (listening[name]) return;
    listening[name] = true;
    source.addEventListener(name, function (e) {
      var data = null;
      try {
        data = JSON.parse(e.data);
      } catch (err) {
        console.error(err);
      }
      core.deliver(name, data);
    });
  }

  source.onopen = function () {
    // A stream that comes back after a break may have missed events: the
    // current view brings the page up to date.
    if (opened) {
      core.call("View").then(
        function (v) {
          core.deliver("view", v);
        },
        function () {}
      );
    }
    opened = true;
    settle();
  };
  source.onerror = function () {
    settle();
  };
  // The launcher has quit: its window goes with it.
  source.addEventListener("vorn-closed", function () {
    source.close();
    window.close();
  });

  window.vornBridge = {
    call: core.call,
    on: core.on,
    minimise: function () {
      post("/api/minimise", "").catch(function () {});
    },
    quit: function () {
      post("/api/quit", "").catch(function () {});
    },
  };
})();
