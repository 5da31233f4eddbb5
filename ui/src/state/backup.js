// What the backup tab derives from the phone snapshot, the iCloud account and
// the run: the totals, the start button, the request it sends, the running
// card's stage and pills, and the result's lines and verdict.
import { inline, t } from "../text/index.js";
import { finite, formatBytes, orZero } from "./format.js";

const signedIn = (icloudStatus) => icloudStatus?.loggedIn === true;

// The connection word as the core sent it, or "USB" where none is known.
export const connectionOrUsb = (type) => (typeof type === "string" && type !== "" ? type : "USB");

export function sourceCounts(health, icloudStatus) {
  const cloudCount = orZero(health?.icloudOnlyOriginals);
  return {
    localCount: orZero(health?.localOriginals),
    localBytes: orZero(health?.localBytes),
    cloudCount,
    cloudBytes: orZero(health?.icloudOnlyBytes),
    cloudNeedsLogin: cloudCount > 0 && !signedIn(icloudStatus),
    hasCloudOnly: cloudCount > 0,
  };
}

export function describeLibraryTotals(health, icloudStatus, cloudTotal, cloudCountBusy, lang) {
  const P = orZero(health?.activeTotal);
  const S = signedIn(icloudStatus);
  const C = finite(cloudTotal) ? cloudTotal : null;
  const K = S && C !== null;
  const p = orZero(health?.activePhotos);
  const v = orZero(health?.activeVideos);
  const o = orZero(health?.icloudOnlyOriginals);
  const domain = typeof icloudStatus?.domain === "string" ? icloudStatus.domain : "";

  let totalLine = "";
  if (health?.connected) {
    if (K && C > P) totalLine = inline(lang, "totalWithCloud", { C, P, p, v });
    else {
      totalLine = inline(lang, "totalPhone", { P, p, v });
      if (o > 0) totalLine += inline(lang, "totalCloudOnly", { o });
    }
  }

  let cloudCardNum;
  if (!S) cloudCardNum = String(o);
  else if (C !== null) cloudCardNum = String(C);
  else if (cloudCountBusy) cloudCardNum = "…";
  else cloudCardNum = o > 0 ? `≥${o}` : "—";

  let cloudCardMeta;
  if (orZero(health?.icloudOnlyBytes) > 0) cloudCardMeta = formatBytes(health.icloudOnlyBytes);
  else if (!S) cloudCardMeta = "—";
  else if (cloudCountBusy) cloudCardMeta = t(lang, "cloudCountLoading");
  else if (C !== null) cloudCardMeta = inline(lang, "cloudTotalMeta", { domain });
  else cloudCardMeta = domain;

  return { phoneTotal: P, totalLine, cloudCardNum, cloudCardMeta };
}

// Which sources a start would include, for the screen mode shown.
export function backupSources({ mode, health, icloudStatus, localSourceOn, cloudSourceOn }) {
  return {
    includeLocal:
      mode === "ready" && health?.connected === true && orZero(health.activeTotal) > 0 && localSourceOn,
    includeIcloud: signedIn(icloudStatus) && (mode === "icloud_only" || cloudSourceOn),
  };
}

export function decideStartButton({ includeLocal, includeIcloud, health, cloudTotal, lang }) {
  if (includeLocal && includeIcloud) return { buttonLabel: inline(lang, "startBoth"), canStart: true };
  if (includeLocal) {
    const label = inline(lang, "startPhone", {
      n: orZero(health?.localOriginals),
      type: connectionOrUsb(health?.connectionType),
    });
    return { buttonLabel: label, canStart: true };
  }
  if (includeIcloud) {
    const suffix = finite(cloudTotal) ? inline(lang, "startIcloudCount", { c: cloudTotal }) : "";
    return { buttonLabel: inline(lang, "startIcloud") + suffix, canStart: true };
  }
  return { buttonLabel: inline(lang, "startNone"), canStart: false };
}

// The one argument of run_full_safe_backup, keys in the order the core reads them.
export function buildBackupRequest({
  destRoot,
  stagingDir,
  skipLiveClips,
  includeLocal,
  includeIcloud,
  lang,
  organizeOptions,
  health,
}) {
  const staging = typeof stagingDir === "string" ? stagingDir.trim() : "";
  const cloudBytes = health ? health.icloudOnlyBytes : undefined;
  return {
    destRoot,
    stagingDir: staging === "" ? null : staging,
    skipLiveClips,
    includeLocal,
    includeIcloud,
    preferZh: lang === "zh",
    organizeOptions,
    expectedIcloudBytes: finite(cloudBytes) && cloudBytes > 0 ? cloudBytes : null,
    deviceUdid: typeof health?.udid === "string" && health.udid !== "" ? health.udid : null,
  };
}

