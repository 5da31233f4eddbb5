// The page bridge. A host injects this script at document start, into the top
// frame of our own origin only, after replacing the two placeholders in its
// last line (each appears exactly once in this file):
//
//   the quoted key placeholder    by a JSON string: the per-launch request key
//   the transport placeholder     by an expression giving { send(frame) -> Promise<answer>,
//                                 onEvent(deliver) }: `send` carries one request frame
//                                 {"id","key","cmd","args"} to the core and settles with
//                                 its answer frame {"id","ok"} or {"id","err"}; `onEvent`
//                                 receives the function through which the host hands in
//                                 every event frame {"event","payload"}.
//
// The key lives only in this closure: the page sees `window.__PIXMOOR__` with
// invoke, listen and unlisten, never the key or the transport.
(function (key, transport) {
  "use strict";
  if (window.top !== window || window.__PIXMOOR__) return;

  let nextId = 1;
  // event name -> { handlers: Map(handler id -> handler), subscribed: Promise of the
  // core's subscription id }
  const handlers = new Map();
  let nextHandlerId = 1;

  function invoke(cmd, args) {
    const frame = { id: nextId++, key, cmd: String(cmd), args: args === undefined ? {} : args };
    return Promise.resolve(transport.send(frame)).then((answer) => {
      if (answer && Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer ? answer.ok : null;
    });
  }

  // The core is told once per event name; further handlers of the same name
  // share that subscription, also while it is still being made.
  async function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    let entry = handlers.get(name);
    if (!entry) {
      entry = { handlers: new Map(), subscribed: invoke("plugin:event|listen", { event: name }) };
      handlers.set(name, entry);
    }
    const id = nextHandlerId++;
    entry.handlers.set(id, handler);
    try {
      await entry.subscribed;
    } catch (error) {
      if (handlers.get(name) === entry) handlers.delete(name);
      throw error;
    }
    let removed = false;
    return function unlistenThis() {
      if (removed) return Promise.resolve();
      removed = true;
      const current = handlers.get(name);
      if (current !== entry || !entry.handlers.delete(id) || entry.handlers.size > 0) {
        return Promise.resolve();
      }
      return unlisten(name);
    };
  }

  // Drops every handler of the event and ends its subscription in the core.
  async function unlisten(event) {
    const name = String(event);
    const entry = handlers.get(name);
    if (!entry) return;
    handlers.delete(name);
    const eventId = await entry.subscribed;
    await invoke("plugin:event|unlisten", { event: name, eventId });
  }

  function deliver(frame) {
    if (!frame || typeof frame.event !== "string") return;
    const entry = handlers.get(frame.event);
    if (!entry) return;
    for (const handler of [...entry.handlers.values()]) {
      try {
        handler({ event: frame.event, payload: frame.payload });
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  }

  transport.onEvent(deliver);
  Object.defineProperty(window, "__PIXMOOR__", {
    value: Object.freeze({ invoke, listen, unlisten }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})("__PIXMOOR_KEY__", __PIXMOOR_TRANSPORT__);
