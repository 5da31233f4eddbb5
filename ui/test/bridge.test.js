// The injected bridge and the UI's wrapper around it, run in a fresh context that
// stands in for the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const template = readFileSync(new URL("../bridge/bridge.js", import.meta.url), "utf8");

// A page with the bridge injected; `answer(frame)` plays the core.
function pageWithBridge(answer) {
  const sent = [];
  const page = { setTimeout };
  page.window = page;
  page.top = page;
  page.transport = {
    send(frame) {
      sent.push(structuredClone(frame));
      return Promise.resolve(answer(frame));
    },
    onEvent(deliver) {
      page.deliver = deliver;
    },
  };
  const script = template
    .replace('"__PIXMOOR_KEY__"', JSON.stringify("k3y"))
    .replace("__PIXMOOR_TRANSPORT__", "transport");
  vm.runInNewContext(script, page);
  return { page, sent, bridge: page.__PIXMOOR__ };
}

// Answers each subscription with a new id, as the core does, and anything else with null.
function subscriptionCore() {
  let lastId = 40;
  return (frame) => ({ id: frame.id, ok: frame.cmd === "plugin:event|listen" ? ++lastId : null });
}

test("invoke sends the key with each request and settles with the answer", async () => {
  const { sent, bridge, page } = pageWithBridge((frame) =>
    frame.cmd === "fails"
      ? { id: frame.id, err: "目标文件夹路径为空" }
      : { id: frame.id, ok: { n: 7 } },
  );
  assert.deepEqual(await bridge.invoke("works", { path: "x" }), { n: 7 });
  await assert.rejects(bridge.invoke("fails"), (error) => error === "目标文件夹路径为空");
  assert.deepEqual(sent, [
    { id: 1, key: "k3y", cmd: "works", args: { path: "x" } },
    { id: 2, key: "k3y", cmd: "fails", args: {} },
  ]);
  assert.deepEqual(Object.keys(page.__PIXMOOR__), ["invoke", "listen", "unlisten"]);
  assert.equal(JSON.stringify(page.__PIXMOOR__).includes("k3y"), false);
});

test("handlers of one event share a single subscription", async () => {
  const { sent, bridge, page } = pageWithBridge(subscriptionCore());
  const got = [];
  const [first, second] = await Promise.all([
    bridge.listen("backup-progress", ({ payload }) => got.push(["a", payload])),
    bridge.listen("backup-progress", ({ payload }) => got.push(["b", payload])),
  ]);
  await bridge.listen("organize-progress", () => {}).then((stop) => stop());
  page.deliver({ event: "backup-progress", payload: 1 });
  page.deliver({ event: "organize-progress", payload: 9 });
  await first();
  await first();
  page.deliver({ event: "backup-progress", payload: 2 });
  await second();
  page.deliver({ event: "backup-progress", payload: 3 });
  assert.deepEqual(got, [["a", 1], ["b", 1], ["b", 2]]);
  assert.deepEqual(
    sent.map((frame) => [frame.cmd, frame.args]),
    [
      ["plugin:event|listen", { event: "backup-progress" }],
      ["plugin:event|listen", { event: "organize-progress" }],
      ["plugin:event|unlisten", { event: "organize-progress", eventId: 42 }],
      ["plugin:event|unlisten", { event: "backup-progress", eventId: 41 }],
    ],
  );
});

test("a refused subscription rejects and leaves no handler behind", async () => {
  const refusal = "invalid event name `a b`";
  const { bridge, page } = pageWithBridge((frame) => ({ id: frame.id, err: refusal }));
  let called = false;
  await assert.rejects(
    bridge.listen("a b", () => (called = true)),
    (error) => error === refusal,
  );
  page.deliver({ event: "a b", payload: null });
  assert.equal(called, false);
});

test("the bridge is not installed in a sub-frame", () => {
  const page = { transport: { send() {}, onEvent() {} } };
  page.window = page;
  page.top = {};
  vm.runInNewContext(
    template.replace('"__PIXMOOR_KEY__"', '"k"').replace("__PIXMOOR_TRANSPORT__", "transport"),
    page,
  );
  assert.equal(page.__PIXMOOR__, undefined);
});

test("the UI wrapper reports whether the shell is present and forwards to it", async () => {
  const { shellPresent, invoke, listen } = await import("../src/bridge.js");
  assert.equal(shellPresent(), false);
  await assert.rejects(invoke("plugin:app|version"));
  const { bridge } = pageWithBridge((frame) => ({ id: frame.id, ok: "0.9.7" }));
  globalThis.window = { __PIXMOOR__: bridge };
  try {
    assert.equal(shellPresent(), true);
    assert.equal(await invoke("plugin:app|version"), "0.9.7");
    assert.equal(typeof (await listen("device-health-changed", () => {})), "function");
  } finally {
    delete globalThis.window;
  }
});
