// Texts that screens build from numbers, names or paths, in both UI languages.
// They are not fixed texts, so they are kept apart from the dictionary; a
// placeholder "{name}" is filled by `fill`.
export const InlineTexts = {
  zh: {
    langSwitch: "EN",
    almostDone: "即将完成",
    secondsLeft: "剩余 {t} 秒",
    minutesLeft: "剩余 {m} 分 {ss} 秒",
    hoursLeft: "剩余 {h} 小时 {rr} 分",
    progressCount: "{current} / {total} 项",
    bytesSent: "已传 {bytes}",
    calculating: "正在测速…",
    currentFilePercent: "当前大文件：{done} / {total} ({p}%)",
    currentFileDone: "当前大文件已下载：{done}",
    placeLinked: "地域归类：{n} 项",
    placeList: "（{places}）",
    placeArchived: "地域归类：已归档（{places}，均已存在）",
    placeNoGps: "按地域：本次文件未含 GPS 位置信息",
    albumLinked: "相簿归类：{n} 项",
    albumNone: "按相簿：当前选中文件不在任何 iPhone 自定义相簿中",
    reorgDone: "已完成：重整移动 {moved} 个，原位保持 {alreadyInPlace} 个，清理空目录 {emptyDirsRemoved} 个",
    reorgDoneWithErrors:
      "已完成：重整移动 {moved} 个，原位保持 {alreadyInPlace} 个，清理空目录 {emptyDirsRemoved} 个，失败 {errors} 个",
    previewRoot: "图片\\Pixmoor",
    wordUnorganized: "未整理",
    wordPhotos: "照片",
    wordVideos: "视频",
    wordByLocation: "按地域",
    samplePlace: "中国-上海",
    wordByAlbum: "按相簿",
    sampleAlbum: "旅行",
  },
  en: {
    langSwitch: "中文",
    almostDone: "Almost done",
    secondsLeft: "{t}s left",
    minutesLeft: "{m}m {ss}s left",
    hoursLeft: "{h}h {rr}m left",
    progressCount: "{current} / {total}",
    bytesSent: "{bytes}",
    calculating: "Calculating…",
    currentFilePercent: "Current file: {done} / {total} ({p}%)",
    currentFileDone: "Current file: {done}",
    placeLinked: "By Location: {n} linked",
    placeList: " ({places})",
    placeArchived: "By Location: Already archived ({places})",
    placeNoGps: "By Location: No GPS tags found in these files",
    albumLinked: "By Album: {n} linked",
    albumNone: "By Album: No iPhone custom album tags matched",
    reorgDone: "Done: moved {moved}, unchanged {alreadyInPlace}, pruned {emptyDirsRemoved} empty dirs",
    // The English line carries no failure count.
    reorgDoneWithErrors:
      "Done: moved {moved}, unchanged {alreadyInPlace}, pruned {emptyDirsRemoved} empty dirs",
    previewRoot: "Pictures/Pixmoor",
    wordUnorganized: "Unorganized",
    wordPhotos: "Photos",
    wordVideos: "Videos",
    wordByLocation: "By_Location",
    samplePlace: "China-Shanghai",
    wordByAlbum: "By_Album",
    sampleAlbum: "Travel",
  },
};

// Replaces each "{name}" by values[name]; names without a value stay as they are.
export function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// The inline text of `key` in `lang`, filled.
export function inline(lang, key, values = {}) {
  return fill(InlineTexts[lang][key], values);
}
