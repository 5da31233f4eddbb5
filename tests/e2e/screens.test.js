// The window as a user meets it, against the real program: the keyboard in
// the iCloud sheet and the confirm steps, what both themes draw (measured),
// cards that look like what they are, and the screens that only some phones,
// folders or accounts bring up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { byId, makeWorkspace, screenTour, waitText as waitTextFor, withApp } from "./harness.js";
import { SimPhone, usb, wifi } from "./phone.js";
import { engineInTree, installEngine, playEngine } from "./engine.js";
import { TEXT_MINIMUM, faintFocusRings, ownContrast, unreadable } from "./drawn.js";

const limits = { timeout: 240_000 };
const withEngine = { ...limits, skip: !engineInTree && "the iCloud commands are not in this tree" };
const media = fileURLToPath(new URL("../fixtures/media/", import.meta.url));
const waitText = (locator, expected) => waitTextFor(locator, expected, 60_000);
const focused = (page) => page.evaluate(() => document.activeElement?.dataset?.testid ?? null);
const inSheet = (page) =>
  page.evaluate(() => Boolean(document.querySelector("[data-testid=icloud-sheet]")?.contains(document.activeElement)));

async function settled(program, page) {
  await program.answerOf("get_driver_setup_status");
  await page.waitForTimeout(200);
}

async function mediaFolder(dir) {
  await mkdir(dir, { recursive: true });
  for (const name of ["jpeg_original.jpg", "heic_exif.heic", "mov_keys.mov"]) {
    await copyFile(path.join(media, name), path.join(dir, name));
  }
  return dir;
}

// Runs `body` with the program, a workspace and, when given, a simulated phone.
async function withScreen(body, { phones, engine, locale, standIns, before } = {}) {
  const workspace = await makeWorkspace();
  const phone = phones && (await SimPhone.start(phones));
  try {
    const env = { ...phone?.env, ...(engine && (await installEngine(workspace, engine))) };
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open({ before });
        await settled(program, page);
        await body({ program, page, workspace, phone });
      },
      { workspace, env, locale, standIns },
    );
  } finally {
    await phone?.stop();
    await workspace.remove();
  }
}

test("the sheet and the confirm steps keep the keyboard inside and give it back", withEngine, async () => {
  await withScreen(
    async ({ program, page }) => {
      // Opened from the keyboard: typing starts in the empty user name.
      await byId(page, "icloud-link").focus();
      await page.keyboard.press("Enter");
      await byId(page, "icloud-sheet").waitFor();
      assert.equal(await focused(page), "icloud-username");
      for (const key of ["Tab", "Shift+Tab"]) {
        for (let i = 0; i < 9; i++) {
          await page.keyboard.press(key);
          assert.ok(await inSheet(page), `${key} ${i + 1} left the sheet`);
        }
      }
      await byId(page, "icloud-username").focus();
      await page.keyboard.type("user@example.com");
      await page.keyboard.press("Enter");
      assert.equal(await focused(page), "icloud-password");
      assert.equal(program.calls("icloud_login").length, 0);

      // Escape does what the backdrop does; the focus is back on the link.
      await page.keyboard.press("Escape");
      await byId(page, "icloud-sheet").waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.dataset?.testid === "icloud-link");
      assert.equal(program.calls("icloud_cancel_mfa").length, 0);

      // Opened again with the name kept: the password is the first empty field.
      await page.keyboard.press("Enter");
      await byId(page, "icloud-sheet").waitFor();
      assert.equal(await focused(page), "icloud-password");
      await page.keyboard.type("s3cret pass");
      await page.keyboard.press("Enter");
      await byId(page, "icloud-code").waitFor({ timeout: 60_000 });
      await page.waitForFunction(() => document.activeElement?.dataset?.testid === "code-box-0");
      await page.keyboard.press("Shift+Tab");
      assert.ok(await inSheet(page), "Shift+Tab left the code step");
      // Escape in the code step closes and tells the core to stop waiting.
      await page.keyboard.press("Escape");
      await byId(page, "icloud-sheet").waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.dataset?.testid === "icloud-link");
      for (let i = 0; i < 100 && program.calls("icloud_cancel_mfa").length === 0; i++) await page.waitForTimeout(50);
      assert.equal(program.calls("icloud_cancel_mfa").length, 1);

      // The settings' confirm steps: Cancel takes the focus, Tab stays on the two
      // buttons, Escape cancels and the row's button has the focus back.
      await byId(page, "tab-settings").click();
      for (const id of ["reorg", "rebuild"]) {
        await byId(page, `${id}-button`).focus();
        await page.keyboard.press("Enter");
        assert.equal(await focused(page), `${id}-cancel`);
        const seen = new Set();
        for (let i = 0; i < 4; i++) {
          await page.keyboard.press("Tab");
          seen.add(await focused(page));
        }
        assert.deepEqual([...seen].sort(), [`${id}-cancel`, `${id}-confirm`]);
        await page.keyboard.press("Escape");
        await byId(page, `${id}-confirm`).waitFor({ state: "detached" });
        await page.waitForFunction((want) => document.activeElement?.dataset?.testid === want, `${id}-button`);
      }
      assert.equal(program.calls("reorganize_existing_archive_cmd").length, 0);
      assert.equal(program.calls("rebuild_location_view_cmd").length, 0);

      // The account row opens the sheet too, and has the focus back after it.
      await waitText(byId(page, "account-signin"), "登录 iCloud");
      await byId(page, "account-signin").focus();
      await page.keyboard.press("Enter");
      await byId(page, "icloud-sheet").waitFor();
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => document.activeElement?.dataset?.testid === "account-signin");
    },
    { engine: { outcome: "code", expect_code: "123456" } },
  );
});

