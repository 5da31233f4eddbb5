// The screens against the real program: language and theme, saved settings,
// the phone bar following the simulated phone, the organize tab and the
// settings' rules, with the core's own texts shown as they come.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, readdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Browser, Program, byId, makeWorkspace, screenTour, waitText, withApp } from "./harness.js";
import { SimPhone, usb, wifi } from "./phone.js";

const limits = { timeout: 120_000 };
const media = fileURLToPath(new URL("../fixtures/media/", import.meta.url));

// Waits until the start-up's status refresh has been answered, so that what
// is sent afterwards is the test's doing.
async function settled(program, page) {
  await program.answerOf("get_driver_setup_status");
  await page.waitForTimeout(200);
  // Sample data of the browser preview would make every check below meaningless.
  assert.equal(await page.getByText("iPhone 12").count(), 0, "browser preview mode is on");
}


// A folder with two photos and a video whose capture dates the organizer reads.
async function mediaFolder(dir) {
  await mkdir(dir, { recursive: true });
  for (const name of ["jpeg_original.jpg", "heic_exif.heic", "mov_keys.mov"]) {
    await copyFile(path.join(media, name), path.join(dir, name));
  }
  return dir;
}

// The originals filed in an archive, by their paths inside it.
async function filesUnder(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    const file = path.relative(dir, path.join(entry.parentPath, entry.name));
    if (entry.isFile() && /^(Photos|Videos)\//.test(file)) found.push(file);
  }
  return found.sort();
}

test("starts in the system language; language and theme flip at once", limits, async () => {
  for (const [locale, expected] of [
    ["zh-CN", { tabs: ["iPhone 备份", "本地整理", "设置"], lang: "EN", theme: "深色" }],
    ["en-US", { tabs: ["iPhone Backup", "Organize Folder", "Settings"], lang: "中文", theme: "Dark" }],
  ]) {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await settled(program, page);
        const tabs = ["backup", "organize", "settings"].map((tab) => byId(page, `tab-${tab}`));
        assert.deepEqual(await Promise.all(tabs.map((tab) => tab.textContent())), expected.tabs);
        assert.equal(await byId(page, "lang-toggle").textContent(), expected.lang);
        assert.equal(await byId(page, "theme-toggle").textContent(), expected.theme);
      },
      { locale },
    );
  }

  await withApp(async ({ program, browser }) => {
    const page = await browser.open();
    await settled(program, page);
    await byId(page, "tab-settings").click();
    const mark = program.sent.length;
    await byId(page, "lang-toggle").click();
    await waitText(byId(page, "tab-settings"), "Settings");
    assert.equal(await byId(page, "lang-toggle").textContent(), "中文");
    assert.equal(await page.getByText("Organization Rules & Live Preview").count(), 1);
    assert.equal(await page.getByText("整理规则与实时预览").count(), 0);
    await page.waitForTimeout(300);
    // The switch only asks for the place view's state in the new language.
    assert.deepEqual(
      program.sent.slice(mark).map(({ cmd, args }) => [cmd, args.preferZh]),
      [["get_geo_pack_status", false]],
    );

    const html = page.locator("html");
    assert.equal(await html.getAttribute("data-theme"), "light");
    await byId(page, "theme-toggle").click();
    assert.equal(await html.getAttribute("data-theme"), "dark");
    assert.equal(await byId(page, "theme-toggle").textContent(), "Light");
    await byId(page, "lang-toggle").click();
    assert.equal(await byId(page, "theme-toggle").textContent(), "浅色");
  });
});

