// Pictures of the screens the real window cannot be brought to, drawn in
// Chromium against the real program through its pipe host, for a person to
// look at beside the window's own (tests/gtk/screenshots.cpp): the update row
// with an update found, which needs a release feed no local run can reach, so
// the update check is a scripted stand-in.
//
//   node tests/e2e/screenshots.js OUTPUT_FOLDER
import path from "node:path";
import { byId, withApp } from "./harness.js";

const out = path.resolve(process.argv[2] ?? "build/screenshots");
const found = { version: "1.0.0", rid: 1, currentVersion: "0.9.7" };

let shots = 0;
for (const [width, height] of [
  [880, 640],
  [760, 560],
]) {
  for (const lang of ["zh", "en"]) {
    await withApp(
      async ({ browser }) => {
        const page = await browser.open();
        await page.setViewportSize({ width, height });
        for (const theme of ["light", "dark"]) {
          if ((await page.locator("html").getAttribute("data-theme")) !== theme) await byId(page, "theme-toggle").click();
          await byId(page, "tab-settings").click();
          if (await byId(page, "update-check").count()) await byId(page, "update-check").click();
          await byId(page, "update-install").waitFor();
          await byId(page, "row-update").evaluate((row) => row.scrollIntoView({ block: "center" }));
          await page.screenshot({ path: path.join(out, `${width}x${height}-${lang}-${theme}-settings-update-found.png`) });
          shots++;
        }
      },
      {
        locale: lang === "zh" ? "zh-CN" : "en-US",
        standIns: { "plugin:updater|check": () => ({ ok: found }) },
      },
    );
  }
}
console.log(`${shots} browser screenshots in ${out}`);
