/*
 * Holds the script that gives the page window.vesko. A call is posted as one JSON string, and its
 * promise resolves with the reply's result or rejects with a RuntimeError. Events come the other
 * way, as a JSON array handed to __veskoDispatch, which runs the subscribers of each event's name
 * in turn. The "ready" message goes out once the document is parsed, and the shell holds events
 * back until it arrives.
 */
#pragma once
// Injected at document start into the app's own page. Results and events arrive as
// JSON text and are parsed here: nothing from the back end is ever run as script.
namespace vesko::shell {
// The shell recognises a call by its first bytes, {"kind":"call", so kind must stay the first key
// and no spacing may be added; otherwise the call takes the slower path that parses on the UI
// thread. Each subscription is wrapped in its own entry, so one function subscribed twice runs
// twice and each returned function removes just its own. Dispatch loops over a copy of the set, so
// handlers may subscribe or unsubscribe meanwhile.
inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.vesko) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vesko;
  if (!handler) return;
  const subscribers = new Map();
  const post = (msg) => handler.postMessage(typeof msg === "string" ? msg : JSON.stringify(msg));
  const runtimeError = (message) => {
    const e = new Error(String(message));
    e.name = "RuntimeError";
    return e;
  };
  const vesko = {
    call(service, method, args) {
      if (args === undefined) args = [];
      if (!Array.isArray(args)) return Promise.reject(runtimeError("arguments must be an array"));
      let payload;
      try {
        // Written once; the shell reads calls by this key order.
        payload = JSON.stringify({ kind: "call", service: String(service), method: String(method), args });
      } catch (e) {
        return Promise.reject(runtimeError("arguments are not JSON: " + e.message));
      }
      return post(payload).then(
        (text) => {
          const reply = JSON.parse(text);
          if (reply.ok) return reply.result;
          throw runtimeError(reply.error);
        },
        (err) => { throw runtimeError(err && err.message ? err.message : err); });
    },
    on(event, handler) {
      const name = String(event);
      if (typeof handler !== "function") throw new TypeError("handler must be a function");
      let set = subscribers.get(name);
      if (!set) subscribers.set(name, (set = new Set()));
      const entry = { handler };
      set.add(entry);
      return () => { set.delete(entry); };
    },
    startDrag() { post({ kind: "drag" }).catch(() => {}); },
  };
  Object.freeze(vesko);
  Object.defineProperty(window, "vesko", { value: vesko, enumerable: true });
  Object.defineProperty(window, "__veskoDispatch", {
    value: (batch) => {
      const events = JSON.parse(batch);
      for (const ev of events) {
        const set = subscribers.get(ev.name);
        if (!set) continue;
        for (const entry of [...set]) {
          try { entry.handler({ name: ev.name, data: ev.data }); } catch (e) { console.error(e); }
        }
      }
    },
  });
  const ready = () => post({ kind: "ready" }).catch(() => {});
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();)JS";
}  // namespace vesko::shell
