// The settings tab: folders; the filing rules with their live preview, the geo
// pack, the place view, the connection mode and the iCloud region; then
// updates, diagnostics, the account and the privacy promise.
import { t } from "../text/index.js";
import { geoPackLabel, rebuildSummary, reorganizeResultLine } from "../state/summaries.js";
import { UPDATE_ENDPOINT } from "../build-settings.js";
import { Row, Segmented, Switch } from "./common.jsx";
import { isBlank } from "../state/blank.js";
import { useModalKeys } from "./modal-keys.js";

function Sub({ children }) {
  return <div class="row-sub">{children}</div>;
}

function FolderGroup({ app, preview }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const staging = s.stagingDir.value;
  return (
    <>
      <h3 class="group-title">{t(lang, "dirSection")}</h3>
      <div class="card rows">
        <Row
          title={t(lang, "destSettingTitle")}
          sub={<Sub>{t(lang, "destSettingSub")}</Sub>}
          testId="row-dest"
        >
          <button
            type="button"
            class="btn path-btn"
            title={s.destRoot.value}
            data-testid="dest-button"
            onClick={actions.pickLibraryFolder}
          >
            <span class="ellipsis">{s.destRoot.value}</span>
            <span class="caret">{" ▾"}</span>
          </button>
        </Row>
        <Row
          title={t(lang, "stagingSettingTitle")}
          sub={
            <Sub>
              <span data-testid="staging-sub">
                {isBlank(staging)
                  ? `${t(lang, "stagingSettingSubDefault")} (${preview.effectiveStaging})`
                  : staging}
              </span>
            </Sub>
          }
          testId="row-staging"
        >
          {!isBlank(staging) && (
            <button
              type="button"
              class="btn"
              data-testid="staging-reset"
              onClick={() => actions.setStagingDir("")}
            >
              {t(lang, "stagingCustomReset")}
            </button>
          )}
          <button type="button" class="btn" data-testid="staging-choose" onClick={actions.pickStagingFolder}>
            {t(lang, "stagingChooseBtn")}
            <span class="caret">{" ▾"}</span>
          </button>
        </Row>
      </div>
    </>
  );
}

function PreviewBox({ lang, preview }) {
  return (
    <div class="rule-preview" data-testid="rule-preview">
      <div class="preview-title">{t(lang, "rulePreviewLabel")}</div>
      <div class="mono" data-testid="preview-photo">
        {preview.photoExample}
      </div>
      <div class="mono" data-testid="preview-video">
        {preview.videoExample}
      </div>
      {preview.extraViews.map((view) => (
        <div class="mono accent" data-testid="preview-extra">
          {"+ " + view}
        </div>
      ))}
    </div>
  );
}

// The second press of a confirm row, under the keyboard rules of every
// confirmation: Cancel takes the focus, Escape cancels, and the row's own
// button has it back afterwards.
function ConfirmStep({ id, lang, label, busy, confirmDisabled, onConfirm, onCancel }) {
  const step = useModalKeys({
    onEscape: () => !busy && onCancel(),
    initialFocus: (box) => box.querySelector(`[data-testid="${id}-cancel"]`),
    opener: () => document.querySelector(`[data-testid="${id}-button"]`),
  });
  return (
    <div class="confirm-step" ref={step} role="group">
      <button type="button" class="btn primary" data-testid={`${id}-confirm`} disabled={confirmDisabled} onClick={onConfirm}>
        {label}
      </button>
      <button type="button" class="btn" data-testid={`${id}-cancel`} disabled={busy} onClick={onCancel}>
        {t(lang, "cancel")}
      </button>
    </div>
  );
}

// An archive-wide action that asks for a confirming second press before anything is
// sent; `id` prefixes its controls' test ids, `keys` names its texts.
function ConfirmRow({ app, id, rowId, title, keys, result, error, busy, confirming, onAsk, onConfirm, onCancel }) {
  const { state: s } = app;
  const lang = s.lang.value;
  const jobRunning = app.derived.longJobRunning.value;
  return (
    <Row
      title={title}
      sub={
        <Sub>
          {t(lang, keys.sub)}
          {result && (
            <span class="ok block" data-testid={`${id}-result`}>
              {result}
            </span>
          )}
          {error && (
            <span class="danger block" data-testid={`${id}-error`} data-core-text>
              {error}
            </span>
          )}
        </Sub>
      }
      testId={rowId}
    >
      {confirming ? (
        <ConfirmStep
          id={id}
          lang={lang}
          label={t(lang, busy ? keys.running : keys.confirm)}
          busy={busy}
          confirmDisabled={busy || jobRunning}
          onConfirm={onConfirm}
          onCancel={onCancel}
        />
      ) : (
        <button
          type="button"
          class="btn"
          data-testid={`${id}-button`}
          disabled={busy || isBlank(s.destRoot.value) || jobRunning}
          onClick={onAsk}
        >
          {t(lang, keys.button)}
        </button>
      )}
    </Row>
  );
}