export function describeStage(stage, type, lang) {
  const f = typeof type === "string" && type !== "" ? type : inline(lang, "direct");
  switch (stage) {
    case "local":
      return { kicker: inline(lang, "stageLocalKicker", { f }), badge: f };
    case "icloud":
      return { kicker: inline(lang, "stageIcloudKicker"), badge: "iCloud" };
    case "organize":
      return { kicker: inline(lang, "stageOrganizeKicker"), badge: inline(lang, "stageOrganizeBadge") };
    case "reconcile":
      return { kicker: inline(lang, "stageReconcileKicker"), badge: inline(lang, "stageReconcileBadge") };
    default:
      return { kicker: inline(lang, "stageOtherKicker"), badge: inline(lang, "stageOtherBadge") };
  }
}

// The running card's step pills, each "current", "done" or "plain".
export function stepPills({ stage, health, mode, icloudStatus, localSourceOn, cloudSourceOn, lang }) {
  const pills = [];
  const at = (...stages) => stages.includes(stage);
  if (health?.connected && localSourceOn) {
    pills.push({
      id: "local",
      text: `${t(lang, "stepLocal")} (${connectionOrUsb(health.connectionType)})`,
      state: at("local") ? "current" : "done",
    });
  }
  if (signedIn(icloudStatus) && (mode === "icloud_only" || cloudSourceOn)) {
    pills.push({
      id: "icloud",
      text: t(lang, "stepIcloud"),
      state: at("icloud") ? "current" : at("organize", "reconcile", "done") ? "done" : "plain",
    });
  }
  pills.push({
    id: "organize",
    text: t(lang, "step2"),
    state: at("organize") ? "current" : at("reconcile", "done") ? "done" : "plain",
  });
  pills.push({
    id: "verify",
    text: t(lang, "step3"),
    state: at("reconcile") ? "current" : at("done") ? "done" : "plain",
  });
  return pills;
}

export function describeBackupResult(result, lang) {
  if (!result) return "";
  const local = result.includedLocal === true;
  const cloud = result.includedIcloud === true;
  const e = orZero(result.localErrors);
  const values = {
    t: connectionOrUsb(result.localConnectionType),
    saved: orZero(result.localSaved),
    skipped: orZero(result.localSkipped),
    downloaded: orZero(result.icloudDownloaded),
    E: e > 0 ? inline(lang, "resultInterrupted", { e }) : "",
    L:
      orZero(result.icloudDownloaded) === 0 && orZero(result.icloudSeededFromLocal) > 0
        ? inline(lang, "resultCoveredLocally")
        : "",
  };
  if (local && cloud) return inline(lang, "resultBoth", values);
  if (cloud) return inline(lang, "resultCloud", values);
  if (local) return inline(lang, "resultPhone", values);
  return "";
}

// The done card's verdict: archived originals the cloud stage saw changed count with the
// archive's own write failures, so such a run is never complete.
export function judgeBackupResult(result, lang) {
  const archiveErrors = orZero(result.organize?.errors) + orZero(result.icloudErrors);
  return judgeVerification(result.reconcile, lang, result.localErrors, archiveErrors);
}

export function judgeVerification(reconcile, lang, localErrors, organizeErrors) {
  const le = orZero(localErrors);
  const oe = orZero(organizeErrors);
  if (!reconcile) {
    if (le + oe > 0) {
      return {
        text: inline(lang, "verdictPartial"),
        isComplete: false,
        note: inline(lang, "verdictPartialNote", { n: le + oe }),
      };
    }
    return {
      text: inline(lang, "verdictUnverified"),
      isComplete: false,
      note: inline(lang, "verdictUnverifiedNote"),
    };
  }
  const m = orZero(reconcile.missingCount);
  const text = `${orZero(reconcile.matchedCount)}/${orZero(reconcile.totalActive)}`;
  if (m === 0) {
    if (le + oe === 0) return { text, isComplete: true, note: "" };
    return { text, isComplete: false, note: inline(lang, "verdictWriteFailed", { n: oe + le }) };
  }
  let note;
  if (oe > 0) note = inline(lang, "verdictMissingWrite", { n: oe });
  else if (le > 0) note = inline(lang, "verdictMissingInterrupted", { n: le });
  else note = inline(lang, "verdictMissingCloud", { n: m });
  return { text, isComplete: false, note };
}
