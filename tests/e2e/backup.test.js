// The backup tab's run against the real program and a simulated phone whose
// library tools/simphone/library.py generates: the running card with its
// stage, speed and pills, the done card with its figures and verdict, and the
// originals on disk.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { byId, waitText as waitTextFor, withApp } from "./harness.js";
import { SimPhone, usb, wifi } from "./phone.js";

// The generated phone libraries come with the backup command; until both are
// in this tree there is nothing to run.
const limits = {
  timeout: 180_000,
  skip: !existsSync(new URL("../../tools/simphone/library.py", import.meta.url)) && "the backup is not in this tree",
};

// Runs against the phone or the engine stand-in take longer: a minute per wait.
const waitText = (locator, expected) => waitTextFor(locator, expected, 60_000);

// Until the backup command is in this build there is nothing to run.
async function backupMissing(program) {
  const answer = await program.command("run_full_safe_backup", {});
  return typeof answer.err === "string" && answer.err.startsWith("Command run_full_safe_backup not found");
}

async function filesUnder(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(path.relative(dir, path.join(entry.parentPath, entry.name)));
  }
  return found;
}

// Writes down every text the running card shows while it is there.
const watchRunningCard = (page) =>
  page.evaluate(() => {
    window.runSeen = { kicker: [], right: [], pills: [] };
    const note = (list, text) => text && list.at(-1) !== text && list.push(text);
    new MutationObserver(() => {
      const q = (id) => document.querySelector(`[data-testid=${id}]`);
      if (!q("backup-running")) return;
      note(window.runSeen.kicker, q("run-kicker")?.textContent);
      note(window.runSeen.right, q("run-right")?.textContent);
      const pills = [...document.querySelectorAll(".step-pill")].map((p) => `${p.textContent}:${p.dataset.state}`);
      note(window.runSeen.pills, pills.join(" | "));
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });

const setLibrary = (library) =>
  `if (!localStorage.getItem("pixmoor_dest")) localStorage.setItem("pixmoor_dest", ${JSON.stringify(library)});`;

test("a phone-only backup over USB, from the start screen to the files on disk", limits, async (t) => {
  const udid = "00008110-000A1B2C3D4E5F60";
  // One late read keeps the run on its card long enough to be watched.
  const slow = await SimPhone.start(
    [{ udid, attachments: [usb()], library: { count: 6, seed: 3, syntheticBytes: 48_000_000 } }],
    {
      faults: (manifests) => ({
        read_stalls: { [manifests[udid].assets[0].devicePath]: { read: 3, seconds: 1.5 } },
      }),
    },
  );
  try {
    await withApp(
      async ({ program, browser, workspace }) => {
        if (await backupMissing(program)) return t.skip("run_full_safe_backup is not in this build");
        const library = path.join(workspace.dirs.root, "照片库");
        const page = await browser.open({ before: setLibrary(library) });
        await byId(page, "screen-ready").waitFor({ timeout: 60_000 });
        const health = (await program.answerOf("get_phone_health")).ok;
        const active = slow.manifests[udid].assets.filter((a) => !a.trashed).length;
        assert.equal(await byId(page, "device-meta").textContent(), "USB 已连接");
        await byId(page, "storage-meter").waitFor();
        assert.match(await byId(page, "total-line").textContent(), new RegExp(`^共 ${health.activeTotal} 项 · 照片 \\d+ · 视频 \\d+`));
        assert.equal(await byId(page, "source-local-tag").textContent(), "USB ✓");
        const start = byId(page, "backup-start");
        assert.equal(await start.textContent(), `备份手机（${health.localOriginals} 项 · USB）`);

        await watchRunningCard(page);
        await start.click();
        await byId(page, "backup-done").waitFor({ timeout: 120_000 });
        const seen = await page.evaluate(() => window.runSeen);
        assert.ok(seen.kicker.includes("手机本地 · USB"), `kickers: ${seen.kicker}`);
        assert.ok(seen.right.some((text) => /\d+(\.\d)? [KM]B\/s/.test(text)), `speed: ${seen.right}`);
        assert.ok(seen.pills.some((p) => p.startsWith("手机本地 (USB):current")), `pills: ${seen.pills}`);
        assert.ok(seen.pills.some((p) => p.includes("核对:current")), `pills: ${seen.pills}`);

        const { req } = program.calls("run_full_safe_backup").at(-1).args;
        assert.deepEqual(
          [req.destRoot, req.stagingDir, req.includeLocal, req.includeIcloud, req.preferZh, req.deviceUdid],
          [library, null, true, false, true, udid],
        );
        assert.equal(await byId(page, "done-verdict").textContent(), `${active}/${active}核对`);
        assert.match(await byId(page, "done-verdict").locator(".figure-value").getAttribute("class"), /ok/);
        assert.equal(await byId(page, "done-result-line").textContent(), `手机 (USB) +${health.localOriginals}（跳过 0）`);
        assert.equal(await byId(page, "done-verdict-note").count(), 0);

        const filed = (await filesUnder(library)).filter((file) => /^(照片|视频)\//.test(file));
        assert.equal(filed.length, health.localOriginals, filed.join(", "));
        await byId(page, "done-open").click();
        assert.deepEqual(await workspace.nextOpenerCall(), [library]);
        await byId(page, "done-back").click();
        await byId(page, "screen-ready").waitFor();
      },
      { env: slow.env },
    );
  } finally {
    await slow.stop();
  }
});

test("a read fault's verdict, and two phones: choosing the other closes the done card", limits, async (t) => {
  const a = "PHONE-A";
  const phone = await SimPhone.start(
    [
      { udid: a, attachments: [usb(1)], library: { count: 4, seed: 5, syntheticBytes: 4_000_000 } },
      { udid: "PHONE-B", attachments: [wifi(2)], values: { DeviceName: "Phone B" } },
    ],
    // Every attempt at one original fails.
    { faults: (manifests) => ({ read_faults: { [manifests[a].assets[0].devicePath]: 3 } }) },
  );
  try {
    await withApp(
      async ({ program, browser, workspace }) => {
        if (await backupMissing(program)) return t.skip("run_full_safe_backup is not in this build");
        const page = await browser.open({ before: setLibrary(path.join(workspace.dirs.root, "lib")) });
        await byId(page, "screen-ready").waitFor({ timeout: 60_000 });
        await byId(page, "device-switcher").waitFor();
        await byId(page, "backup-start").click();
        await byId(page, "backup-done").waitFor({ timeout: 120_000 });
        assert.equal(
          await byId(page, "done-verdict-note").textContent(),
          "其中 1 项因连接波动中断未能拉取，保持手机亮屏（或插线）再点一次备份即可自动补齐",
        );
        assert.match(await byId(page, "done-result-line").textContent(), /（1 项中断）$/);
        await byId(page, "lang-toggle").click();
        assert.equal(
          await byId(page, "done-verdict-note").textContent(),
          "1 items were interrupted mid-transfer — keep your iPhone awake (or plug in USB) and run Backup once more to complete",
        );

        await byId(page, "device-switcher").selectOption("PHONE-B");
        await byId(page, "backup-done").waitFor({ state: "detached", timeout: 30_000 });
        assert.deepEqual(program.calls("select_apple_device").at(-1).args, { udid: "PHONE-B" });
        await waitText(byId(page, "device-meta"), "Wi-Fi Connected");
      },
      { env: phone.env },
    );
  } finally {
    await phone.stop();
  }
});
