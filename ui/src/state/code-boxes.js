// The six boxes of the iCloud code: what typing, Backspace and a paste do to
// the digits, and which box has the focus afterwards. Each routine answers
// { digits, focus } (focus a box index, or null to leave it where it is), or
// null when nothing changes.
export const CODE_LENGTH = 6;

export const emptyCode = () => Array(CODE_LENGTH).fill("");

const digitsOf = (text) => String(text ?? "").replace(/\D/g, "");

// `typed` is the box's whole new value; of its digits the last one typed wins.
export function typeIntoBox(digits, index, typed) {
  const found = digitsOf(typed);
  const digit = found === "" ? "" : found[found.length - 1];
  const next = [...digits];
  next[index] = digit;
  const focus = digit !== "" && index < CODE_LENGTH - 1 ? index + 1 : null;
  return { digits: next, focus };
}

// Backspace in an empty box other than the first empties the one before it.
export function backspaceInBox(digits, index) {
  if (index === 0 || digits[index] !== "") return null;
  const next = [...digits];
  next[index - 1] = "";
  return { digits: next, focus: index - 1 };
}

// A paste fills the boxes from the first on with up to six digits.
export function pasteIntoBoxes(text) {
  const found = digitsOf(text).slice(0, CODE_LENGTH);
  if (found === "") return null;
  const digits = emptyCode().map((_, i) => found[i] ?? "");
  return { digits, focus: Math.min(found.length, CODE_LENGTH - 1) };
}

export const codeComplete = (digits) =>
  digits.length === CODE_LENGTH && digits.every((d) => /^\d$/.test(d));
