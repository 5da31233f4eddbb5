// The driver set-up card with stand-in system tools, and the settings' geo pack,
// place view and diagnostics rows, against the real program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, readdir, rm, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { byId, makeWorkspace, waitText, withApp } from "./harness.js";
import { SimPhone } from "./phone.js";

const limits = { timeout: 120_000 };
const media = fileURLToPath(new URL("../fixtures/media/", import.meta.url));
const builtinPack = fileURLToPath(new URL("../../geodata/builtin.clgp", import.meta.url));
const FAMILY = "AppleInc.AppleDevices_nzyj5cx40ttqa";


async function settled(program, page) {
  await program.answerOf("get_driver_setup_status");
  await page.waitForTimeout(200);
}

// The stand-ins the driver commands start, and an environment that finds them:
// winget only where the Store puts it, under the local app data folder.
async function driverTools(workspace, { winget = true } = {}) {
  for (const role of ["powershell", "cmd", "explorer"]) await workspace.installStandIn(role);
  const local = path.join(workspace.dirs.root, "local");
  if (winget) await workspace.installStandIn("winget.exe", path.join(local, "Microsoft/WindowsApps"));
  await mkdir(local, { recursive: true });
  return { LOCALAPPDATA: local, PIXMOOR_DRIVER_TIME_SCALE: "0.05" };
}

// Runs `body` with the program started after `prepare` set up its workspace.
async function withTools(prepare, body, { locale } = {}) {
  const workspace = await makeWorkspace();
  try {
    const env = await prepare(workspace);
    await withApp(body, { workspace, env, locale });
  } finally {
    await workspace.remove();
  }
}

