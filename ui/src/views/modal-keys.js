// The keyboard rules of everything that asks the user before going on (the
// iCloud sheet, the settings' confirm steps): focus moves in when it opens,
// Tab and Shift+Tab stay inside, Escape does what its cancel does, and the
// focus goes back to the control that opened it when it closes. Only the last
// one opened listens, so two open confirm steps never fight over the keys.
import { useLayoutEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  "button:not(:disabled), input:not(:disabled), select:not(:disabled), [tabindex]:not([tabindex='-1'])";

const open = [];

export function focusables(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function onKeyDown(event) {
  const top = open.at(-1);
  const container = top?.container.current;
  if (!container) return;
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    top.onEscape.current?.();
    return;
  }
  if (event.key !== "Tab") return;
  const inside = focusables(container);
  event.preventDefault();
  if (inside.length === 0) return;
  const at = inside.indexOf(document.activeElement);
  // From outside (the focused control just went away), Tab enters at the edge.
  const next =
    at < 0 ? (event.shiftKey ? inside.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + inside.length) % inside.length;
  inside[next].focus();
}

// Answers the ref for the modal's container. `onEscape` runs on Escape.
// `initialFocus` (container) names what to focus on open when the content has
// not taken the focus itself; else the first focusable control is. `opener`
// names the control to focus on close when the one that opened it is gone
// by then (a confirm step replaces its own button).
export function useModalKeys({ onEscape, initialFocus, opener }) {
  const container = useRef(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Taken at the first draw, before the content's own effects move the focus.
  const before = useRef(undefined);
  if (before.current === undefined) before.current = document.activeElement;
  useLayoutEffect(() => {
    const entry = { container, onEscape: escape };
    open.push(entry);
    if (open.length === 1) document.addEventListener("keydown", onKeyDown, true);
    const box = container.current;
    if (box && !box.contains(document.activeElement)) {
      (initialFocus?.(box) ?? focusables(box)[0])?.focus();
    }
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) document.removeEventListener("keydown", onKeyDown, true);
      // After the closing draw, when a replaced opener has been drawn anew.
      setTimeout(() => {
        const was = before.current;
        const back = was?.isConnected && was !== document.body ? was : opener?.();
        if (back?.isConnected && !back.disabled) back.focus();
      }, 0);
    };
  }, []);
  return container;
}
