// The organize tab: a folder picked or dropped, what it holds, the run and its result.
import { fill, t } from "../text/index.js";
import { describeProgress, formatStorageSize } from "../state/format.js";
import { organizeSummaryLines } from "../state/summaries.js";
import { Chip, Figure, Note, ProgressBar, Segmented } from "./common.jsx";
import { HardlinkWarning } from "./hardlink-warning.jsx";
import { isBlank } from "../state/blank.js";

function ScanBreakdown({ app }) {
  const { state: s } = app;
  const lang = s.lang.value;
  const scan = s.scanResult.value;
  if (!scan) return null;
  if (!(scan.totalMedia > 0)) {
    return (
      <p class="note note-warn" data-testid="org-empty">
        {t(lang, "orgEmptySource")}
      </p>
    );
  }
  return (
    <div class="figures" data-testid="org-breakdown">
      <Figure value={scan.photosCount} label={t(lang, "lblPhotos")} testId="org-photos" />
      <Figure value={scan.videosCount} label={t(lang, "lblVideos")} testId="org-videos" />
      <Figure value={formatStorageSize(scan.totalBytes)} label={t(lang, "lblSize")} testId="org-size" />
      {scan.gpsSampledChecked > 0 && (
        <Figure
          value={`${scan.gpsSampledHits}/${scan.gpsSampledChecked}`}
          label={t(lang, "orgGpsHintPrefix")}
          tone="accent"
          testId="org-gps"
        />
      )}
    </div>
  );
}

