import { UiTexts } from "./ui-texts.js";

export { UiTexts } from "./ui-texts.js";
export { InlineTexts, fill, inline } from "./inline-texts.js";

// The dictionary text of `key` in `lang`.
export function t(lang, key) {
  return UiTexts[lang][key];
}
