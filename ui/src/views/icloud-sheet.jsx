// The iCloud account sheet over the whole window: the signed-in account, the
// sign-in form or the six code boxes, chosen anew on every draw. The core's
// messages are shown as they come.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { t } from "../text/index.js";
import { codeComplete } from "../state/code-boxes.js";
import { Segmented } from "./common.jsx";
import { useModalKeys } from "./modal-keys.js";

const regionOptions = (lang) => [
  ["cn", t(lang, "regionCn")],
  ["com", t(lang, "regionCom")],
];

// The form's line tells why a sign-in failed; in the code step it carries the
// core's note that a code was sent.
function Message({ text, tone = "danger" }) {
  if (!text) return null;
  return (
    <p class={`sheet-message ${tone}`} data-testid="icloud-message" data-core-text>
      {text}
    </p>
  );
}

// The form's and the code step's footer: cancel closes the sheet, the primary
// button sends what was typed.
function SendOrCancel({ app, lang, testId, disabled, onSend, label }) {
  return (
    <div class="actions end">
      <button type="button" class="btn" data-testid="icloud-cancel" onClick={app.actions.closeIcloudSheet}>
        {t(lang, "cancel")}
      </button>
      <button type="button" class="btn primary" data-testid={testId} disabled={disabled} onClick={onSend}>
        {t(lang, label)}
      </button>
    </div>
  );
}

function SignedInView({ app, lang }) {
  const { state: s, actions } = app;
  const status = s.icloudStatus.value;
  // The harmless button takes the focus, so a stray Enter signs nobody out.
  const gotIt = useRef(null);
  useLayoutEffect(() => gotIt.current?.focus(), []);
  return (
    <>
      <div class="spec-table" data-testid="icloud-signed-in">
        <div class="spec-row">
          <div class="spec-label">Apple ID</div>
          <div class="spec-value strong" data-testid="icloud-account" data-core-text>
            {status?.username || t(lang, "icloudOn")}
          </div>
        </div>
        <div class="spec-row">
          <div class="spec-label">{t(lang, "icloudRegionTitle")}</div>
          <div class="spec-value">{t(lang, status?.domain === "com" ? "regionCom" : "regionCn")}</div>
        </div>
      </div>
      <Message text={s.icloudMessage.value} />
      <div class="actions end">
        <button type="button" class="btn danger-btn" data-testid="icloud-logout" onClick={actions.signOut}>
          {t(lang, "icloudLogoutBtn")}
        </button>
        <button
          ref={gotIt}
          type="button"
          class="btn primary"
          data-testid="icloud-got-it"
          onClick={actions.closeIcloudSheet}
        >
          {t(lang, "gotIt")}
        </button>
      </div>
    </>
  );
}

function SignInForm({ app, lang }) {
  const { state: s, actions } = app;
  const busy = s.icloudBusy.value;
  const filled = s.accountInput.value !== "" && s.passwordInput.value !== "";
  const health = s.healthStore.value.health;
  const canSkip = health?.connected === true && health.localOriginals > 0;
  const skip = () => {
    actions.closeIcloudSheet();
    actions.startBackup(true);
  };
  // Typing starts in the first field still empty.
  const account = useRef(null);
  const password = useRef(null);
  useLayoutEffect(() => {
    (s.accountInput.value === "" || s.passwordInput.value !== "" ? account : password).current?.focus();
  }, []);
  return (
    <>
      <input
        ref={account}
        class="text-field"
        type="text"
        autocomplete="off"
        spellcheck={false}
        data-testid="icloud-username"
        placeholder={t(lang, "appleIdPlaceholder")}
        value={s.accountInput.value}
        onInput={(event) => actions.setAccountInput(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            password.current?.focus();
          }
        }}
      />
      <input
        ref={password}
        class="text-field"
        type="password"
        autocomplete="off"
        data-testid="icloud-password"
        placeholder={t(lang, "passwordPlaceholder")}
        value={s.passwordInput.value}
        onInput={(event) => actions.setPasswordInput(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !busy && filled) actions.submitSignIn();
        }}
      />
      <div class="sheet-row">
        <span class="small">{t(lang, "icloudRegionTitle")}</span>
        <Segmented
          label={t(lang, "icloudRegionTitle")}
          value={s.icloudRegion.value}
          onPick={actions.setIcloudRegion}
          testId="icloud-region"
          options={regionOptions(lang)}
        />
      </div>
      <Message text={s.icloudMessage.value} />
      {canSkip && (
        <button type="button" class="link skip-link" data-testid="icloud-skip" onClick={skip}>
          {t(lang, "skipIcloudLocalOnly")}
        </button>
      )}
      <SendOrCancel
        app={app}
        lang={lang}
        testId="icloud-signin"
        disabled={busy || !filled}
        onSend={actions.submitSignIn}
        label={busy ? "signingIn" : "signIn"}
      />
    </>
  );
}