function ReadyCard({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const dragOver = s.dragOver.value;
  const source = s.localSource.value;
  const scan = s.scanResult.value;
  const preview = app.derived.filingPreview.value;
  const canStart =
    !isBlank(source) &&
    !isBlank(s.destRoot.value) &&
    !s.scanBusy.value &&
    s.backupView.value !== "running" &&
    !(scan && scan.totalMedia === 0);
  return (
    <section class={dragOver ? "card org-card drag-over" : "card org-card"} data-testid="org-ready">
      <h2>{t(lang, "orgTitle")}</h2>
      <div class={dragOver ? "field-row drop-target" : "field-row"} data-testid="org-source-row">
        <span class="label">{t(lang, "orgSourceLabel")}</span>
        <span
          class={dragOver || source ? "path" : "path muted"}
          title={dragOver ? undefined : source}
          data-testid="org-source"
        >
          {dragOver ? t(lang, "orgDropOverlay") : source || t(lang, "orgNoSourceHint")}
        </span>
        {source !== "" && (
          <button
            type="button"
            class="btn small"
            data-testid="org-rescan"
            disabled={s.scanBusy.value}
            onClick={() => actions.scanFolder(source)}
          >
            {t(lang, s.scanBusy.value ? "orgScanning" : "orgRescan")}
          </button>
        )}
        <button type="button" class="btn small" data-testid="org-pick" onClick={actions.pickSourceFolder}>
          {t(lang, "orgPickSource")}
        </button>
      </div>
      <div class="field-row">
        <span class="label">{t(lang, "orgDestLabel")}</span>
        <span class="path" title={s.destRoot.value} data-testid="org-dest">
          {s.destRoot.value}
        </span>
        <button type="button" class="btn small" onClick={actions.pickLibraryFolder}>
          {t(lang, "btnChange")}
        </button>
      </div>
      <HardlinkWarning app={app} />
      <ScanBreakdown app={app} />
      <div class="rule-line">
        <span class="rule-group">
        <span class="small" data-testid="org-date-layout-label">{t(lang, "ruleDateLayoutTitle")}</span>
        <Segmented
          label={t(lang, "ruleDateLayoutTitle")}
          value={s.dateLayout.value}
          onPick={actions.setDateLayout}
          testId="org-date-layout"
          options={[
            ["ym", t(lang, "segDateYm")],
            ["ymd", t(lang, "segDateYmd")],
          ]}
        />
        </span>
        <span class="rule-group">
        <span class="small" data-testid="org-naming-label">{t(lang, "ruleNamingTitle")}</span>
        <Segmented
          label={t(lang, "ruleNamingTitle")}
          value={s.namingMode.value}
          onPick={actions.setNamingMode}
          testId="org-naming"
          options={[
            ["date_device", t(lang, "segNameDateDev")],
            ["keep_original", t(lang, "segNameOrig")],
          ]}
        />
        </span>
        <span class="divider" />
        <Chip
          on={s.groupByLocation.value}
          onFlip={actions.setGroupByLocation}
          label={t(lang, "chipLocation")}
          testId="org-location-chip"
        />
      </div>
      <p class="muted small">{t(lang, "orgRuleScopeHint")}</p>
      {!isBlank(source) && (
        <div class="output-line" data-testid="org-output">
          <span class="muted">{t(lang, "orgOutputPreviewLabel")}</span>
          <code class="mono ellipsis" title={preview.photoExample}>
            {preview.photoExample}
          </code>
          {s.groupByLocation.value && <span class="accent">{"+ " + t(lang, "chipLocation")}</span>}
        </div>
      )}
      <div class="actions">
        <button
          type="button"
          class="btn primary"
          data-testid="org-start"
          disabled={!canStart}
          onClick={actions.startOrganize}
        >
          {t(lang, "orgStartBtn")}
        </button>
      </div>
      <p class="muted small">{t(lang, "reassure")}</p>
      <Note kind="danger" text={s.organizeError.value} testId="org-error" />
    </section>
  );
}

function RunningCard({ app }) {
  const { state: s } = app;
  const lang = s.lang.value;
  const progress = s.organizeProgress.value ?? {};
  const texts = describeProgress(progress, lang);
  const percent = Number(progress.percent) || 0;
  return (
    <section class="card org-card" data-testid="org-running">
      <div class="kicker">{t(lang, "orgRunningTitle")}</div>
      <div class="big-number" data-testid="org-percent">{`${percent}%`}</div>
      <h2 data-core-text data-testid="org-progress-message">
        {progress.message || t(lang, "orgRunningTitle")}
      </h2>
      <ProgressBar percent={percent} />
      <div class="bar-labels">
        <span data-testid="org-progress-left">
          {texts.leftText || `${progress.current ?? 0} / ${progress.total ?? 0}`}
        </span>
        <span>{texts.rightText || `${percent}%`}</span>
      </div>
      {texts.currentFileText && <p class="muted small">{texts.currentFileText}</p>}
    </section>
  );
}

function DoneCard({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const result = s.organizeResult.value;
  if (!result) return null;
  const lines = organizeSummaryLines(
    result,
    { groupByLocation: s.groupByLocation.value, groupByAlbum: s.groupByAlbum.value },
    lang,
  );
  const locationLinks = Number(result.locationLinks) || 0;
  const doneDesc = t(lang, "doneDesc");
  return (
    <section class="card org-card" data-testid="org-done">
      <div class="done-badge">✓</div>
      <h2>{t(lang, "orgDoneTitle")}</h2>
      {doneDesc && <p class="muted">{doneDesc}</p>}
      <div class="figures">
        <Figure value={result.newPhotos} label={t(lang, "lblNewPhotos")} testId="org-new-photos" />
        <Figure value={result.newVideos} label={t(lang, "lblNewVideos")} testId="org-new-videos" />
        <Figure
          value={result.skippedDuplicates}
          label={t(lang, "orgDoneDupes")}
          tone="muted"
          testId="org-dupes"
        />
        {locationLinks > 0 && (
          <Figure value={locationLinks} label={t(lang, "orgDoneLocations")} tone="ok" testId="org-locations" />
        )}
      </div>
      {lines.map((line) => (
        <p class="summary-line" data-testid="org-summary-line" data-core-text>
          {line}
        </p>
      ))}
      {result.errors > 0 && (
        <p class="note note-warn" data-testid="org-done-errors">
          {fill(t(lang, "orgDoneErrorsFmt"), { n: result.errors })}
        </p>
      )}
      <div class="actions">
        <button type="button" class="btn primary" data-testid="org-open" onClick={actions.openLibraryFolder}>
          {t(lang, "orgOpenArchive")}
        </button>
        <button type="button" class="btn" data-testid="org-back" onClick={actions.organizeBack}>
          {t(lang, "btnBack")}
        </button>
      </div>
    </section>
  );
}

export function OrganizeTab({ app }) {
  const view = app.state.organizeView.value;
  return (
    <div class="tab-page" data-testid="page-organize">
      {view === "running" ? (
        <RunningCard app={app} />
      ) : view === "done" ? (
        <DoneCard app={app} />
      ) : (
        <ReadyCard app={app} />
      )}
    </div>
  );
}
