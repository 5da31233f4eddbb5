// The phone snapshot stream: ordering by `seq`, what a lost phone may show, and
// the backup tab's screen mode.

export const emptyHealthStore = () => ({ lastSeq: 0, health: null });

const seqOf = (snapshot) =>
  typeof snapshot?.seq === "number" && Number.isFinite(snapshot.seq) ? snapshot.seq : 0;

// Answers the store unchanged (the same object) when the snapshot is older than
// the one shown; an equal `seq` is a cached snapshot answered again and is shown.
export function mergeHealthSnapshot(store, snapshot) {
  if (snapshot === null || typeof snapshot !== "object") return store;
  const seq = seqOf(snapshot);
  if (seq < store.lastSeq) return store;
  // A phone that is not connected shows nothing of the phone it was.
  const health = snapshot.connected
    ? snapshot
    : {
        ...snapshot,
        connected: false,
        udid: "",
        availableDevices: [],
        connectionType: "",
        deviceName: "",
      };
  return { lastSeq: Math.max(store.lastSeq, seq), health };
}

const nonEmpty = (text) => typeof text === "string" && text !== "";

// Whether a result card of the backup tab belongs to a phone no longer shown.
export function shouldLeaveDoneCard(previous, next) {
  if (!next?.connected) return false;
  if (!previous?.connected) return true;
  if (previous.connectionType !== "USB" && next.connectionType === "USB") return true;
  if (nonEmpty(previous.udid) && nonEmpty(next.udid) && previous.udid !== next.udid) return true;
  return (
    nonEmpty(previous.deviceName) &&
    nonEmpty(next.deviceName) &&
    previous.deviceName !== next.deviceName
  );
}

export function deriveScreenMode(healthLoading, health, icloudStatus) {
  const signedIn = icloudStatus?.loggedIn === true;
  if (health) {
    if (health.connected) return "ready";
    if (signedIn) return "icloud_only";
    return health.driverRunning ? "no_phone" : "no_driver";
  }
  if (healthLoading) return "loading";
  return signedIn ? "icloud_only" : "no_phone";
}