test("driver card: install with live progress, one step left, and gone once the service answers", limits, async () => {
  let multiplexer;
  await withTools(
    async (workspace) => {
      multiplexer = `unix:${path.join(workspace.dirs.root, "mux.sock")}`;
      // The install takes a moment, so the test can watch its frames.
      await workspace.standInScenario(
        "winget",
        "sleep 1500\nout Found Apple Devices [9NP83LWLPZ9K] Version Unknown\nout   2.00 MB / 180 MB\n" +
          "out Successfully verified installer hash\nout Starting package install...\nsleep 300\n" +
          "out Successfully installed\nexit 0\n",
      );
      return { ...(await driverTools(workspace)), PIXMOOR_MUX_ADDRESS: multiplexer };
    },
    async ({ program, browser, workspace }) => {
      const page = await browser.open();
      await settled(program, page);
      await byId(page, "screen-no_driver").waitFor();
      assert.equal(await byId(page, "driver-kicker").textContent(), "首次使用 · 需准备 1 个苹果官方组件");
      assert.deepEqual(
        await page.locator("[data-testid=screen-no_driver] .actions button").allTextContents(),
        ["一键自动安装「Apple 设备」驱动", "手动打开微软商店安装", "刷新"],
      );
      assert.match(await byId(page, "driver-store").getAttribute("class"), /^btn$/);
      assert.equal(
        await byId(page, "driver-proxy-hint").textContent(),
        "若电脑开着系统代理导致微软商店打不开，直接点左侧自动安装即可",
      );

      await page.evaluate(() => {
        window.framesSeen = [];
        new MutationObserver(() => {
          const percent = document.querySelector("[data-testid=driver-percent]")?.textContent;
          const message = document.querySelector("[data-testid=driver-progress-message]")?.textContent;
          const frame = `${percent} ${message}`;
          if (percent && window.framesSeen.at(-1) !== frame) window.framesSeen.push(frame);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      // The package query finds the app from the install's second look on, as
      // after a real install; its first look, at the install's start, finds nothing.
      let looks = -1;
      for (let now = 0; now !== looks; await page.waitForTimeout(400)) {
        looks = now;
        now = (await workspace.standInCalls("powershell")).length;
      }
      await workspace.standInScenario("powershell", "exit 0\n", looks + 1);
      await workspace.standInScenario("powershell", `out ${FAMILY}\r\n`);
      await byId(page, "driver-install").click();
      assert.equal(await byId(page, "driver-kicker").textContent(), "正在安装苹果官方驱动组件");
      assert.equal(await byId(page, "driver-install").isDisabled(), true);
      assert.deepEqual(program.calls("install_apple_driver")[0].args, { preferZh: true });

      // The core's stages in the language the install started with, whatever the page shows now.
      await byId(page, "lang-toggle").click();
      await waitText(byId(page, "driver-title"), "Open Apple Devices Once and Click Agree");
      const frames = await page.evaluate(() => window.framesSeen);
      assert.equal(
        frames[0],
        "8% 安装前说明：Windows 未内置苹果手机通信协议，下面会清楚列出将要安装的官方组件及作用。",
      );
      assert.equal(frames[1], "10% 正在检查当前系统环境与微软商店组件…");
      assert.equal(frames.at(-1), "100% 「Apple 设备」安装完成并已打开：请点「同意」，激活后本页会自动进入连接界面。");
      assert.equal(await byId(page, "driver-kicker").textContent(), "Driver Installed · One Final Step");
      assert.equal(await byId(page, "driver-component").textContent(), "Apple 官方「Apple 设备」(Apple Devices · 9NP83LWLPZ9K)");

      await byId(page, "driver-launch").click();
      const launches = async () =>
        (await workspace.standInCalls("cmd")).filter((call) => call.argv.at(-1) === `shell:AppsFolder\\${FAMILY}!App`);
      // The install opened the app once; the button opens it again.
      for (let i = 0; i < 100 && (await launches()).length < 2; i++) await page.waitForTimeout(50);
      assert.deepEqual((await launches()).map((call) => call.argv), [
        ["/C", "start", "", `shell:AppsFolder\\${FAMILY}!App`],
        ["/C", "start", "", `shell:AppsFolder\\${FAMILY}!App`],
      ]);

      // The service comes up: the card leaves without a press.
      const sim = await SimPhone.start([], { listen: multiplexer });
      try {
        await byId(page, "screen-no_phone").waitFor({ timeout: 30_000 });
        assert.equal(await byId(page, "screen-no_driver").count(), 0);
      } finally {
        await sim.stop();
      }
    },
  );
});

test("driver card: without winget only the Store; a failed install shows its frame and its text", limits, async () => {
  await withTools(
    (workspace) => driverTools(workspace, { winget: false }),
    async ({ program, browser, workspace }) => {
      const page = await browser.open();
      await settled(program, page);
      await byId(page, "screen-no_driver").waitFor();
      assert.deepEqual(
        await page.locator("[data-testid=screen-no_driver] .actions button").allTextContents(),
        ["Open Microsoft Store Manually", "Refresh"],
      );
      assert.match(await byId(page, "driver-store").getAttribute("class"), /primary/);
      // The proxy hint points at the automatic install, which is not there.
      assert.equal(await byId(page, "driver-proxy-hint").count(), 0);
      await byId(page, "driver-store").click();
      for (let i = 0; i < 100 && (await workspace.standInCalls("cmd")).length === 0; i++) await page.waitForTimeout(50);
      assert.deepEqual((await workspace.standInCalls("cmd"))[0].argv, [
        "/C",
        "start",
        "",
        "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K",
      ]);
      assert.equal(await byId(page, "driver-error").count(), 0);
    },
    { locale: "en-US" },
  );

  const failure =
    "Automatic install did not complete (0x8a15000f : Data required by the source is missing). " +
    "Please click 'Open Microsoft Store' instead.";
  await withTools(
    async (workspace) => {
      await workspace.standInScenario(
        "winget",
        "out Found Apple Devices\nerr 0x8a15000f : Data required by the source is missing\nexit 1\n",
      );
      return driverTools(workspace);
    },
    async ({ program, browser }) => {
      const page = await browser.open();
      await settled(program, page);
      await byId(page, "driver-install").click();
      assert.equal(await waitText(byId(page, "driver-error"), failure), failure);
      assert.equal(await byId(page, "driver-progress-message").textContent(), failure);
      assert.equal(await byId(page, "driver-percent").textContent(), "0%");
      assert.equal(await byId(page, "driver-install").isEnabled(), true);
      assert.equal(await byId(page, "driver-kicker").textContent(), "First-Time Setup · 1 Official Apple Component");
    },
    { locale: "en-US" },
  );
});

test("diagnostics: saved to the desktop and shown selected", limits, async () => {
  await withTools(
    async (workspace) => {
      await mkdir(path.join(workspace.dirs.home, "Desktop"), { recursive: true });
      await writeFile(path.join(workspace.dirs.config, "user-dirs.dirs"), 'XDG_DESKTOP_DIR="$HOME/Desktop"\n');
      return driverTools(workspace);
    },
    async ({ program, browser, workspace }) => {
      const page = await browser.open();
      await settled(program, page);
      await byId(page, "tab-settings").click();
      await byId(page, "diag-export").click();
      const note = await waitText(byId(page, "diag-note"), "已保存至桌面: ");
      const saved = note.slice("已保存至桌面: ".length);
      assert.equal(path.dirname(saved), path.join(workspace.dirs.home, "Desktop"));
      assert.match(path.basename(saved), /^Pixmoor_Diagnostics_\d{8}_\d{6}\.json$/);
      assert.ok((await stat(saved)).isFile());
      // The library folder as the page holds it: the default one, filled in at start.
      assert.deepEqual(program.calls("export_diagnostics_cmd")[0].args, {
        destRoot: path.join(workspace.dirs.home, "Pixmoor"),
      });
      for (let i = 0; i < 100 && (await workspace.standInCalls("explorer")).length === 0; i++) await page.waitForTimeout(50);
      assert.deepEqual((await workspace.standInCalls("explorer"))[0].argv, [`/select,${saved}`]);
      assert.equal(await byId(page, "diag-export").textContent(), "导出到桌面");
    },
  );
});

test("geo pack: import, a refused file, reset; the place view's rebuild", limits, async () => {
  await withApp(
    async ({ program, browser, workspace }) => {
      const library = path.join(workspace.dirs.root, "library");
      const source = path.join(workspace.dirs.root, "trip");
      await mkdir(source);
      for (const name of ["jpeg_original.jpg", "heic_exif.heic"]) {
        await copyFile(path.join(media, name), path.join(source, name));
      }
      const pack = path.join(workspace.dirs.root, "update.clgp");
      await copyFile(builtinPack, pack);
      const broken = path.join(workspace.dirs.root, "broken.clgp");
      await writeFile(broken, "CLGP but not really");

      const page = await browser.open({
        before: `if (!localStorage.getItem("pixmoor_dest")) {
          localStorage.setItem("pixmoor_dest", ${JSON.stringify(library)});
          localStorage.setItem("pixmoor_group_loc", "true");
        }`,
      });
      await settled(program, page);
      await byId(page, "tab-settings").click();
      await waitText(byId(page, "geo-pack-label"), "Built-in");
      assert.match(await byId(page, "geo-pack-label").textContent(), /^v\S+ · \d+ countries · [\d,]+ cities · \d+ langs · Built-in \(\d+\.\d MB\)$/);
      assert.equal(await byId(page, "geo-reset").count(), 0);

      // A cancelled dialog sends nothing.
      await program.answerNextDialog(null);
      await byId(page, "geo-import").click();
      await page.waitForTimeout(300);
      assert.equal(program.calls("import_geo_pack_cmd").length, 0);

      await program.answerNextDialog(pack);
      await byId(page, "geo-import").click();
      await waitText(byId(page, "geo-pack-label"), "External Pack");
      assert.deepEqual(program.calls("import_geo_pack_cmd")[0].args, { packPath: pack });
      await byId(page, "geo-reset").waitFor();

      await program.answerNextDialog(broken);
      await byId(page, "geo-import").click();
      const refusal = await waitText(byId(page, "geo-error"), "");
      assert.ok(refusal.length > 0);
      const direct = await program.command("import_geo_pack_cmd", { packPath: broken });
      assert.equal(refusal, direct.err, "the core's text, unchanged");
      assert.match(await byId(page, "geo-pack-label").textContent(), /External Pack/);

      await byId(page, "geo-reset").click();
      await waitText(byId(page, "geo-pack-label"), "Built-in");
      assert.equal(await byId(page, "geo-error").count(), 0);
      assert.equal(await byId(page, "geo-reset").count(), 0);

      // A missing archive: the core's refusal, and the confirm step stays.
      await byId(page, "rebuild-button").click();
      await byId(page, "rebuild-confirm").click();
      assert.equal(
        await waitText(byId(page, "rebuild-error"), "整理目标目录不存在，无需刷新地域视图"),
        "整理目标目录不存在，无需刷新地域视图",
      );
      assert.equal(await byId(page, "rebuild-confirm").isVisible(), true);
      await byId(page, "rebuild-cancel").click();

      // An archive whose place view lost its record of how it was built.
      await byId(page, "tab-organize").click();
      await program.drag("drop", [source]);
      await byId(page, "org-breakdown").waitFor();
      await byId(page, "org-start").click();
      await byId(page, "org-done").waitFor();
      const stateFile = (await readdir(library, { recursive: true })).find((name) =>
        name.endsWith(".pixmoor_geo_state.json"),
      );
      assert.ok(stateFile, "the organize run wrote the place view's state");
      await rm(path.join(library, stateFile));
      await byId(page, "tab-settings").click();
      await byId(page, "lang-toggle").click();
      await byId(page, "lang-toggle").click();
      await waitText(byId(page, "rebuild-outdated"), "Refresh Recommended");

      await byId(page, "rebuild-button").click();
      assert.equal(await byId(page, "rebuild-error").count(), 0);
      await byId(page, "rebuild-confirm").click();
      const summary = await waitText(byId(page, "rebuild-result"), "Rebuilt 2 items across");
      assert.match(summary, /^Rebuilt 2 items across \d+ locations \(v\S+\)/);
      assert.deepEqual(program.calls("rebuild_location_view_cmd")[1].args, { destRoot: library, preferZh: false });
      await byId(page, "rebuild-outdated").waitFor({ state: "detached" });
      assert.equal(await byId(page, "rebuild-button").isVisible(), true);
    },
    { locale: "en-US" },
  );
});