test("saved settings: the earlier program's keys, write-back, and a restart", limits, async () => {
  const workspace = await makeWorkspace();
  const library = path.join(workspace.dirs.root, "旧 库");
  const source = path.join(workspace.dirs.root, "old phone");
  const seed = `if (!localStorage.getItem("e2e_seeded")) {
    localStorage.setItem("e2e_seeded", "1");
    localStorage.setItem("clipmoor_dest", ${JSON.stringify(library)});
    localStorage.setItem("pixmoor_staging", "");
    localStorage.setItem("clipmoor_staging", "/legacy/staging");
    localStorage.setItem("clipmoor_date_layout", "ymd");
    localStorage.setItem("clipmoor_naming", "keep_original");
    localStorage.setItem("clipmoor_group_loc", "true");
    localStorage.setItem("clipmoor_conn_pref", "usb");
    localStorage.setItem("clipmoor_local_source", ${JSON.stringify(source)});
  }`;
  const storage = (page) => page.evaluate(() => ({ ...localStorage }));
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open({ before: seed });
        await settled(program, page);
        const saved = await storage(page);
        assert.equal(saved.pixmoor_dest, library);
        assert.equal(saved.pixmoor_staging, "", "an empty value hides the earlier one");
        assert.equal(saved.pixmoor_date_layout, "ymd");
        assert.equal(saved.pixmoor_naming, "keep_original");
        assert.equal(saved.pixmoor_group_loc, "true");
        assert.equal(saved.pixmoor_group_album, "false");
        assert.equal(saved.pixmoor_local_source, source);
        assert.equal(saved.pixmoor_conn_pref, undefined, "the mode is written only on a pick");
        assert.deepEqual(program.calls("set_connection_preference"), [
          { cmd: "set_connection_preference", args: { mode: "usb" } },
        ]);

        await byId(page, "tab-settings").click();
        assert.equal(
          await byId(page, "preview-photo").textContent(),
          `${library}/照片/2026/2026-12/2026-12-02/IMG_8502.HEIC`,
        );
        await byId(page, "set-conn").getByText("自动 (USB优先)").click();
        await page.waitForFunction(() => localStorage.getItem("pixmoor_conn_pref") === "auto");
        await byId(page, "set-date-layout").getByText("年 / 年-月（经典）").click();
      },
      { workspace },
    );

    // A new program and web view on the same profile: everything is back,
    // and a restored source folder is shown but not scanned.
    const program = await Program.start(workspace);
    const browser = await Browser.launch(workspace.dirs.profile, program);
    try {
      const page = await browser.open({ before: seed });
      await settled(program, page);
      assert.deepEqual(program.calls("set_connection_preference")[0].args, { mode: "auto" });
      await byId(page, "tab-settings").click();
      assert.equal(await byId(page, "dest-button").textContent(), `${library} ▾`);
      assert.equal(
        await byId(page, "preview-video").textContent(),
        `${library}/视频/2026/IMG_8503.MOV`,
      );
      assert.equal(await byId(page, "preview-extra").textContent(), `+ ${library}/按地域/中国-上海/IMG_8502.HEIC`);
      await byId(page, "tab-organize").click();
      assert.equal(await byId(page, "org-source").textContent(), source);
      assert.equal(program.calls("scan_local_folder_cmd").length, 0);
      assert.equal(await byId(page, "org-start").isEnabled(), true);
    } finally {
      await browser.close();
      await program.stop();
    }
  } finally {
    await workspace.remove();
  }
});

test("the phone bar follows the phone as it comes and goes", limits, async () => {
  const phone = await SimPhone.start([{ udid: "PHONE-A", attachments: [] }]);
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await settled(program, page);
        await waitText(byId(page, "device-title"), "iPhone 未连接");
        assert.equal(await byId(page, "device-meta").textContent(), "未连接");
        await byId(page, "screen-no_phone").waitFor();

        await phone.attach("PHONE-A", [usb()]);
        await waitText(byId(page, "device-title"), "Pixmoor Test iPhone");
        assert.equal(await byId(page, "device-meta").textContent(), "USB 已连接");
        assert.equal(await byId(page, "storage-meter").textContent(), "可用 42.0 GB / 128.0 GB");

        // Coming back to the window refreshes quietly, without the loading card.
        const mark = program.sent.length;
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.waitForTimeout(300);
        assert.deepEqual(program.calls("get_phone_health", mark)[0].args, { force: false });
        assert.equal(await byId(page, "screen-loading").count(), 0);

        await phone.attach("PHONE-A", []);
        await waitText(byId(page, "device-title"), "iPhone 未连接");
        assert.equal(await byId(page, "storage-meter").count(), 0);
      },
      { env: phone.env },
    );
  } finally {
    await phone.stop();
  }
});

