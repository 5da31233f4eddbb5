// The driver set-up card: what will be installed and why, the install with its
// live progress, and the one step left once the app is there. It has no timer:
// a snapshot that reports the service running takes it away.
import { t } from "../text/index.js";
import { Note, ProgressBar } from "./common.jsx";

function SpecRow({ label, value, strong, testId }) {
  return (
    <div class="spec-row">
      <div class="spec-label">{label}</div>
      <div class={strong ? "spec-value strong" : "spec-value"} data-testid={testId} data-core-text>
        {value}
      </div>
    </div>
  );
}

export function DriverCard({ app }) {
  const { state: s, actions } = app;
  const lang = s.lang.value;
  const status = s.driverStatus.value;
  const installing = s.driverInstalling.value;
  const progress = s.driverProgress.value;
  const installed = status?.appleDevicesInstalled === true;
  const wingetRuledOut = status?.wingetAvailable === false;
  const check = () => actions.refreshPhoneHealth(false, true);

  const kicker = installing ? "driverInstallingKicker" : installed ? "driverInstalledKicker" : "noDriverKicker";
  const oneStepLeft = installed && !installing;
  // A failed install is over once the app is there after all (winget gave up late, or
  // the user took the Store): its last frame and its text no longer apply.
  const failed = progress?.stage === "error";
  const frame = oneStepLeft && failed ? null : progress;
  const error = oneStepLeft && failed && s.driverError.value === progress.message ? "" : s.driverError.value;
  return (
    <section class="card hero" data-testid="screen-no_driver">
      <div class={installing ? "kicker" : "kicker warn"} data-testid="driver-kicker">
        {t(lang, kicker)}
      </div>
      <h2 data-testid="driver-title">{t(lang, oneStepLeft ? "driverInstalledTitle" : "noDriverTitle")}</h2>
      <p class="muted">{t(lang, oneStepLeft ? "driverInstalledDesc" : "noDriverDesc")}</p>
      <div class="spec-table" data-testid="driver-spec">
        <SpecRow
          label={t(lang, installing ? "driverInstallingWhat" : "specComponentLabel")}
          value={progress?.componentName || t(lang, "specComponentVal")}
          strong
          testId="driver-component"
        />
        <SpecRow
          label={t(lang, "specPublisherLabel")}
          value={progress?.publisher || t(lang, "specPublisherVal")}
          testId="driver-publisher"
        />
        <SpecRow
          label={t(lang, installing ? "driverInstallingWhy" : "specPurposeLabel")}
          value={progress?.purpose || t(lang, "specPurposeVal")}
          testId="driver-purpose"
        />
        <SpecRow label={t(lang, "specPrivacyLabel")} value={t(lang, "specPrivacyVal")} />
      </div>
      {frame && (
        <div data-testid="driver-progress">
          <ProgressBar percent={frame.percent} />
          <div class="bar-labels">
            <span data-core-text data-testid="driver-progress-message">
              {frame.message}
            </span>
            <span data-testid="driver-percent">{`${Number(frame.percent) || 0}%`}</span>
          </div>
        </div>
      )}
      <div class="actions wrap">
        {installed ? (
          <>
            <button
              type="button"
              class="btn primary"
              data-testid="driver-launch"
              disabled={installing}
              onClick={actions.startAppleDevicesApp}
            >
              {t(lang, "launchAppleDevices")}
            </button>
            <button type="button" class="btn" data-testid="driver-check" disabled={installing} onClick={check}>
              {t(lang, "activatedCheckBtn")}
            </button>
          </>
        ) : (
          <>
            {!wingetRuledOut && (
              <button
                type="button"
                class="btn primary"
                data-testid="driver-install"
                disabled={installing}
                onClick={actions.runDriverInstall}
              >
                {t(lang, installing ? "driverInstallingKicker" : "installDriverAuto")}
              </button>
            )}
            <button
              type="button"
              class={wingetRuledOut ? "btn primary" : "btn"}
              data-testid="driver-store"
              disabled={installing}
              onClick={actions.openStorePage}
            >
              {t(lang, "installDriver")}
            </button>
            <button type="button" class="btn plain" data-testid="driver-refresh" disabled={installing} onClick={check}>
              {t(lang, "refresh")}
            </button>
          </>
        )}
      </div>
      {!installed && !wingetRuledOut && <p class="small" data-testid="driver-proxy-hint">{t(lang, "storeProxyHint")}</p>}
      <Note kind="danger" text={error} testId="driver-error" />
    </section>
  );
}
