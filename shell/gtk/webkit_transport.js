// How the page bridge reaches the window host inside WebKit: each request goes
// as JSON text to the script message handler "pixmoor", whose reply is the
// answer frame as JSON text. Events come the other way through
// window.__PIXMOOR_EVENT__, which the host calls with one event frame.
(() => {
  const handler = window.webkit.messageHandlers.pixmoor;
  let deliver = () => {};
  Object.defineProperty(window, "__PIXMOOR_EVENT__", {
    value: (frame) => deliver(frame),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  return {
    send: (frame) => handler.postMessage(JSON.stringify(frame)).then((text) => JSON.parse(text)),
    onEvent: (fn) => {
      deliver = fn;
    },
  };
})()