test("both themes: every text, control border and focus ring reaches its contrast", limits, async () => {
  await withScreen(
    async ({ page, workspace, program }) => {
      const source = await mediaFolder(path.join(workspace.dirs.root, "camera"));
      await byId(page, "device-switcher").waitFor({ timeout: 60_000 });
      const screens = screenTour(page, program, source);
      for (const theme of ["light", "dark"]) {
        if ((await page.locator("html").getAttribute("data-theme")) !== theme) await byId(page, "theme-toggle").click();
        for (const [screen, prepare] of Object.entries(screens)) {
          await byId(page, `tab-${screen === "sheet" ? "backup" : screen}`).click();
          await prepare();
          assert.deepEqual(await unreadable(page), [], `${theme} ${screen}`);
          assert.deepEqual(await faintFocusRings(page, 14), [], `${theme} ${screen} focus`);
          // Both confirm steps, or the sheet, closed again for the other theme.
          if (screen === "settings") await page.keyboard.press("Escape");
          if (screen !== "backup" && screen !== "organize") await page.keyboard.press("Escape");
        }
        // The two-phone switcher: its text and its list box in the theme's colours.
        await byId(page, "tab-backup").click();
        const switcher = byId(page, "device-switcher");
        assert.ok((await ownContrast(switcher)) >= TEXT_MINIMUM, `${theme} switcher`);
        for (const option of await switcher.locator("option").all()) {
          assert.ok((await ownContrast(option)) >= TEXT_MINIMUM, `${theme} switcher entry`);
        }
      }
    },
    {
      phones: [
        // One iCloud-only original: the iCloud card asks for a sign-in.
        { udid: "PHONE-A", attachments: [usb(1)], library: { count: 3, seed: 3 } },
        { udid: "PHONE-B", attachments: [wifi(2)], values: { DeviceName: "Phone B" } },
      ],
    },
  );
});

