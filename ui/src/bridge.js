// The page's only way to the core. The host injects `window.__PIXMOOR__` before
// any page script runs; without it the page is running in a plain browser.

function bridge() {
  return typeof window === "undefined" ? undefined : window.__PIXMOOR__;
}

export function shellPresent() {
  return bridge() !== undefined;
}

// Resolves with the command's JSON answer; rejects with the core's error text
// unchanged, so it can be shown as it is.
export function invoke(cmd, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(`Command ${cmd} needs the Pixmoor shell`);
  return b.invoke(cmd, args);
}

// Resolves with a function that removes this handler. The handler receives
// `{ event, payload }`.
export function listen(event, handler) {
  const b = bridge();
  if (!b) return Promise.reject(`Event ${event} needs the Pixmoor shell`);
  return b.listen(event, handler);
}
