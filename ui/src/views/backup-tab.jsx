// The backup tab: the device bar over the card of the current screen mode. The
// start screens, the run and its result fill the card's place.
import { t } from "../text/index.js";
import { formatStorageSize } from "../state/format.js";
import { deriveScreenMode } from "../state/health.js";
import {
  describeDeviceBar,
  icloudLinkText,
  noPhoneMessage,
  showsDeviceSwitcher,
  storageMeter,
} from "../state/device-bar.js";
import { Note } from "./common.jsx";

function DeviceSwitcher({ app, health }) {
  const { state: s, actions } = app;
  const devices = health.availableDevices;
  return (
    <span class="switcher">
      <select
        class="switcher-select"
        aria-label={t(s.lang.value, "switchDeviceLabel")}
        data-testid="device-switcher"
        disabled={s.backupView.value === "running" || s.healthLoading.value}
        value={health.udid}
        onChange={(event) => actions.selectDevice(event.currentTarget.value)}
      >
        {devices.map((device) => (
          <option value={device.udid}>{`${device.name} (${device.connectionType})`}</option>
        ))}
      </select>
      <span class="pill">{devices.length}</span>
    </span>
  );
}

function DeviceBar({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const health = s.healthStore.value.health;
  const loading = s.healthLoading.value;
  const bar = describeDeviceBar(loading, health, lang);
  const meter = storageMeter(health);
  return (
    <section class="device-bar card" data-testid="device-bar">
      <div class="device-left">
        <span class="phone-glyph" aria-hidden="true" />
        <div class="device-text">
          {showsDeviceSwitcher(health) ? (
            <DeviceSwitcher app={app} health={health} />
          ) : (
            <div class="device-title" data-testid="device-title" data-core-text>
              {bar.title}
            </div>
          )}
          <div class="device-meta">
            <span class={bar.isConnected ? "dot dot-ok" : "dot"} />
            <span data-testid="device-meta">{bar.meta}</span>
            <span class="sep">·</span>
            <button type="button" class="link" data-testid="icloud-link" onClick={actions.openIcloudSheet}>
              {icloudLinkText(s.icloudStatus.value, lang)}
            </button>
          </div>
        </div>
      </div>
      <div class="device-right">
        {meter && (
          <div class="meter" data-testid="storage-meter">
            <div class={meter.low ? "meter-text low" : "meter-text"}>
              {`${t(lang, "freeSpace")} ${formatStorageSize(meter.free)} / ${formatStorageSize(meter.total)}`}
            </div>
            <div class="meter-bar">
              <div
                class={meter.low ? "meter-fill low" : "meter-fill"}
                style={{ width: `${meter.usedPercent}%` }}
              />
            </div>
          </div>
        )}
        <button
          type="button"
          class="btn"
          data-testid="refresh-phone"
          disabled={loading}
          onClick={() => actions.refreshPhoneHealth(false, true)}
        >
          {t(lang, loading ? "refreshing" : "refresh")}
        </button>
      </div>
    </section>
  );
}

function MainCard({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const health = s.healthStore.value.health;
  const mode = deriveScreenMode(s.healthLoading.value, health, s.icloudStatus.value);
  if (mode === "loading") {
    return (
      <section class="card hero" data-testid="screen-loading">
        <div class="kicker">{t(lang, "scanning")}</div>
        <h2>{t(lang, "scanning")}</h2>
        <p class="muted">{t(lang, "loadingHeroDesc")}</p>
      </section>
    );
  }
  if (mode === "no_phone") {
    return (
      <section class="card hero" data-testid="screen-no_phone">
        <h2>{t(lang, "noPhoneTitle")}</h2>
        <p class="muted" data-testid="no-phone-message" data-core-text>
          {noPhoneMessage(health, lang)}
        </p>
        <button type="button" class="btn primary" onClick={actions.openIcloudSheet}>
          {t(lang, "icloudNeedLogin")}
        </button>
      </section>
    );
  }
  if (mode === "no_driver") {
    return (
      <section class="card hero" data-testid="screen-no_driver">
        <div class="kicker warn">{t(lang, "noDriverKicker")}</div>
        <h2>{t(lang, "noDriverTitle")}</h2>
        <p class="muted">{t(lang, "noDriverDesc")}</p>
      </section>
    );
  }
  return (
    <section class="card hero" data-testid={`screen-${mode}`}>
      <h2>{t(lang, mode === "ready" ? "lblLocalCard" : "icloudOnlyTitle")}</h2>
      <div class="folder-row">
        <span class="label">{t(lang, "destLabel")}</span>
        <span class="path" title={s.destRoot.value}>
          {s.destRoot.value}
        </span>
        <button type="button" class="link" onClick={actions.pickLibraryFolder}>
          {t(lang, "btnChange")}
        </button>
      </div>
      <p class="muted small">{t(lang, "reassure")}</p>
      <Note kind="danger" text={s.backupError.value} testId="backup-error" />
    </section>
  );
}

export function BackupTab({ app }) {
  return (
    <div class="tab-page" data-testid="page-backup">
      <DeviceBar app={app} />
      <MainCard app={app} />
    </div>
  );
}
