// The iCloud sheet against the real program and the stand-in downloader of
// tools/icloud-standin: a refused password, the code typed and pasted, a wrong
// code, the signed-in account on the bar and in the settings, and sign-out.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { byId, makeWorkspace, waitText as waitTextFor, withApp } from "./harness.js";
import { SimPhone } from "./phone.js";
import { engineInTree, installEngine } from "./engine.js";

// The stand-in downloader comes with the iCloud commands.
const limits = { timeout: 180_000, skip: !engineInTree && "the iCloud commands are not in this tree" };

// Runs against the phone or the engine stand-in take longer: a minute per wait.
const waitText = (locator, expected) => waitTextFor(locator, expected, 60_000);

const focusedBox = (page) => page.evaluate(() => document.activeElement?.dataset?.testid ?? null);

// A paste as the web view delivers one, with the text on its clipboard data.
const pasteInto = (page, id, text) =>
  page.evaluate(
    ([target, pasted]) => {
      const data = new DataTransfer();
      data.setData("text", pasted);
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      document.querySelector(`[data-testid=${target}]`).dispatchEvent(event);
    },
    [id, text],
  );

test("sign-in: a refused password, the code typed and pasted, a wrong code, then sign-out", limits, async () => {
  const workspace = await makeWorkspace();
  const phone = await SimPhone.start([]);
  try {
    const env = await installEngine(workspace, {
      outcome: "code",
      password: "s3cret pass",
      expect_password: "s3cret pass",
      expect_code: "123456",
      lines: [{ text: "INFO Downloading 1,234 original photos and videos" }],
      then: "list_forever",
    });
    await withApp(
      async ({ program, browser }) => {
        const page = await browser.open();
        await byId(page, "screen-no_phone").waitFor({ timeout: 60_000 });
        await byId(page, "icloud-link").click();
        const password = byId(page, "icloud-password");
        assert.equal(await password.getAttribute("autocomplete"), "off");
        assert.equal(await password.getAttribute("type"), "password");
        await byId(page, "icloud-username").fill("user@example.com");
        assert.equal(await byId(page, "icloud-signin").isDisabled(), true, "no password yet");

        // A refused password: the form stays, with the core's message; the field is empty again.
        await password.fill("wrong");
        await password.press("Enter");
        const refused = await waitText(byId(page, "icloud-message"), "");
        assert.ok(refused.length > 0);
        assert.equal(await password.inputValue(), "");
        assert.equal(await byId(page, "icloud-code").count(), 0);

        await password.fill("s3cret pass");
        await byId(page, "icloud-signin").click();
        await byId(page, "icloud-code").waitFor({ timeout: 60_000 });
        assert.equal(await byId(page, "icloud-message").textContent(), "苹果已向你的设备发送 6 位验证码，请在弹窗中输入。");
        assert.deepEqual(program.calls("icloud_login").at(-1).args, {
          username: "user@example.com",
          password: "s3cret pass",
          domain: "cn",
        });
        await page.waitForFunction(() => document.activeElement?.dataset?.testid === "code-box-0");

        // Typing: digits move on, a letter stays out, Backspace in an empty box goes back.
        await page.keyboard.type("12");
        assert.equal(await focusedBox(page), "code-box-2");
        await page.keyboard.type("a");
        assert.equal(await byId(page, "code-box-2").inputValue(), "");
        assert.equal(await focusedBox(page), "code-box-2");
        await page.keyboard.press("Backspace");
        assert.equal(await byId(page, "code-box-1").inputValue(), "");
        assert.equal(await focusedBox(page), "code-box-1");
        assert.equal(await byId(page, "icloud-verify").isDisabled(), true);

        // A wrong code, pasted whole and sent with Enter, returns to the form with its message.
        await pasteInto(page, "code-box-1", "22 22-22");
        assert.equal(await focusedBox(page), "code-box-5");
        await page.keyboard.press("Enter");
        await waitText(byId(page, "icloud-message"), "验证码验证失败");
        assert.equal(await byId(page, "icloud-code").count(), 0);
        assert.deepEqual(program.calls("icloud_submit_mfa").at(-1).args, { code: "222222" });

        await password.fill("s3cret pass");
        await byId(page, "icloud-signin").click();
        await byId(page, "icloud-code").waitFor({ timeout: 60_000 });
        await page.waitForFunction(() => document.activeElement?.dataset?.testid === "code-box-0");
        await pasteInto(page, "code-box-0", "12 34-56");
        assert.deepEqual(
          await Promise.all([0, 1, 2, 3, 4, 5].map((i) => byId(page, `code-box-${i}`).inputValue())),
          ["1", "2", "3", "4", "5", "6"],
        );
        assert.equal(await focusedBox(page), "code-box-5");
        const beforeVerify = program.sent.length;
        await byId(page, "icloud-verify").click();
        await byId(page, "icloud-sheet").waitFor({ state: "detached", timeout: 60_000 });

        // Signed in: the bar names the account, the iCloud card counts the items.
        await waitText(byId(page, "icloud-link"), "user@example.com (cn)");
        await waitText(byId(page, "cloud-total"), "1234");
        // The status refresh and the forced count after the sign-in share one dry run.
        assert.equal(program.calls("get_icloud_cloud_count", beforeVerify).length, 1);
        await byId(page, "tab-settings").click();
        assert.equal(
          await byId(page, "account-sub").textContent(),
          "user@example.com · 已登录，凭证仅保存在本机目录",
        );

        // Sign-out from the sheet leaves it on the form, the name still there.
        await byId(page, "tab-backup").click();
        await byId(page, "icloud-link").click();
        assert.equal(await byId(page, "icloud-account").textContent(), "user@example.com");
        await byId(page, "icloud-logout").click();
        await byId(page, "icloud-username").waitFor();
        assert.equal(await byId(page, "icloud-username").inputValue(), "user@example.com");
        await byId(page, "icloud-cancel").click();
        await waitText(byId(page, "icloud-link"), "登录 iCloud");
        await byId(page, "screen-no_phone").waitFor();
        await byId(page, "tab-settings").click();
        assert.equal(await byId(page, "account-sub").textContent(), "当前未登录 iCloud，本机无任何 Cookie 残留");
        // The trace never holds the password outside the sign-in itself.
        const leaks = program.sent.filter(
          (call) => call.cmd !== "icloud_login" && JSON.stringify(call.args ?? {}).includes("s3cret"),
        );
        assert.deepEqual(leaks, []);
      },
      { workspace, env: { ...phone.env, ...env } },
    );
  } finally {
    await phone.stop();
    await workspace.remove();
  }
});

