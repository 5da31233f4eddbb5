// The number and time formats every screen shares. A value that is not a
// finite number counts as absent.
import { inline } from "../text/index.js";

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export const finite = (x) => typeof x === "number" && Number.isFinite(x);
export const orZero = (x) => (finite(x) ? x : 0);

// 1024-based, for file and transfer sizes.
export function formatBytes(x) {
  if (!finite(x) || x <= 0) return "0 B";
  if (x < KIB) return `${Math.round(x)} B`;
  if (x < MIB) return `${(x / KIB).toFixed(x >= 100 * KIB ? 0 : 1)} KB`;
  if (x < GIB) return `${(x / MIB).toFixed(x >= 100 * MIB ? 0 : 1)} MB`;
  return `${(x / GIB).toFixed(x >= 10 * GIB ? 1 : 2)} GB`;
}

// 1000-based, as phones and shops count storage.
export function formatStorageSize(x) {
  if (!finite(x) || x <= 0) return "0 GB";
  const g = x / 1e9;
  if (g >= 1) return `${g.toFixed(g >= 10 ? 1 : 2)} GB`;
  return `${(x / 1e6).toFixed(0)} MB`;
}

export function formatSpeed(bps) {
  if (!finite(bps) || bps <= 0) return "";
  if (bps < KIB) return "< 1 KB/s";
  if (bps < MIB) return `${Math.round(bps / KIB)} KB/s`;
  const m = bps / MIB;
  return `${m.toFixed(m >= 100 ? 0 : 1)} MB/s`;
}

const twoDigits = (n) => String(n).padStart(2, "0");

export function formatTimeLeft(seconds, lang) {
  if (!finite(seconds) || seconds < 0) return "";
  const t = Math.round(seconds);
  if (t === 0) return inline(lang, "almostDone");
  if (t < 60) return inline(lang, "secondsLeft", { t });
  const m = Math.floor(t / 60);
  if (m < 60) return inline(lang, "minutesLeft", { m, ss: twoDigits(t % 60) });
  return inline(lang, "hoursLeft", { h: Math.floor(m / 60), rr: twoDigits(m % 60) });
}

const LARGE_FILE = 2 * MIB;

// The three texts under a running card's bar.
export function describeProgress(payload, lang) {
  const p = payload ?? {};
  const current = orZero(p.current);
  const total = orZero(p.total);
  const bytesDone = orZero(p.bytesDone);
  const bytesTotal = orZero(p.bytesTotal);

  const count = total > 0 ? inline(lang, "progressCount", { current, total }) : "";
  let bytes = "";
  if (bytesTotal > 0) bytes = `${formatBytes(bytesDone)} / ${formatBytes(bytesTotal)}`;
  else if (bytesDone > 0) bytes = inline(lang, "bytesSent", { bytes: formatBytes(bytesDone) });
  const leftText = [count, bytes].filter(Boolean).join(" · ");

  let rightText = [formatSpeed(p.speedBytesPerSec), formatTimeLeft(p.etaSeconds, lang)]
    .filter(Boolean)
    .join(" · ");
  if (rightText === "" && (current > 0 || bytesDone > 0)) rightText = inline(lang, "calculating");

  const d = orZero(p.currentFileBytesDone);
  const T = orZero(p.currentFileBytesTotal);
  let currentFileText = "";
  if (T >= LARGE_FILE && d > 0) {
    const percent = Math.min(100, Math.round((d / T) * 100));
    currentFileText = inline(lang, "currentFilePercent", {
      done: formatBytes(d),
      total: formatBytes(T),
      p: percent,
    });
  } else if (d >= LARGE_FILE) {
    currentFileText = inline(lang, "currentFileDone", { done: formatBytes(d) });
  }
  return { leftText, rightText, currentFileText };
}

// A running card's progress before the core's first event.
export const startProgress = (stage) => ({ stage, percent: 0, current: 0, total: 1, message: "" });
