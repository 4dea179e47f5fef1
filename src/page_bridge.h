// The page side of the window's bridge, injected into the top frame before
// any of the page's scripts run (doc/bridge-transport.md).
//
//   window.__quillet.call(text)  -> Promise of the reply text
//   window.__quillet.listen(fn)  -> function that removes fn; fn(eventText)
//
// Its presence tells the interface that it runs in the desktop window. Calls
// ride WebKit's script-message channel "quillet" with a reply; the host hands
// events to __quillet._event. Events that arrive before the first listener
// are kept (the latest 64) and given to it.
#pragma once

namespace quillet::host {

inline constexpr const char* kPageBridgeScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillet;
  if (!channel || window.__quillet) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Set();
  let early = [];
  const deliver = (fn, text) => {
    try { fn(text); } catch (e) { console.error(e); }
  };
  Object.defineProperty(window, "__quillet", {
    value: Object.freeze({
      call(text) {
        if (typeof text !== "string") return Promise.reject(new TypeError("a bridge call is a JSON text"));
        return post(text);
      },
      listen(fn) {
        if (typeof fn !== "function") throw new TypeError("listen needs a function");
        listeners.add(fn);
        const kept = early;
        early = null;
        if (kept) for (const text of kept) deliver(fn, text);
        return () => { listeners.delete(fn); };
      },
      _event(text) {
        if (early) {
          early.push(text);
          if (early.length > 64) early.shift();
          return;
        }
        for (const fn of listeners) deliver(fn, text);
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();)JS";

}  // namespace quillet::host