const phoneLibrary = fileURLToPath(new URL("../../tools/simphone/library.py", import.meta.url));

test("the skip link backs up the phone alone and asks iCloud nothing", { ...limits, skip: limits.skip || (!existsSync(phoneLibrary) && "the backup is not in this tree") }, async () => {
  const workspace = await makeWorkspace();
  const udid = "PHONE-S";
  const phone = await SimPhone.start([{ udid, library: { count: 3, seed: 2, syntheticBytes: 3_000_000 } }]);
  try {
    const env = await installEngine(workspace, { outcome: "code" });
    await withApp(
      async ({ program, browser }) => {
        const library = path.join(workspace.dirs.root, "lib");
        const page = await browser.open({
          before: `localStorage.setItem("pixmoor_dest", ${JSON.stringify(library)});`,
        });
        await byId(page, "screen-ready").waitFor({ timeout: 60_000 });
        await byId(page, "icloud-link").click();
        const mark = program.sent.length;
        await byId(page, "icloud-skip").click();
        await byId(page, "icloud-sheet").waitFor({ state: "detached" });
        await byId(page, "backup-done").waitFor({ timeout: 120_000 });
        const sent = program.sent.slice(mark).map((call) => call.cmd);
        assert.deepEqual(sent.filter((cmd) => cmd.startsWith("icloud_") || cmd === "get_icloud_cloud_count"), []);
        const { req } = program.calls("run_full_safe_backup").at(-1).args;
        assert.deepEqual([req.includeLocal, req.includeIcloud, req.deviceUdid], [true, false, udid]);
      },
      { workspace, env: { ...phone.env, ...env } },
    );
  } finally {
    await phone.stop();
    await workspace.remove();
  }
});
