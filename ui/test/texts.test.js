import { test } from "node:test";
import assert from "node:assert/strict";
import { InlineTexts, UiTexts, fill, t } from "../src/text/index.js";

for (const [name, table, mayBeEmpty] of [
  ["dictionary", UiTexts, ["doneDesc"]],
  ["inline texts", InlineTexts, ["rebuildNoGps"]],
]) {
  test(`${name}: both languages have the same keys and every text is there`, () => {
    assert.deepEqual(Object.keys(table).sort(), ["en", "zh"]);
    assert.deepEqual(Object.keys(table.en), Object.keys(table.zh));
    for (const lang of ["zh", "en"]) {
      for (const [key, value] of Object.entries(table[lang])) {
        assert.equal(typeof value, "string", `${lang}.${key}`);
        if (!mayBeEmpty.includes(key)) assert.notEqual(value.trim(), "", `${lang}.${key} is empty`);
      }
    }
  });
}

test("texts the screens take apart or fill", () => {
  assert.equal(t("zh", "doneDesc"), "");
  assert.equal(t("en", "doneDesc"), "");
  assert.equal(
    fill(t("zh", "orgDoneErrorsFmt"), { n: 3 }),
    "另有 3 个文件复制/写入失败，请检查目标硬盘空间或文件权限后重试",
  );
  assert.equal(fill(t("en", "orgDoneErrorsFmt"), { n: 3 }).startsWith("3 files failed"), true);
  assert.equal(t("en", "orgOutputPreviewLabel"), "Output: ");
  assert.equal(t("en", "geoRebuildTitle"), 'Rebuild "By Location" View');
  assert.match(t("zh", "icloudRegionSub"), /海外账号直连 icloud\.com$/);
  assert.equal(t("en", "updateUnavailable"), "Could not reach update feed — visit pixmoor.app if needed");
  // Texts quoted on several screens are one entry, so they cannot drift apart.
  assert.equal(t("zh", "cancel"), "取消");
  assert.equal(t("zh", "tabOrganize"), "本地整理");
  assert.equal(t("en", "lightMode"), "Light");
});
