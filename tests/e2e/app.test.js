// The page in a real browser against the real program: mounting, the command
// bridge, the request key, the shell's permissions and the web view's storage.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { Browser, Program, makeWorkspace, withApp } from "./harness.js";

// Only a guard against a hung program or browser; nothing here measures speed.
const limits = { timeout: 120_000 };

// The program's version, from the one place it is written.
const version = readFileSync(new URL("../../CMakeLists.txt", import.meta.url), "utf8").match(
  /project\(pixmoor VERSION (\S+)/,
)[1];

const invokeIn = (page, cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.__PIXMOOR__.invoke(c, a).then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      ),
    [cmd, args],
  );

test("the page is served from the asset table and mounts", limits, async () => {
  await withApp(async ({ program, browser }) => {
    const index = await program.asset("/index.html");
    assert.equal(index.mime, "text/html");
    const html = Buffer.from(index.base64, "base64").toString("utf8");
    assert.match(html, /<div id="root"><\/div>/);

    const page = await browser.open();
    assert.equal(await page.title(), "Pixmoor");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
    // The page asked the shell for the version and drew its one root view.
    assert.deepEqual((await program.answerOf("plugin:app|version")).ok, version);
    await page.getByTestId("tab-backup").waitFor();
    assert.equal(await page.evaluate(() => document.getElementById("root").childElementCount), 1);
  });
});

test("commands and events travel through the bridge", limits, async () => {
  await withApp(async ({ browser, workspace }) => {
    const page = await browser.open();
    assert.deepEqual(await invokeIn(page, "plugin:app|version", {}), { ok: version });
    assert.deepEqual(await invokeIn(page, "open_folder_in_explorer", { path: "   " }), {
      err: "目标文件夹路径为空",
    });
    assert.deepEqual(await invokeIn(page, "no_such_command", {}), {
      err: "Command no_such_command not found",
    });

    const folder = path.join(workspace.dirs.root, "照片 库");
    await mkdir(folder);
    assert.deepEqual(await invokeIn(page, "open_folder_in_explorer", { path: `  ${folder} \t` }), {
      ok: null,
    });
    assert.deepEqual(await workspace.nextOpenerCall(), [folder]);

    const payload = await page.evaluate(async () => {
      const received = new Promise((resolve) => {
        window.__PIXMOOR__
          .listen("e2e-ping", ({ payload }) => resolve(payload))
          .then(() =>
            window.__PIXMOOR__.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 1 } }),
          );
      });
      return received;
    });
    assert.deepEqual(payload, { n: 1 });
  });
});

test("a request without the launch key is refused before anything runs", limits, async () => {
  await withApp(async ({ program, browser }) => {
    const page = await browser.open({ key: "not-the-launch-key!!" });
    // Each of these would answer differently had it reached the permission check,
    // the dispatcher or the command itself.
    for (const [cmd, args] of [
      ["open_folder_in_explorer", { path: "   " }],
      ["plugin:window|set_title", { value: "x" }],
      ["plugin:app|version", {}],
      ["no_such_command", {}],
    ]) {
      assert.deepEqual(await invokeIn(page, cmd, args), {
        err: `Command ${cmd} refused: invalid request key`,
      });
    }
    const keyless = await program.request({ cmd: "plugin:app|version", args: {} });
    assert.equal(keyless.err, "Command plugin:app|version refused: invalid request key");
    const emptyKey = await program.command("plugin:app|version", {}, "");
    assert.equal(emptyKey.err, "Command plugin:app|version refused: invalid request key");
  });
});

test("window changes and opening files are refused, queries answered", limits, async () => {
  await withApp(async ({ browser }) => {
    const page = await browser.open();
    for (const [cmd, args] of [
      ["plugin:window|set_title", { value: "changed" }],
      ["plugin:window|set_size", { value: { width: 10, height: 10 } }],
      ["plugin:window|close", {}],
      ["plugin:window|minimize", {}],
      ["plugin:window|start_dragging", {}],
      ["plugin:opener|open_path", { path: "/" }],
    ]) {
      assert.deepEqual(await invokeIn(page, cmd, args), {
        err: `Command ${cmd} not allowed by ACL`,
      });
    }
    const queries = ["plugin:window|inner_size", "plugin:window|is_maximized", "plugin:window|title"];
    for (const cmd of queries) {
      const answer = await invokeIn(page, cmd, {});
      assert.ok("ok" in answer, `${cmd} answered ${JSON.stringify(answer)}`);
    }
  });
});

test("the page's saved settings survive a restart of the program", limits, async () => {
  const workspace = await makeWorkspace();
  try {
    const firstKey = await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await page.evaluate(() => localStorage.setItem("pixmoor_dest", "/照片/归档"));
        return program.key;
      },
      { workspace },
    );
    // A new program with a new key, and the same web view profile.
    const program = await Program.start(workspace);
    const browser = await Browser.launch(workspace.dirs.profile, program);
    try {
      assert.notEqual(program.key, firstKey);
      const page = await browser.open();
      assert.equal(await page.evaluate(() => localStorage.getItem("pixmoor_dest")), "/照片/归档");
      assert.deepEqual(await invokeIn(page, "plugin:app|version", {}), { ok: version });
    } finally {
      await browser.close();
      await program.stop();
    }
  } finally {
    await workspace.remove();
  }
});
