import { t } from "../text/index.js";

// Views by place or album are hard links; a volume without them would get copies.
export function HardlinkWarning({ app }) {
  const { state: s } = app;
  const check = s.destCheck.value;
  const shown =
    check?.exists === true &&
    check?.hardlinkSupported === false &&
    (s.groupByLocation.value || s.groupByAlbum.value);
  if (!shown) return null;
  return (
    <p class="note note-warn" data-testid="hardlink-warning">
      {t(s.lang.value, "exfatHardlinkWarn")}
    </p>
  );
}
