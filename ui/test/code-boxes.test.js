import { test } from "node:test";
import assert from "node:assert/strict";
import { backspaceInBox, codeComplete, emptyCode, pasteIntoBoxes, typeIntoBox } from "../src/state/code-boxes.js";

const code = (text) => [...text.padEnd(6, " ")].map((c) => (c === " " ? "" : c));

test("typing keeps digits only, the last one typed, and moves on", () => {
  const cases = [
    // [before, box, typed, after, focus]
    ["", 0, "4", "4", 1],
    ["4", 0, "47", "7", 1],
    ["4", 1, "a", "4", null],
    ["12", 1, "2x9", "19", 2],
    ["12345", 5, "6", "123456", null],
    ["123456", 2, "", "12 456", null],
  ];
  for (const [before, box, typed, after, focus] of cases) {
    assert.deepEqual(typeIntoBox(code(before), box, typed), { digits: code(after), focus }, `${before} ${box} ${typed}`);
  }
});

test("Backspace in an empty box clears the one before and moves there", () => {
  assert.deepEqual(backspaceInBox(code("12"), 2), { digits: code("1"), focus: 1 });
  assert.equal(backspaceInBox(code("123"), 2), null, "a box with a digit clears itself");
  assert.equal(backspaceInBox(emptyCode(), 0), null);
});

test("a paste distributes up to six digits and focuses the box after them", () => {
  assert.deepEqual(pasteIntoBoxes("12 34-56"), { digits: code("123456"), focus: 5 });
  assert.deepEqual(pasteIntoBoxes("code: 4 8-1x9"), { digits: code("4819"), focus: 4 });
  assert.deepEqual(pasteIntoBoxes("1234567"), { digits: code("123456"), focus: 5 });
  assert.equal(pasteIntoBoxes("no digits"), null);
  assert.equal(codeComplete(code("123456")), true);
  assert.equal(codeComplete(code("12345")), false);
  assert.equal(codeComplete(["1", "2", "3", "4", "5", "x"]), false);
});