function ReorganizeRow({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const result = s.reorganizeResult.value;
  return (
    <ConfirmRow
      app={app}
      id="reorg"
      rowId="row-reorganize"
      title={t(lang, "reorgTitle")}
      keys={{ sub: "reorgSub", button: "reorgBtn", confirm: "reorgConfirmBtn", running: "reorgRunning" }}
      result={result && reorganizeResultLine(result, lang)}
      error={s.reorganizeError.value}
      busy={s.reorganizeBusy.value}
      confirming={s.reorganizeConfirm.value}
      onAsk={actions.askReorganize}
      onConfirm={actions.reorganizeArchive}
      onCancel={actions.cancelReorganize}
    />
  );
}

function RuleGroup({ app, preview }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  return (
    <>
      <h3 class="group-title">{t(lang, "prefSection")}</h3>
      <PreviewBox lang={lang} preview={preview} />
      <div class="card rows">
        <Row title={t(lang, "ruleDateLayoutTitle")} sub={<Sub>{t(lang, "ruleDateLayoutSub")}</Sub>}>
          <Segmented
            label={t(lang, "ruleDateLayoutTitle")}
            value={s.dateLayout.value}
            onPick={actions.setDateLayout}
            testId="set-date-layout"
            options={[
              ["ym", t(lang, "ruleDateYm")],
              ["ymd", t(lang, "ruleDateYmd")],
            ]}
          />
        </Row>
        <Row title={t(lang, "ruleNamingTitle")} sub={<Sub>{t(lang, "ruleNamingSub")}</Sub>}>
          <Segmented
            label={t(lang, "ruleNamingTitle")}
            value={s.namingMode.value}
            onPick={actions.setNamingMode}
            testId="set-naming"
            options={[
              ["date_device", t(lang, "ruleNamingDateDev")],
              ["keep_original", t(lang, "ruleNamingOrig")],
            ]}
          />
        </Row>
        <Row title={t(lang, "ruleLocationTitle")} sub={<Sub>{t(lang, "ruleLocationSub")}</Sub>}>
          <Switch
            on={s.groupByLocation.value}
            onFlip={actions.setGroupByLocation}
            label={t(lang, "ruleLocationTitle")}
            testId="set-location"
          />
        </Row>
        <Row title={t(lang, "ruleAlbumTitle")} sub={<Sub>{t(lang, "ruleAlbumSub")}</Sub>}>
          <Switch
            on={s.groupByAlbum.value}
            onFlip={actions.setGroupByAlbum}
            label={t(lang, "ruleAlbumTitle")}
            testId="set-album"
          />
        </Row>
        <Row title={t(lang, "skipLiveTitle")} sub={<Sub>{t(lang, "skipLiveSub")}</Sub>}>
          <Switch
            on={s.skipLiveClips.value}
            onFlip={actions.setSkipLiveClips}
            label={t(lang, "skipLiveTitle")}
            testId="set-skip-live"
          />
        </Row>
        <ReorganizeRow app={app} />
        <GeoPackRow app={app} />
        <RebuildRow app={app} />
        <Row title={t(lang, "connPrefTitle")} sub={<Sub>{t(lang, "connPrefSub")}</Sub>} testId="row-conn">
          <Segmented
            label={t(lang, "connPrefTitle")}
            value={s.connectionMode.value}
            onPick={actions.setConnectionMode}
            testId="set-conn"
            options={[
              ["auto", t(lang, "connPrefAuto")],
              ["wifi", t(lang, "connPrefWifi")],
              ["usb", t(lang, "connPrefUsb")],
            ]}
          />
        </Row>
        <Row title={t(lang, "icloudRegionTitle")} sub={<Sub>{t(lang, "icloudRegionSub")}</Sub>} testId="row-region">
          <Segmented
            label={t(lang, "icloudRegionTitle")}
            value={s.icloudRegion.value}
            onPick={actions.setIcloudRegion}
            testId="set-region"
            options={[
              ["cn", t(lang, "regionCn")],
              ["com", t(lang, "regionCom")],
            ]}
          />
        </Row>
      </div>
    </>
  );
}

function GeoPackRow({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const pack = s.geoStatus.value?.activePack;
  const busy = s.geoBusy.value;
  return (
    <Row
      title={t(lang, "geoPackTitle")}
      sub={
        <Sub>
          <span data-testid="geo-pack-label">
            {s.geoStatus.value ? geoPackLabel(pack, lang, navigator.language) : "v2026.12.0"}
          </span>
          {s.geoError.value && (
            <span class="danger block" data-testid="geo-error" data-core-text>
              {s.geoError.value}
            </span>
          )}
        </Sub>
      }
      testId="row-geo-pack"
    >
      {pack?.source === "external" && (
        <button type="button" class="btn" data-testid="geo-reset" disabled={busy} onClick={actions.resetGeoPack}>
          {t(lang, "geoPackResetBtn")}
        </button>
      )}
      <button type="button" class="btn" data-testid="geo-import" disabled={busy} onClick={actions.importGeoPack}>
        {t(lang, busy ? "geoPackImporting" : "geoPackImportBtn")}
      </button>
    </Row>
  );
}

function RebuildRow({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const result = s.rebuildResult.value;
  return (
    <ConfirmRow
      app={app}
      id="rebuild"
      rowId="row-rebuild"
      title={
        <>
          {t(lang, "geoRebuildTitle")}
          {s.geoStatus.value?.needsRefresh === true && (
            <span class="badge" data-testid="rebuild-outdated">
              {t(lang, "geoRebuildOutdatedBadge")}
            </span>
          )}
        </>
      }
      keys={{
        sub: "geoRebuildSub",
        button: "geoRebuildBtn",
        confirm: "geoRebuildConfirmBtn",
        running: "geoRebuildRunning",
      }}
      result={result && rebuildSummary(result, lang)}
      error={s.rebuildError.value}
      busy={s.rebuildBusy.value}
      confirming={s.rebuildConfirm.value}
      onAsk={actions.askRebuild}
      onConfirm={actions.rebuildPlaceView}
      onCancel={actions.cancelRebuild}
    />
  );
}

function AppGroup({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const jobRunning = app.derived.longJobRunning.value;
  const status = s.icloudStatus.value;
  const signedIn = status?.loggedIn === true;
  return (
    <>
      <h3 class="group-title">{t(lang, "appSection")}</h3>
      <div class="card rows">
        <Row
          title={`${t(lang, "updateCheckTitle")} (v${s.appVersion.value})`}
          sub={<Sub><span data-testid="update-note">{s.updateNote.value || UPDATE_ENDPOINT}</span></Sub>}
          testId="row-update"
        >
          {s.pendingUpdate.value ? (
            <button
              type="button"
              class="btn primary"
              data-testid="update-install"
              disabled={s.updateInstallBusy.value || jobRunning}
              onClick={actions.installUpdate}
            >
              {t(lang, s.updateInstallBusy.value ? "updateInstalling" : "updateInstallBtn")}
            </button>
          ) : (
            <button
              type="button"
              class="btn"
              data-testid="update-check"
              disabled={s.updateCheckBusy.value}
              onClick={actions.checkForUpdate}
            >
              {t(lang, s.updateCheckBusy.value ? "updateChecking" : "updateCheckBtn")}
            </button>
          )}
        </Row>
        <Row
          title={t(lang, "diagTitle")}
          sub={
            <Sub>
              {t(lang, "diagSub")}
              {s.diagNote.value && (
                <span class="ok block" data-testid="diag-note" data-core-text>
                  {s.diagNote.value}
                </span>
              )}
              {s.diagError.value && (
                <span class="danger block" data-testid="diag-error" data-core-text>
                  {s.diagError.value}
                </span>
              )}
            </Sub>
          }
          testId="row-diagnostics"
        >
          <button
            type="button"
            class="btn"
            data-testid="diag-export"
            disabled={s.diagBusy.value}
            onClick={actions.exportDiagnostics}
          >
            {t(lang, s.diagBusy.value ? "diagExporting" : "diagExportBtn")}
          </button>
        </Row>
        <Row
          title={t(lang, "icloudSessionTitle")}
          sub={
            <Sub>
              <span data-testid="account-sub" data-core-text={signedIn ? "" : undefined}>
                {signedIn
                  ? `${status.username || "Apple ID"} · ${t(lang, "icloudSessionLoggedIn")}`
                  : t(lang, "icloudSessionEmpty")}
              </span>
              {s.logoutError.value && (
                <span class="danger block" data-testid="logout-error" data-core-text>
                  {s.logoutError.value}
                </span>
              )}
            </Sub>
          }
          testId="row-account"
        >
          {signedIn ? (
            <button type="button" class="btn danger-btn" data-testid="account-logout" onClick={actions.signOut}>
              {t(lang, "icloudLogoutBtn")}
            </button>
          ) : (
            <button type="button" class="btn" data-testid="account-signin" onClick={actions.openIcloudSheet}>
              {t(lang, "icloudNeedLogin")}
            </button>
          )}
        </Row>
        <Row title={t(lang, "privacyTitle")} sub={<Sub>{t(lang, "privacySub")}</Sub>} testId="row-privacy">
          <span class="tag-ok">{t(lang, "privacyTag")}</span>
        </Row>
      </div>
    </>
  );
}

export function SettingsTab({ app }) {
  const preview = app.derived.filingPreview.value;
  return (
    <div class="tab-page settings" data-testid="page-settings">
      <FolderGroup app={app} preview={preview} />
      <RuleGroup app={app} preview={preview} />
      <AppGroup app={app} />
    </div>
  );
}
