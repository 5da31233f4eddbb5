// The screens change the page's state only through AppView's routines: a
// screen that wrote a signal itself would skip what the routine does with it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";

const viewsDir = new URL("../src/views/", import.meta.url);
const sources = [
  ...readdirSync(viewsDir).map((name) => [`views/${name}`, readFileSync(new URL(name, viewsDir), "utf8")]),
  ["app.jsx", readFileSync(new URL("../src/app.jsx", import.meta.url), "utf8")],
];

// `s.field.value =`, `s[field].value =`, `state.field.value =`, also inside a call.
const stateWrite = /\b(?:s|state)(?:\.\w+|\[[^\]]+\])\.value\s*(?:=(?!=)|\+\+|--|[-+*/]=)/;

test("screens write no state signal directly", () => {
  const writes = sources.flatMap(([file, text]) =>
    text.split("\n").flatMap((line, index) =>
      stateWrite.test(line) ? [`${file}:${index + 1}: ${line.trim()}`] : [],
    ),
  );
  assert.deepEqual(writes, []);
});

test("the check sees a direct write", () => {
  const writes = ["onPick={(v) => (s.dateLayout.value = v)}", "(on) => (s[field].value = on)", "app.state.tab.value = 1"];
  for (const line of writes) {
    assert.match(line, stateWrite);
  }
  assert.doesNotMatch("event.currentTarget.value = s.codeDigits.value[index];", stateWrite);
  assert.doesNotMatch("s.tab.value === tab", stateWrite);
});

// A slice writes only the fields it declares; another slice's field changes
// through that slice's routine, so each field has one place that decides it.
test("each slice writes only its own fields", () => {
  const stateDir = new URL("../src/state/", import.meta.url);
  const files = readdirSync(stateDir).filter((name) => name.endsWith("-slice.js") || name === "app-view.js");
  assert.ok(files.length > 1);
  const foreign = files.flatMap((name) => {
    const text = readFileSync(new URL(name, stateDir), "utf8");
    const declared = text.match(/view\.own\(\{([\s\S]*?)\}\);/);
    assert.ok(declared, `${name} declares its fields`);
    const own = new Set([...declared[1].matchAll(/(\w+):/g)].map((m) => m[1]));
    const written = [...text.matchAll(/\bs\.(\w+)\.value\s*=(?!=)|\+\+s\.(\w+)\.value/g)].map((m) => m[1] ?? m[2]);
    return written.filter((field) => !own.has(field)).map((field) => `${name}: ${field}`);
  });
  assert.deepEqual(foreign, []);
});