test("cards look like what they are; the USB tip, the Wi-Fi hint and the hard-link warning", limits, async () => {
  await withScreen(
    async ({ program, page }) => {
      await byId(page, "screen-ready").waitFor({ timeout: 60_000 });
      const selected = async (id) => /\bselected\b/.test(await byId(page, id).getAttribute("class"));
      // Not signed in, the iCloud card is no source: drawn unselected, while its tag asks
      // for the sign-in that the phone's iCloud-only original waits for.
      assert.equal(await selected("source-local"), true);
      assert.equal(await selected("source-cloud"), false);
      assert.equal(await byId(page, "source-cloud").getAttribute("aria-pressed"), "false");
      assert.match(await byId(page, "source-cloud").getAttribute("class"), /\bwarn\b/);
      assert.equal(await byId(page, "source-cloud-number").textContent(), "1 项");
      assert.equal(await byId(page, "source-cloud-tag").textContent(), "去登录");
      await byId(page, "source-local").click();
      await waitText(byId(page, "backup-start"), "请选择备份来源");
      assert.equal(await page.locator(".source-card.selected").count(), 0);
      await byId(page, "source-local").click();

      // A volume without hard links, with the place view on.
      await waitText(byId(page, "hardlink-warning"), "当前保存磁盘不支持零空间硬链接");
      // Over USB in the automatic mode, the tip offers Wi-Fi first.
      assert.equal(
        await byId(page, "usb-tip").textContent(),
        "同 5GHz Wi-Fi 下无线传输通常比 USB 2.0 数据线更快 切至 Wi-Fi 优先",
      );
      assert.doesNotMatch(await byId(page, "reassure").textContent(), /5GHz/);
      await byId(page, "usb-tip-switch").click();
      await byId(page, "usb-tip").waitFor({ state: "detached" });
      assert.deepEqual(program.calls("set_connection_preference").at(-1).args, { mode: "wifi" });
      assert.equal(await page.evaluate(() => localStorage.getItem("pixmoor_conn_pref")), "wifi");

      // Wi-Fi first: the phone on Wi-Fi is shown, with its hint.
      await waitText(byId(page, "device-meta"), "Wi-Fi 已连接");
      await waitText(byId(page, "reassure"), "5GHz Wi-Fi 高速模式 · 建议保持亮屏或充电");
      assert.equal(await byId(page, "reassure").textContent(), "只复制，不删原片 · 5GHz Wi-Fi 高速模式 · 建议保持亮屏或充电");

      // The organize tab names its two rule groups and warns as well.
      await byId(page, "tab-organize").click();
      for (const [id, text] of [
        ["org-date-layout-label", "日期目录层级"],
        ["org-naming-label", "文件命名方式"],
      ]) {
        assert.equal(await byId(page, id).textContent(), text);
        assert.equal(await byId(page, id).isVisible(), true);
      }
      assert.equal(await byId(page, "hardlink-warning").isVisible(), true);
    },
    {
      phones: [
        { udid: "PHONE-A", attachments: [usb(1)], library: { count: 3, seed: 3 } },
        { udid: "PHONE-B", attachments: [wifi(2)], values: { DeviceName: "Phone B" } },
      ],
      // /proc takes no new files and cannot say whether it links: a volume without hard links.
      before: `localStorage.setItem("pixmoor_dest", "/proc/Pixmoor Library");
        localStorage.setItem("pixmoor_group_loc", "true");`,
    },
  );
});

test("a phone with an empty library shows the empty card; low storage reddens the free value only", limits, async () => {
  await withScreen(
    async ({ program, page }) => {
      await byId(page, "screen-empty").waitFor({ timeout: 60_000 });
      assert.equal(await byId(page, "storage-meter").textContent(), "可用 3.47 GB / 128.0 GB");
      const colour = (locator) => locator.evaluate((el) => getComputedStyle(el).color);
      assert.match(await byId(page, "storage-free").getAttribute("class"), /\blow\b/);
      // Only the free value turns red, not the rest of the line.
      assert.notEqual(await colour(byId(page, "storage-free")), await colour(page.locator(".meter-text")));
      assert.equal(await byId(page, "screen-empty").textContent(), "0手机相册为空当前无需备份刷新");
      const mark = program.sent.length;
      await byId(page, "empty-refresh").click();
      await byId(page, "screen-empty").waitFor({ timeout: 60_000 });
      assert.deepEqual(program.calls("get_phone_health", mark)[0].args, { force: true });
    },
    {
      phones: [
        {
          udid: "PHONE-E",
          library: { count: 0, empty: true },
          domains: { "com.apple.disk_usage": { TotalDiskCapacity: 128e9, AmountDataAvailable: 3.47e9 } },
        },
      ],
    },
  );
});