test("a device name with markup is shown as text", limits, async () => {
  const hostile = `<img src=x onerror="window.__pwned=1">`;
  const phone = await SimPhone.start([{ udid: "PHONE-X", values: { DeviceName: hostile } }]);
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await settled(program, page);
        await waitText(byId(page, "device-title"), hostile);
        assert.equal(await byId(page, "device-title").textContent(), hostile);
        assert.equal(await byId(page, "device-bar").locator("img").count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      },
      { env: phone.env },
    );
  } finally {
    await phone.stop();
  }
});

test("an untrusted phone's message shows as the core wrote it", limits, async () => {
  const phone = await SimPhone.start([{ udid: "PHONE-U", pairing: { present: false } }]);
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await settled(program, page);
        await byId(page, "screen-no_phone").waitFor({ timeout: 30_000 });
        assert.equal(
          await byId(page, "no-phone-message").textContent(),
          "请在 iPhone 屏幕上点「信任此电脑」并输入锁屏密码。",
        );
      },
      { env: phone.env, locale: "en-US" },
    );
  } finally {
    await phone.stop();
  }
});

test("with two phones the bar offers the other one", limits, async () => {
  const phone = await SimPhone.start([
    { udid: "PHONE-A", attachments: [usb(1)] },
    { udid: "PHONE-B", attachments: [wifi(2)], values: { DeviceName: "Phone B" } },
  ]);
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await settled(program, page);
        const switcher = byId(page, "device-switcher");
        await switcher.waitFor({ timeout: 30_000 });
        assert.deepEqual(await switcher.locator("option").allTextContents(), [
          "Pixmoor Test iPhone (USB)",
          "Phone B (Wi-Fi)",
        ]);
        assert.equal(await page.locator(".switcher .pill").textContent(), "2");
        await switcher.selectOption("PHONE-B");
        await waitText(byId(page, "device-meta"), "Wi-Fi 已连接");
        assert.deepEqual(program.calls("select_apple_device")[0].args, { udid: "PHONE-B" });
        assert.equal(await switcher.inputValue(), "PHONE-B");
      },
      { env: phone.env },
    );
  } finally {
    await phone.stop();
  }
});

test("USB only hides a phone that is reachable over Wi-Fi alone", limits, async () => {
  const phone = await SimPhone.start([{ udid: "PHONE-W", attachments: [wifi()] }]);
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await settled(program, page);
        await waitText(byId(page, "device-meta"), "Wi-Fi Connected");
        await byId(page, "tab-settings").click();
        await byId(page, "set-conn").getByText("USB Only").click();
        assert.equal(await page.evaluate(() => localStorage.getItem("pixmoor_conn_pref")), "usb");
        await byId(page, "tab-backup").click();
        await waitText(byId(page, "device-title"), "iPhone Not Connected");
        assert.deepEqual(program.calls("set_connection_preference").at(-1).args, { mode: "usb" });
        assert.deepEqual(program.calls("get_phone_health").at(-1).args, { force: true });
      },
      { env: phone.env, locale: "en-US" },
    );
  } finally {
    await phone.stop();
  }
});

