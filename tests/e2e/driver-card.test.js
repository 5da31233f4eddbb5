// The driver set-up card once the app is there, however the install itself ended:
// the installed variant with nothing of a failure under it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { byId, makeWorkspace, waitText, withApp } from "./harness.js";

const limits = { timeout: 120_000 };
const FAMILY = "AppleInc.AppleDevices_nzyj5cx40ttqa";
const INSTALLED_KICKER = "Driver Installed · One Final Step";

// The program with the driver's stand-ins on PATH and winget where the Store puts it;
// `scenarios` writes what they play before the program starts.
async function withDriverTools(scenarios, body) {
  const workspace = await makeWorkspace();
  try {
    for (const role of ["powershell", "cmd", "explorer"]) await workspace.installStandIn(role);
    const local = path.join(workspace.dirs.root, "local");
    await workspace.installStandIn("winget.exe", path.join(local, "Microsoft/WindowsApps"));
    await mkdir(local, { recursive: true });
    await scenarios(workspace);
    // Long enough a package query that one can still run when winget ends.
    const env = { LOCALAPPDATA: local, PIXMOOR_DRIVER_TIME_SCALE: "0.5" };
    await withApp(body, { workspace, env, locale: "en-US" });
  } finally {
    await workspace.remove();
  }
}

// The page's first looks at the driver status are over: the number of package
// queries has stopped growing.
async function settledQueries(program, page, workspace) {
  await program.answerOf("get_driver_setup_status");
  let looks = -1;
  for (let now = 0; now !== looks; await page.waitForTimeout(400)) {
    looks = now;
    now = (await workspace.standInCalls("powershell")).length;
  }
  return looks;
}

// Where the page's query and winget tell each other how far they are.
function marks(workspace) {
  return {
    started: path.join(workspace.dirs.standins, "page-query-started"),
    done: path.join(workspace.dirs.standins, "winget-done"),
  };
}

async function untilCalled(page, workspace, role) {
  for (let i = 0; i < 600 && (await workspace.standInCalls(role)).length === 0; i++) await page.waitForTimeout(50);
}

async function assertInstalledVariantWithoutFailure(page) {
  await waitText(byId(page, "driver-kicker"), INSTALLED_KICKER);
  assert.equal(await byId(page, "driver-title").textContent(), "Open Apple Devices Once and Click Agree");
  assert.equal(await byId(page, "driver-error").count(), 0);
  const frame = byId(page, "driver-progress-message");
  if ((await frame.count()) > 0) assert.doesNotMatch(await frame.textContent(), /did not complete/);
  assert.equal(await byId(page, "driver-launch").isEnabled(), true);
}

test("driver card: a status refresh while winget runs does not turn an install that worked into a failure", limits, async () => {
  await withDriverTools(
    async (workspace) => {
      const { started, done } = marks(workspace);
      // winget says it failed although the app is in place, and ends only while the
      // page's own query is looking.
      await workspace.standInScenario(
        "winget",
        `out Found Apple Devices\nawait ${started}\ntouch ${done}\nerr 0x8a150049 : restart required\nexit 1\n`,
      );
      await workspace.standInScenario("powershell", "exit 0\n");
    },
    async ({ program, browser, workspace }) => {
      const page = await browser.open();
      await byId(page, "screen-no_driver").waitFor();
      const looks = await settledQueries(program, page, workspace);
      const { started, done } = marks(workspace);
      // The install's first look finds nothing; the page's look during winget's run
      // begins before winget ends and answers after it; every later look finds the app.
      await workspace.standInScenario("powershell", "exit 0\n", looks + 1);
      await workspace.standInScenario("powershell", `touch ${started}\nawait ${done}\nsleep 1000\nexit 0\n`, looks + 2);
      await workspace.standInScenario("powershell", `out ${FAMILY}\n`);
      await byId(page, "driver-install").click();
      await untilCalled(page, workspace, "winget");
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));

      await waitText(byId(page, "driver-percent"), "100%");
      await assertInstalledVariantWithoutFailure(page);
      assert.equal(
        await byId(page, "driver-progress-message").textContent(),
        "Apple Devices is installed and open: click Agree once and Pixmoor will auto-continue.",
      );
    },
  );
});

test("driver card: a failed install's frame and text go once the app turns up after all", limits, async () => {
  const failure =
    "Automatic install did not complete (0x8a15000f : Data required by the source is missing). " +
    "Please click 'Open Microsoft Store' instead.";
  await withDriverTools(
    async (workspace) => {
      await workspace.standInScenario(
        "winget",
        "out Found Apple Devices\nerr 0x8a15000f : Data required by the source is missing\nexit 1\n",
      );
      await workspace.standInScenario("powershell", "exit 0\n");
    },
    async ({ program, browser, workspace }) => {
      const page = await browser.open();
      await byId(page, "screen-no_driver").waitFor();
      await settledQueries(program, page, workspace);
      await byId(page, "driver-install").click();
      assert.equal(await waitText(byId(page, "driver-error"), failure), failure);
      assert.equal(await byId(page, "driver-percent").textContent(), "0%");

      // The user installs the app from the Store and looks again.
      await workspace.standInScenario("powershell", `out ${FAMILY}\n`);
      await byId(page, "driver-refresh").click();
      await assertInstalledVariantWithoutFailure(page);
      assert.equal(await byId(page, "driver-progress").count(), 0);

    },
  );
});
