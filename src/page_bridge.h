// The page side of the window's bridge, injected into the top frame before
// any of the page's scripts run (doc/bridge-transport.md).
//
//   window.quilletHost.postMessage(text)   sends one call text
//   window.__quilletBridgeReceive = fn      fn(text) gets every reply and event
//
// The presence of quilletHost tells the interface that it runs in the
// desktop window. A call rides WebKit's script-message channel "quillet" and
// its reply comes back as the resolution of that message; a call the host
// refuses (not a text, too large, engine stopped) comes back as an error
// reply with the call's id. The host hands events to quilletHost._deliver.
// Texts that arrive before the page has set its receiver are kept (the latest
// 64) and given to it when it is set.
#pragma once

namespace quillet::host {

inline constexpr const char* kPageBridgeScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillet;
  if (!channel || window.quilletHost) return;
  const post = channel.postMessage.bind(channel);
  let receiver = null;
  let early = [];
  const deliver = (text) => {
    if (!receiver) {
      early.push(text);
      if (early.length > 64) early.shift();
      return;
    }
    try { receiver(text); } catch (e) { console.error(e); }
  };
  const idOf = (text) => {
    try {
      const m = JSON.parse(text);
      return m && typeof m === "object" && typeof m.id === "number" ? m.id : null;
    } catch (e) {
      return null;
    }
  };
  Object.defineProperty(window, "__quilletBridgeReceive", {
    configurable: false,
    enumerable: false,
    get() { return receiver; },
    set(fn) {
      receiver = typeof fn === "function" ? fn : null;
      if (!receiver) return;
      const kept = early;
      early = [];
      for (const text of kept) deliver(text);
    },
  });
  Object.defineProperty(window, "quilletHost", {
    configurable: false,
    enumerable: false,
    writable: false,
    value: Object.freeze({
      postMessage(text) {
        post(text).then(deliver, (e) => deliver(JSON.stringify({
          id: idOf(text),
          error: { message: String((e && e.message) || e), status: 0 },
        })));
      },
      _deliver: deliver,
    }),
  });
})();)JS";

}  // namespace quillet::host
