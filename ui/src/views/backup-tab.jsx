// The backup tab: the device bar over the card of the current screen mode. The
// start screens, the run and its result fill the card's place.
import { t } from "../text/index.js";
import { describeProgress, formatStorageSize } from "../state/format.js";
import {
  describeDeviceBar,
  icloudLinkText,
  noPhoneMessage,
  showsDeviceSwitcher,
  storageMeter,
} from "../state/device-bar.js";
import {
  backupSources,
  connectionOrUsb,
  decideStartButton,
  describeBackupResult,
  describeLibraryTotals,
  describeStage,
  judgeBackupResult,
  sourceCounts,
  stepPills,
} from "../state/backup.js";
import { organizeSummaryLines } from "../state/summaries.js";
import { isBlank } from "../state/blank.js";
import { Chip, Figure, Note, ProgressBar, Segmented } from "./common.jsx";
import { HardlinkWarning } from "./hardlink-warning.jsx";
import { DriverCard } from "./driver-card.jsx";

function DeviceSwitcher({ app, health }) {
  const { state: s, actions } = app;
  const devices = health.availableDevices;
  return (
    <span class="switcher">
      <span class="select-wrap">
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
      </span>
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
            <div class="meter-text">
              {`${t(lang, "freeSpace")} `}
              <span class={meter.low ? "meter-free low" : "meter-free"} data-testid="storage-free">
                {formatStorageSize(meter.free)}
              </span>
              {` / ${formatStorageSize(meter.total)}`}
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

function LoadingCard({ lang }) {
  return (
    <section class="card hero" data-testid="screen-loading">
      <div class="kicker">{t(lang, "scanning")}</div>
      <h2>{t(lang, "scanning")}</h2>
      <p class="muted">{t(lang, "loadingHeroDesc")}</p>
    </section>
  );
}

function NoPhoneCard({ app, health, lang }) {
  return (
    <section class="card hero" data-testid="screen-no_phone">
      <h2>{t(lang, "noPhoneTitle")}</h2>
      <p class="muted" data-testid="no-phone-message" data-core-text>
        {noPhoneMessage(health, lang)}
      </p>
      <div class="actions">
        <button type="button" class="btn primary" data-testid="no-phone-signin" onClick={app.actions.openIcloudSheet}>
          {t(lang, "icloudNeedLogin")}
        </button>
      </div>
    </section>
  );
}

function EmptyLibraryCard({ app, lang }) {
  return (
    <section class="card hero" data-testid="screen-empty">
      <div class="big-number">0</div>
      <h2>{t(lang, "emptyItemsTitle")}</h2>
      <p class="muted">{t(lang, "emptyItemsDesc")}</p>
      <div class="actions">
        <button type="button" class="btn" data-testid="empty-refresh" onClick={() => app.actions.refreshPhoneHealth(false, true)}>
          {t(lang, "refresh")}
        </button>
      </div>
    </section>
  );
}

// The archive folder, the hard-link warning and the rule chips of both start screens.
function FolderAndRules({ app, lang }) {
  const { state: s, actions } = app;
  const chip = (field, flip, key, testId) => (
    <Chip on={s[field].value} onFlip={flip} label={t(lang, key)} testId={testId} />
  );
  return (
    <>
      <div class="field-row">
        <span class="label">{t(lang, "destLabel")}</span>
        <span class="path" title={s.destRoot.value} data-testid="backup-dest">
          {s.destRoot.value}
        </span>
        <button type="button" class="link" data-testid="backup-dest-change" onClick={actions.pickLibraryFolder}>
          {t(lang, "btnChange")}
        </button>
      </div>
      <HardlinkWarning app={app} />
      <div class="rule-line">
        <span class="small">{t(lang, "ruleDateLayoutTitle")}</span>
        <Segmented
          label={t(lang, "ruleDateLayoutTitle")}
          value={s.dateLayout.value}
          onPick={actions.setDateLayout}
          testId="backup-date-layout"
          options={[
            ["ym", t(lang, "segDateYm")],
            ["ymd", t(lang, "segDateYmd")],
          ]}
        />
        <span class="divider" />
        {chip("groupByLocation", actions.setGroupByLocation, "chipLocation", "backup-location-chip")}
        {chip("groupByAlbum", actions.setGroupByAlbum, "chipAlbum", "backup-album-chip")}
      </div>
    </>
  );
}

function CountError({ app, lang }) {
  const { state: s, actions } = app;
  const error = s.cloudCountError.value;
  if (!error) return null;
  const busy = s.cloudCountBusy.value;
  return (
    <p class="note note-warn" data-testid="cloud-count-error">
      <span data-core-text>{error}</span>{" "}
      <button type="button" class="link" data-testid="cloud-count-retry" disabled={busy} onClick={() => actions.queryCloudCount(true)}>
        {t(lang, busy ? "cloudCountLoading" : "retryCloudCount")}
      </button>
    </p>
  );
}

function StartButton({ app, lang, mode, health }) {
  const { state: s, actions } = app;
  const sources = backupSources({
    mode,
    health,
    icloudStatus: s.icloudStatus.value,
    localSourceOn: s.localSourceOn.value,
    cloudSourceOn: s.cloudSourceOn.value,
  });
  const button = decideStartButton({ ...sources, health, cloudTotal: s.cloudTotal.value, lang });
  const blank = isBlank(s.destRoot.value);
  const disabled = mode === "icloud_only" ? blank : blank || !button.canStart || s.deviceSwitching.value;
  return (
    <div class="actions">
      <button type="button" class="btn primary wide" data-testid="backup-start" disabled={disabled} onClick={() => actions.startBackup(false)}>
        {button.buttonLabel}
      </button>
    </div>
  );
}

function IcloudOnlyCard({ app, lang }) {
  const { state: s, actions } = app;
  const total = s.cloudTotal.value;
  const busy = s.cloudCountBusy.value;
  const knownTotal = typeof total === "number";
  return (
    <section class="card hero" data-testid="screen-icloud_only">
      <div class="big-number" data-testid="cloud-total">
        {knownTotal ? String(total) : busy ? "…" : "—"}
      </div>
      <h2>{t(lang, knownTotal ? "cloudCountReadyTitle" : "icloudOnlyTitle")}</h2>
      {!busy && !knownTotal && !s.cloudCountError.value && (
        <button type="button" class="link" data-testid="cloud-count-refresh" onClick={() => actions.queryCloudCount(true)}>
          {t(lang, "icloudRefreshCount")}
        </button>
      )}
      <CountError app={app} lang={lang} />
      <FolderAndRules app={app} lang={lang} />
      <StartButton app={app} lang={lang} mode="icloud_only" health={s.healthStore.value.health} />
      <p class="muted small">{t(lang, "reassure")}</p>
      <Note kind="danger" text={s.backupError.value} testId="backup-error" />
    </section>
  );
}

// A source card: a click, Enter or Space acts on it. Only a source of the next
// run is drawn selected; `warn` marks a card whose tag asks for a sign-in.
function SourceCard({ testId, dim, warn, onAct, title, dotClass, tag, number, meta }) {
  const onKeyDown = (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onAct();
    }
  };
  const classes = ["source-card", dim ? "dim" : "selected", warn ? "warn" : ""].filter(Boolean).join(" ");
  return (
    <div
      class={classes}
      role="button"
      tabIndex={0}
      aria-pressed={!dim}
      data-testid={testId}
      onClick={onAct}
      onKeyDown={onKeyDown}
    >
      <div class="source-head">
        <span class={dotClass} />
        <span class="source-title">{title}</span>
        <span class="source-tag" data-testid={`${testId}-tag`}>
          {tag}
        </span>
      </div>
      <div class="source-number" data-testid={`${testId}-number`}>
        {number}
      </div>
      <div class="small">{meta}</div>
    </div>
  );
}

function ReadyCard({ app, lang, health }) {
  const { state: s, actions } = app;
  const status = s.icloudStatus.value;
  const signedIn = status?.loggedIn === true;
  const counts = sourceCounts(health, status);
  const totals = describeLibraryTotals(health, status, s.cloudTotal.value, s.cloudCountBusy.value, lang);
  const type = connectionOrUsb(health.connectionType);
  const unit = t(lang, "lblItemUnit");
  const localOn = s.localSourceOn.value;
  const cloudOn = s.cloudSourceOn.value;
  const errorMessage = typeof health.errorMessage === "string" ? health.errorMessage : "";
  return (
    <section class="card hero" data-testid="screen-ready">
      <p class="total-line" data-testid="total-line">
        {totals.totalLine}
      </p>
      <div class="source-cards">
        <SourceCard
          testId="source-local"
          dim={!localOn}
          onAct={() => actions.setLocalSourceOn(!localOn)}
          title={t(lang, "lblLocalCard")}
          dotClass="dot dot-accent"
          tag={`${type} ${localOn ? "✓" : t(lang, "sourceUnselectedTag")}`}
          number={`${counts.localCount} ${unit}`}
          meta={formatStorageSize(counts.localBytes)}
        />
        <SourceCard
          testId="source-cloud"
          dim={!(signedIn && cloudOn)}
          warn={!signedIn && counts.hasCloudOnly}
          onAct={signedIn ? () => actions.setCloudSourceOn(!cloudOn) : actions.openIcloudSheet}
          title={t(lang, "lblCloudCard")}
          dotClass={counts.hasCloudOnly ? "dot dot-warn" : "dot"}
          tag={signedIn ? (cloudOn ? "✓" : t(lang, "sourceUnselectedTag")) : t(lang, "tagCloudNeedLogin")}
          number={`${totals.cloudCardNum} ${unit}`}
          meta={totals.cloudCardMeta}
        />
      </div>
      <FolderAndRules app={app} lang={lang} />
      <StartButton app={app} lang={lang} mode="ready" health={health} />
      <p class="muted small" data-testid="reassure">
        {t(lang, "reassure") + (health.connectionType === "Wi-Fi" ? " · " + t(lang, "wifiAwakeHint") : "")}
      </p>
      {health.connected && !(health.activeTotal > 0) && (
        <Note kind="warn" text={errorMessage} testId="phone-error" />
      )}
      {health.connectionType === "USB" && s.connectionMode.value === "auto" && (
        <p class="small" data-testid="usb-tip">
          {t(lang, "usbWifiSpeedTip")}{" "}
          <button type="button" class="link" data-testid="usb-tip-switch" onClick={() => actions.setConnectionMode("wifi")}>
            {t(lang, "usbWifiSwitchBtn")}
          </button>
        </p>
      )}
      <CountError app={app} lang={lang} />
      <Note kind="danger" text={s.backupError.value} testId="backup-error" />
    </section>
  );
}

function RunningCard({ app, lang }) {
  const { state: s } = app;
  const health = s.healthStore.value.health;
  const progress = s.backupProgress.value ?? {};
  const percent = Number(progress.percent) || 0;
  const stage = describeStage(progress.stage, health?.connectionType, lang);
  const texts = describeProgress(progress, lang);
  const pills = stepPills({
    stage: progress.stage,
    health,
    mode: app.derived.screenMode.value,
    icloudStatus: s.icloudStatus.value,
    localSourceOn: s.localSourceOn.value,
    cloudSourceOn: s.cloudSourceOn.value,
    lang,
  });
  return (
    <section class="card hero" data-testid="backup-running">
      <div class="kicker" data-testid="run-kicker">
        {stage.kicker}
      </div>
      <div class="big-number" data-testid="run-percent">{`${percent}%`}</div>
      <h2 data-core-text data-testid="run-message">
        {progress.message || t(lang, "kickerRunning")}
      </h2>
      <ProgressBar percent={percent} />
      <div class="bar-labels">
        <span data-testid="run-left">{texts.leftText || `${progress.current ?? 0} / ${progress.total ?? 0}`}</span>
        <span data-testid="run-right">{texts.rightText || stage.badge}</span>
      </div>
      {texts.currentFileText && (
        <p class="muted small" data-testid="run-current-file">
          {texts.currentFileText}
        </p>
      )}
      <div class="pills" data-testid="run-pills">
        {pills.map((pill) => (
          <span class={`step-pill ${pill.state}`} data-testid={`pill-${pill.id}`} data-state={pill.state}>
            {pill.text}
          </span>
        ))}
      </div>
    </section>
  );
}

function DoneCard({ app, lang }) {
  const { state: s, actions } = app;
  const result = s.backupResult.value;
  const organize = result?.organize ?? {};
  const verdict = result ? judgeBackupResult(result, lang) : null;
  const line = describeBackupResult(result, lang);
  const lines = result
    ? organizeSummaryLines(organize, { groupByLocation: s.groupByLocation.value, groupByAlbum: s.groupByAlbum.value }, lang)
    : [];
  return (
    <section class="card hero" data-testid="backup-done">
      <div class="done-badge">✓</div>
      <h2>{t(lang, "doneTitleAll")}</h2>
      {result && (
        <div class="figures">
          <Figure value={organize.newPhotos ?? 0} label={t(lang, "lblNewPhotos")} testId="done-new-photos" />
          <Figure value={organize.newVideos ?? 0} label={t(lang, "lblNewVideos")} testId="done-new-videos" />
          {organize.skippedDuplicates > 0 && (
            <Figure value={organize.skippedDuplicates} label={t(lang, "lblSkippedExisting")} tone="muted" testId="done-skipped" />
          )}
          <Figure value={verdict.text} label={t(lang, "step3")} tone={verdict.isComplete ? "ok" : "warn"} testId="done-verdict" />
        </div>
      )}
      {line && (
        <p class="summary-line" data-testid="done-result-line">
          {line}
        </p>
      )}
      {verdict?.note && (
        <p class="note note-warn" data-testid="done-verdict-note">
          {verdict.note}
        </p>
      )}
      {result?.icloudErrorText && (
        <p class="note note-warn" data-testid="done-icloud-errors" data-core-text>
          {result.icloudErrorText}
        </p>
      )}
      {lines.map((text) => (
        <p class="summary-line" data-testid="done-summary-line" data-core-text>
          {text}
        </p>
      ))}
      <div class="actions">
        <button type="button" class="btn primary" data-testid="done-open" onClick={actions.openLibraryFolder}>
          {t(lang, "btnOpenFolder")}
        </button>
        <button type="button" class="btn" data-testid="done-back" onClick={actions.backupBack}>
          {t(lang, "btnBack")}
        </button>
      </div>
    </section>
  );
}

function MainCard({ app }) {
  const { state: s } = app;
  const lang = s.lang.value;
  const health = s.healthStore.value.health;
  if (s.backupView.value === "running") return <RunningCard app={app} lang={lang} />;
  if (s.backupView.value === "done") return <DoneCard app={app} lang={lang} />;
  switch (app.derived.screenMode.value) {
    case "loading":
      return <LoadingCard lang={lang} />;
    case "no_phone":
      return <NoPhoneCard app={app} health={health} lang={lang} />;
    case "no_driver":
      return <DriverCard app={app} />;
    case "icloud_only":
      return <IcloudOnlyCard app={app} lang={lang} />;
    default:
      if (!(health.activeTotal > 0) && s.icloudStatus.value?.loggedIn !== true) {
        return <EmptyLibraryCard app={app} lang={lang} />;
      }
      return <ReadyCard app={app} lang={lang} health={health} />;
  }
}

export function BackupTab({ app }) {
  return (
    <div class="tab-page" data-testid="page-backup">
      <DeviceBar app={app} />
      <MainCard app={app} />
    </div>
  );
}