test("pick, scan and organize a folder; reorganize with two presses", limits, async () => {
  await withApp(
    async ({ program, browser, workspace }) => {
      const source = await mediaFolder(path.join(workspace.dirs.root, "camera roll"));
      const library = path.join(workspace.dirs.root, "library");
      const page = await browser.open();
      await settled(program, page);

      await byId(page, "tab-settings").click();
      await program.answerNextDialog(library);
      await byId(page, "dest-button").click();
      await waitText(byId(page, "dest-button"), library);

      await byId(page, "tab-organize").click();
      await program.answerNextDialog(source);
      await byId(page, "org-pick").click();
      await byId(page, "org-breakdown").waitFor();
      assert.equal(await byId(page, "org-source").textContent(), source);
      assert.equal(await byId(page, "org-photos").textContent(), "2Photos");
      assert.equal(await byId(page, "org-videos").textContent(), "1Videos");
      assert.equal(await byId(page, "org-gps").textContent(), "3/3GPS");
      assert.deepEqual(program.calls("scan_local_folder_cmd")[0].args, {
        sourceDir: source,
        skipLiveClips: true,
      });

      // Every percent the running card shows, as it shows it.
      await page.evaluate(() => {
        window.shownPercents = [];
        new MutationObserver(() => {
          const shown = document.querySelector("[data-testid=org-percent]")?.textContent;
          if (shown && window.shownPercents.at(-1) !== shown) window.shownPercents.push(shown);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await byId(page, "org-start").click();
      await byId(page, "org-done").waitFor();
      const percents = await page.evaluate(() => window.shownPercents);
      assert.equal(percents[0], "8%");
      assert.ok(percents.length >= 2, `the progress moved: ${percents}`);
      assert.deepEqual(program.calls("run_local_organize")[0].args, {
        sourceDir: source,
        destRoot: library,
        options: {
          preferZh: false,
          dateLayout: "ym",
          namingMode: "date_device",
          skipLiveClips: true,
          dryRun: false,
          groupByLocation: false,
          groupByAlbum: false,
        },
      });
      assert.equal(await byId(page, "org-new-photos").textContent(), "2New Photos");
      assert.equal(await byId(page, "org-new-videos").textContent(), "1New Videos");
      await byId(page, "org-open").click();
      assert.deepEqual(await workspace.nextOpenerCall(), [library]);

      const filed = await filesUnder(library);
      const folders = filed.map((file) => path.dirname(file));
      assert.deepEqual(folders, ["Photos/2021/2021-12", "Photos/2022/2022-08", "Videos/2019"]);
      for (const [file, original] of [
        [filed[0], "jpeg_original.jpg"],
        [filed[1], "heic_exif.heic"],
        [filed[2], "mov_keys.mov"],
      ]) {
        assert.ok(
          (await readFile(path.join(library, file))).equals(await readFile(path.join(media, original))),
          `${file} is a copy of ${original}`,
        );
      }

      // Back to the form, which reads the folder again: all of it is filed now.
      await byId(page, "org-back").click();
      await byId(page, "org-ready").waitFor();
      await byId(page, "org-breakdown").waitFor();
      assert.equal(program.calls("scan_local_folder_cmd").length, 2);

      // Reorganize: the first press only asks, Cancel sends nothing.
      await byId(page, "tab-settings").click();
      await byId(page, "set-date-layout").getByText("YYYY / YYYY-MM / DD").click();
      await byId(page, "reorg-button").click();
      await byId(page, "reorg-cancel").click();
      assert.equal(program.calls("reorganize_existing_archive_cmd").length, 0);
      await byId(page, "reorg-button").click();
      await byId(page, "reorg-confirm").click();
      const line = await waitText(byId(page, "reorg-result"), "Done: moved 3, unchanged 0");
      assert.match(line, /^Done: moved 3, unchanged 0, pruned \d+ empty dirs$/);
      assert.equal(await byId(page, "reorg-button").isVisible(), true);
      await byId(page, "lang-toggle").click();
      assert.match(await byId(page, "reorg-result").textContent(), /^已完成：重整移动 3 个，原位保持 0 个，清理空目录 \d+ 个$/);
      assert.deepEqual(
        (await filesUnder(library)).map((file) => path.dirname(file)),
        ["Photos/2021/2021-12/2021-12-24", "Photos/2022/2022-08/2022-08-09", "Videos/2019/2019-05"],
      );
    },
    { locale: "en-US" },
  );
});

test("drops reach the organize form only; the first path counts", limits, async () => {
  await withApp(async ({ program, browser, workspace }) => {
    const first = await mediaFolder(path.join(workspace.dirs.root, "first"));
    const second = await mediaFolder(path.join(workspace.dirs.root, "second"));
    const empty = path.join(workspace.dirs.root, "empty");
    await mkdir(empty);
    const page = await browser.open();
    await settled(program, page);

    // Not on the organize tab: no highlight, nothing scanned.
    await program.drag("enter", [second]);
    await program.drag("drop", [second]);
    await page.waitForTimeout(200);
    await byId(page, "tab-organize").click();
    assert.equal(await byId(page, "org-source").textContent(), "点击右侧选择，或直接拖入文件夹");
    assert.equal(program.calls("scan_local_folder_cmd").length, 0);

    await program.drag("enter", [first]);
    await program.drag("over", [first]);
    await waitText(byId(page, "org-source"), "松开即可扫描该文件夹");
    assert.match(await byId(page, "org-ready").getAttribute("class"), /drag-over/);
    await program.drag("leave");
    await waitText(byId(page, "org-source"), "点击右侧选择，或直接拖入文件夹");

    // A dropped file stands for its folder; further paths are ignored.
    await program.drag("enter", [path.join(first, "heic_exif.heic"), second, empty]);
    await program.drag("drop", [path.join(first, "heic_exif.heic"), second, empty]);
    await waitText(byId(page, "org-source"), first);
    assert.equal(await byId(page, "org-source").textContent(), first);
    await byId(page, "org-breakdown").waitFor();
    assert.doesNotMatch(await byId(page, "org-ready").getAttribute("class"), /drag-over/);
    assert.deepEqual(
      program.calls("scan_local_folder_cmd").map((call) => call.args.sourceDir),
      [path.join(first, "heic_exif.heic")],
    );

    await program.drag("drop", [empty]);
    await waitText(byId(page, "org-empty"), "该目录暂无照片或视频");
    assert.equal(await byId(page, "org-start").isDisabled(), true);

    const missing = path.join(workspace.dirs.root, "不在了");
    await program.drag("drop", [missing]);
    await waitText(byId(page, "org-error"), "所选目录不存在或不是有效文件夹：");
    assert.equal(await byId(page, "org-error").textContent(), `所选目录不存在或不是有效文件夹：${missing}`);
    assert.equal(await byId(page, "org-breakdown").count(), 0);
  });
});

test("a run whose source is gone shows the core's text and returns to the form", limits, async () => {
  const workspace = await makeWorkspace();
  const missing = path.join(workspace.dirs.root, "拔掉的盘");
  const library = path.join(workspace.dirs.root, "library");
  try {
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open({
          before: `if (!localStorage.getItem("pixmoor_local_source")) {
            localStorage.setItem("pixmoor_local_source", ${JSON.stringify(missing)});
            localStorage.setItem("pixmoor_dest", ${JSON.stringify(library)});
          }`,
        });
        await settled(program, page);
        await byId(page, "tab-organize").click();
        await byId(page, "org-start").click();
        await waitText(byId(page, "org-error"), "未整理源目录不存在：");
        assert.equal(await byId(page, "org-error").textContent(), `未整理源目录不存在：${missing}`);
        await byId(page, "org-ready").waitFor();

        await byId(page, "tab-settings").click();
        await byId(page, "reorg-button").click();
        await byId(page, "reorg-confirm").click();
        assert.equal(await waitText(byId(page, "reorg-error"), "整理目标目录尚未创建，无需重整"), "整理目标目录尚未创建，无需重整");
        // A failed run stays in its confirm step.
        assert.equal(await byId(page, "reorg-confirm").isVisible(), true);
      },
      { workspace },
    );
  } finally {
    await workspace.remove();
  }
});

test("the settings' path preview and staging folder", limits, async () => {
  await withApp(
    async ({ program, browser, workspace }) => {
      const staging = path.join(workspace.dirs.root, "inbox");
      await mkdir(staging);
      await writeFile(path.join(workspace.dirs.root, "marker"), "");
      const page = await browser.open();
      await settled(program, page);
      await byId(page, "tab-settings").click();
      // A blank library folder is filled with the default one: no Pictures folder here,
      // so the profile's.
      const library = `${workspace.dirs.home}/Pixmoor`;
      assert.equal(
        await byId(page, "preview-photo").textContent(),
        `${library}/Photos/2026/2026-12/20261202_Apple_iPhone_12_1.heic`,
      );
      assert.equal(
        await byId(page, "preview-video").textContent(),
        `${library}/Videos/2026/20261202_Apple_iPhone_12_1.mov`,
      );
      assert.ok((await byId(page, "staging-sub").textContent()).endsWith(`(${library}/Unorganized)`));
      await byId(page, "set-album").click();
      assert.equal(
        await byId(page, "preview-extra").textContent(),
        `+ ${library}/By_Album/Travel/20261202_Apple_iPhone_12_1.heic`,
      );

      assert.equal(await byId(page, "staging-reset").count(), 0);
      await program.answerNextDialog(staging);
      await byId(page, "staging-choose").click();
      await waitText(byId(page, "staging-sub"), staging);
      assert.equal(await page.evaluate(() => localStorage.getItem("pixmoor_staging")), staging);
      await byId(page, "staging-reset").click();
      await waitText(byId(page, "staging-sub"), "Defaults to an Unorganized subfolder");
      assert.equal(await page.evaluate(() => localStorage.getItem("pixmoor_staging")), "");
      // A cancelled dialog changes nothing.
      await program.answerNextDialog(null);
      await byId(page, "staging-choose").click();
      await page.waitForTimeout(200);
      assert.equal(await byId(page, "staging-reset").count(), 0);
    },
    { locale: "en-US" },
  );
});

test("at the minimum window size nothing overflows, and English shows no Chinese", limits, async () => {
  for (const locale of ["zh-CN", "en-US"]) {
    await withApp(
      async ({ program, browser, workspace }) => {
        const source = await mediaFolder(path.join(workspace.dirs.root, "camera"));
        const page = await browser.open({
          before: `localStorage.setItem("pixmoor_dest", ${JSON.stringify(path.join(workspace.dirs.root, "library"))});
            localStorage.setItem("pixmoor_group_loc", "true");
            localStorage.setItem("pixmoor_group_album", "true");`,
        });
        await page.setViewportSize({ width: 760, height: 560 });
        await settled(program, page);
        const screens = screenTour(page, program, source);
        for (const [tab, prepare] of Object.entries(screens)) {
          await byId(page, `tab-${tab === "sheet" ? "backup" : tab}`).click();
          await prepare();
          const { overflow, han } = await page.evaluate(() => {
            const content = document.querySelector(".content");
            const wide = [...document.querySelectorAll("body *")].filter(
              (el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5,
            );
            // Texts that came from the core or the phone keep their own language.
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            const han = [];
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
              if (node.parentElement.closest("[data-core-text]")) continue;
              if (/\p{Script=Han}/u.test(node.textContent)) han.push(node.textContent);
            }
            return {
              overflow: [
                content.scrollWidth > content.clientWidth ? "content" : null,
                ...wide.map((el) => el.className || el.tagName),
              ].filter(Boolean),
              han,
            };
          });
          assert.deepEqual(overflow, [], `${locale} ${tab}`);
          if (locale === "en-US") {
            // The language button names Chinese in Chinese, on purpose.
            assert.deepEqual(han.filter((text) => text !== "中文"), [], `${tab}`);
          }
        }
      },
      { locale },
    );
  }
});