function CodeView({ app, lang }) {
  const { state: s, actions } = app;
  const busy = s.icloudBusy.value;
  const digits = s.codeDigits.value;
  const boxes = useRef([]);
  const focusBox = (index) => {
    if (index !== null && index !== undefined) boxes.current[index]?.focus();
  };
  // The first box takes the focus a moment after the code step opens.
  useEffect(() => {
    const timer = setTimeout(() => focusBox(0), 80);
    return () => clearTimeout(timer);
  }, []);
  const complete = codeComplete(digits);
  return (
    <>
      <p class="sheet-label">{t(lang, "mfaLabel")}</p>
      <div class="code-boxes" data-testid="icloud-code">
        {digits.map((digit, index) => (
          <input
            ref={(el) => (boxes.current[index] = el)}
            class="code-box"
            type="text"
            inputMode="numeric"
            autocomplete="one-time-code"
            maxLength={6}
            aria-label={`${index + 1}`}
            data-testid={`code-box-${index}`}
            value={digit}
            onInput={(event) => {
              // What was typed, where the browser says so; else the box's whole value.
              const typed = /\d/.test(event.data ?? "") ? event.data : event.currentTarget.value;
              const focus = actions.typeCodeDigit(index, typed);
              // The box shows what the state holds, also when a letter was refused.
              event.currentTarget.value = s.codeDigits.value[index];
              focusBox(focus);
            }}
            onKeyDown={(event) => {
              if (event.key === "Backspace" && digit === "") {
                const focus = actions.backspaceCode(index);
                if (focus !== null) {
                  event.preventDefault();
                  focusBox(focus);
                }
              } else if (event.key === "Enter" && !busy && complete) {
                actions.submitCode();
              }
            }}
            onPaste={(event) => {
              event.preventDefault();
              focusBox(actions.pasteCode(event.clipboardData?.getData("text") ?? ""));
            }}
          />
        ))}
      </div>
      <Message text={s.icloudMessage.value} tone="muted" />
      <SendOrCancel
        app={app}
        lang={lang}
        testId="icloud-verify"
        disabled={busy || !complete}
        onSend={actions.submitCode}
        label={busy ? "verifyingCode" : "verifyCode"}
      />
    </>
  );
}

export function IcloudSheet({ app }) {
  const { state: s, actions } = app;
  if (s.openSheet.value !== "icloud") return null;
  const lang = s.lang.value;
  const signedInView = s.icloudStatus.value?.loggedIn === true && !s.codeStep.value;
  const View = signedInView ? SignedInView : s.codeStep.value ? CodeView : SignInForm;
  return <Sheet app={app} lang={lang} title={signedInView ? "icloudSignedInTitle" : "icloudModalTitle"} View={View} />;
}

// Drawn only while open, so its keyboard rules start and end with it.
function Sheet({ app, lang, title, View }) {
  const { actions } = app;
  const card = useModalKeys({ onEscape: actions.closeIcloudSheet });
  return (
    <div
      class="sheet-backdrop"
      data-testid="icloud-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) actions.closeIcloudSheet();
      }}
    >
      <div
        ref={card}
        class="sheet card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="icloud-sheet-title"
        data-testid="icloud-sheet"
      >
        <h2 id="icloud-sheet-title">{t(lang, title)}</h2>
        <p class="small">{t(lang, "icloudModalDesc")}</p>
        <View app={app} lang={lang} />
      </div>
    </div>
  );
}
