// The part of the page's bridge that every shell shares: bound calls as
// promises settled by the launcher's replies, and the page's event
// listeners. Each shell's bridge script follows this one inside the same
// function and hands `vornBridge` its transport:
//   send(id, name, args)  carries a call to the launcher; the transport
//                         answers it with answer(id, reply) or fail(id, error)
//   listen(name)          (optional) a listener for `name` was added
//   holdEvents            (optional) events that arrive before the page has
//                         subscribed to any wait for it, in order
//   first(waiting, dispatch) (optional) runs once the page has subscribed,
//                         with those waiting events; by default they are
//                         dispatched as they are
function vornBridge(transport) {
  "use strict";

  var handlers = {};
  var pending = new Map();
  var nextId = 1;
  var early = transport.holdEvents ? [] : null;

  function dispatch(name, payload) {
    (handlers[name] || []).slice().forEach(function (h) {
      try {
        h(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  // An event from the launcher; JSON null arrives as no payload.
  function deliver(name, payload) {
    if (payload === null) payload = undefined;
    if (early) {
      early.push([name, payload]);
      return;
    }
    dispatch(name, payload);
  }

  // The launcher's reply to call `id`: {"result": ...} or {"error": "text"}.
  function answer(id, reply) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (reply && Object.prototype.hasOwnProperty.call(reply, "error")) {
      p.reject(new Error(reply.error));
    } else {
      p.resolve(reply && reply.result !== undefined ? reply.result : null);
    }
  }

  // Call `id` never reached the launcher.
  function fail(id, error) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p.reject(error);
  }

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      transport.send(id, String(name), args);
    });
  }

  function on(event, handler) {
    (handlers[event] = handlers[event] || []).push(handler);
    if (transport.listen) transport.listen(event);
    if (early) {
      // The page subscribes to all its events at once: the waiting ones go
      // to it once it has.
      var waiting = early;
      early = null;
      Promise.resolve().then(function () {
        if (transport.first) {
          transport.first(waiting, dispatch);
        } else {
          waiting.forEach(function (e) {
            dispatch(e[0], e[1]);
          });
        }
      });
    }
  }

  return { call: call, on: on, deliver: deliver, answer: answer, fail: fail };
}
