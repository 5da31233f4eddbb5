// What the backup tab's device bar says about the phone and the account.
import { t } from "../text/index.js";

export function describeDeviceBar(healthLoading, health, lang) {
  if (healthLoading && !health) {
    return { title: t(lang, "scanning"), meta: "USB / Wi-Fi", isConnected: false };
  }
  if (health?.connected && health.connectionType) {
    return {
      title: health.deviceName || "iPhone",
      meta: `${health.connectionType} ${t(lang, "connectedVia")}`,
      isConnected: true,
    };
  }
  return {
    title: t(lang, "noPhoneTitle"),
    meta: health?.driverRunning ? t(lang, "disconnectedLabel") : "Apple Driver",
    isConnected: false,
  };
}

export function icloudLinkText(icloudStatus, lang) {
  if (!icloudStatus?.loggedIn) return t(lang, "icloudNeedLogin");
  if (icloudStatus.username) return `${icloudStatus.username} (${icloudStatus.domain})`;
  return t(lang, "icloudOn");
}

const LOW_FREE_BYTES = 5e9;

// The storage meter, or null when there is nothing to measure. The used share
// stays within 0–100 whatever the phone reports.
export function storageMeter(health) {
  const total = health?.totalDiskBytes;
  if (!health?.connected || !(typeof total === "number" && total > 0)) return null;
  const free = typeof health.realFreeBytes === "number" ? health.realFreeBytes : 0;
  const used = Math.round(((total - free) / total) * 100);
  return {
    total,
    free,
    usedPercent: Math.min(100, Math.max(0, Number.isFinite(used) ? used : 0)),
    low: free < LOW_FREE_BYTES,
  };
}

export const showsDeviceSwitcher = (health) =>
  health?.connected === true &&
  Array.isArray(health.availableDevices) &&
  health.availableDevices.length >= 2;

const TROUBLE_WORDS = ["信任", "解锁", "超时", "失败", "trust", "unlock", "timeout", "failed"];

// The phone's own message on the no-phone screen, when it speaks of something
// the user can act on; else the plain connect hint.
export function noPhoneMessage(health, lang) {
  const message = typeof health?.errorMessage === "string" ? health.errorMessage : "";
  const lower = message.toLowerCase();
  if (message !== "" && TROUBLE_WORDS.some((word) => lower.includes(word))) return message;
  return t(lang, "noPhoneDesc");
}
