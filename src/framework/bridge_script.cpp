/*
 * Supplies the JavaScript that gives the page its native bridge. The script installs a frozen
 * bridge object once per page and sends each request as JSON text over the message channel. It
 * turns the JSON answer into a resolved value or a rejection. listen records a handler by event
 * and id only after the native side has confirmed, and dispatch calls each handler in its own try
 * so that one handler that throws does not stop the rest.
 */
#include "framework/bridge_script.hpp"

namespace framework::detail {

// The post is made inside a Promise constructor, so a throw from postMessage becomes a rejection
// rather than an exception in the caller. The __dispatch member is left non-enumerable, and
// freezing the object keeps page code from replacing its functions.
const char* bridge_script() {
    // Answers arrive as JSON text so values reach the page exactly as the
    // native side built them; errors are plain strings, as the page expects.
    static constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__PELVANE__) return;
  var channel = window.webkit.messageHandlers.pelvane;
  var listeners = new Map();

  function send(message) {
    return new Promise(function (resolve) {
      resolve(channel.postMessage(JSON.stringify(message)));
    }).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function invoke(cmd, args) {
    return send({ op: "invoke", cmd: cmd, args: args === undefined ? {} : args });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    return send({ op: "event.listen", event: event }).then(function (id) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    });
  }

  function unlisten(event, id) {
    return send({ op: "event.unlisten", event: event, id: id }).then(function () {
      var handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      return null;
    });
  }

  function dispatch(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  var bridge = {};
  Object.defineProperty(bridge, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(bridge, "listen", { value: listen, enumerable: true });
  Object.defineProperty(bridge, "unlisten", { value: unlisten, enumerable: true });
  Object.defineProperty(bridge, "__dispatch", { value: dispatch });
  Object.freeze(bridge);
  Object.defineProperty(window, "__PELVANE__", { value: bridge, enumerable: false });
})();
)JS";
    // The same static literal is returned on every call and lives for the whole program.
    return kScript;
}

}  // namespace framework::detail