test("iCloud only: the count's error with Retry, then the count", withEngine, async () => {
  await withScreen(
    async ({ program, page, workspace }) => {
      await byId(page, "icloud-link").click();
      await byId(page, "icloud-username").fill("user@example.com");
      await byId(page, "icloud-password").fill("pass");
      await byId(page, "icloud-signin").click();
      await byId(page, "screen-icloud_only").waitFor({ timeout: 60_000 });
      await waitText(byId(page, "cloud-count-error"), "ERROR Could not reach iCloud");
      assert.equal(await byId(page, "cloud-count-retry").textContent(), "Retry total");
      assert.equal(await byId(page, "cloud-total").textContent(), "—");
      assert.equal(await page.getByText("iCloud Library").count(), 1);

      await playEngine(workspace, {
        outcome: "session",
        domain: "com",
        lines: [{ text: "INFO Downloading 1,234 original photos and videos" }],
      });
      const mark = program.sent.length;
      await byId(page, "cloud-count-retry").click();
      await waitText(byId(page, "cloud-total"), "1234");
      assert.deepEqual(program.calls("get_icloud_cloud_count", mark)[0].args, { force: true, skipLiveClips: true });
      assert.equal(await byId(page, "cloud-count-error").count(), 0);
      assert.equal(await page.getByText("Items in iCloud").count(), 1);
      assert.equal(await byId(page, "backup-start").textContent(), "Back Up iCloud (1234)");
      assert.equal(await byId(page, "backup-start").isEnabled(), true);
    },
    {
      engine: { outcome: "session", domain: "com", lines: [{ text: "ERROR Could not reach iCloud" }] },
      locale: "en-US",
    },
  );
});

test("settings: an update found installs, the region, the Live-clip switch", limits, async () => {
  const update = { version: "9.9.9", rid: 7, currentVersion: "0.9.7" };
  await withScreen(
    async ({ program, page, workspace }) => {
      await byId(page, "tab-settings").click();
      await byId(page, "update-check").click();
      await waitText(byId(page, "update-note"), "发现新版本: v9.9.9");
      assert.equal(await byId(page, "update-install").textContent(), "立即更新并重启");
      await byId(page, "update-install").click();
      await waitText(byId(page, "update-note"), "更新包下载或签名校验失败");
      assert.deepEqual(program.calls("plugin:updater|download_and_install")[0].args, { rid: 7 });
      assert.equal(await byId(page, "update-install").isEnabled(), true);

      // The folder rows' drop-down mark follows a blank.
      assert.match(await byId(page, "dest-button").textContent(), / ▾$/);
      assert.equal(await byId(page, "staging-choose").textContent(), "单独指定 ▾");

      // The account row while signed out.
      assert.equal(await byId(page, "account-sub").textContent(), "当前未登录 iCloud，本机无任何 Cookie 残留");
      assert.equal(await byId(page, "account-signin").textContent(), "登录 iCloud");

      // The region the sheet signs in with.
      assert.match(await byId(page, "row-region").innerText(), /^iCloud 账户区域\n中国大陆账号直连云上贵州/);
      await byId(page, "set-region").getByText("海外 / 国际 (com)").click();
      await byId(page, "account-signin").click();
      assert.equal(await byId(page, "icloud-region").locator("[aria-pressed=true]").textContent(), "海外 / 国际 (com)");
      await page.keyboard.press("Escape");

      // Live Photo clips: on at start; off, the next scan counts them.
      const live = byId(page, "set-skip-live");
      assert.equal(await live.getAttribute("aria-checked"), "true");
      assert.equal(await live.getAttribute("aria-label"), "跳过实况照片的 2 秒短视频");
      await live.click();
      assert.equal(await live.getAttribute("aria-checked"), "false");
      const source = await mediaFolder(path.join(workspace.dirs.root, "camera"));
      await byId(page, "tab-organize").click();
      await program.drag("drop", [source]);
      await byId(page, "org-breakdown").waitFor();
      assert.deepEqual(program.calls("scan_local_folder_cmd").at(-1).args, { sourceDir: source, skipLiveClips: false });
    },
    {
      standIns: {
        "plugin:updater|check": () => ({ ok: update }),
        "plugin:updater|download_and_install": () => ({ err: "signature mismatch" }),
      },
    },
  );
});
