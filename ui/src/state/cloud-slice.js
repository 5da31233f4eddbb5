// The iCloud account: its status and item count, and the sheet that signs in
// with a password and a six-digit code or signs out.
import { batch } from "@preact/signals";
import { backspaceInBox, codeComplete, emptyCode, pasteIntoBoxes, typeIntoBox } from "./code-boxes.js";
import { previewIcloudStatus } from "./preview.js";
import { errorText, job } from "./job.js";

const previewRefusal = (cmd) => Promise.reject(`Command ${cmd} needs the Pixmoor shell`);

export function createCloudSlice(view) {
  const { actions, shell, invoke } = view;
  const s = view.own({
    icloudStatus: null,
    cloudTotal: null,
    cloudCountBusy: false,
    cloudCountError: "",
    cloudCountKey: "",
    icloudRegion: view.startLang === "zh" ? "cn" : "com",
    openSheet: null,
    accountInput: "",
    passwordInput: "",
    codeStep: false,
    codeDigits: emptyCode(),
    icloudBusy: false,
    icloudMessage: "",
    logoutError: "",
    icloudRequestGen: 0,
  });

  function applyIcloudStatus(icloud) {
    batch(() => {
      s.icloudStatus.value = icloud;
      const username = typeof icloud?.username === "string" ? icloud.username : "";
      if (username !== "" && s.accountInput.value === "") s.accountInput.value = username;
      if ((icloud?.loggedIn || username !== "") && (icloud?.domain === "com" || icloud?.domain === "cn")) {
        s.icloudRegion.value = icloud.domain;
      }
      if (icloud?.loggedIn) {
        const key = `${username}|${icloud.domain}`;
        if (typeof icloud.cloudTotalItems === "number") {
          s.cloudTotal.value = icloud.cloudTotalItems;
          s.cloudCountKey.value = key;
        } else if (s.cloudCountKey.value !== key) {
          queryCloudCount(false, key);
        }
      } else {
        s.cloudCountKey.value = "";
        s.cloudTotal.value = null;
      }
    });
  }

  function showPreviewAccount() {
    batch(() => {
      s.icloudStatus.value = previewIcloudStatus;
      s.cloudTotal.value = 32;
    });
  }

  // One count at a time: a count is a whole dry run of the downloader, so a
  // request while one runs shares its answer.
  const countJob = job({ busy: s.cloudCountBusy, error: s.cloudCountError });
  let countInFlight = null;
  function queryCloudCount(force = false, key) {
    if (!shell) return Promise.resolve();
    if (key !== undefined) s.cloudCountKey.value = key;
    if (countInFlight) return countInFlight;
    countInFlight = countJob(() => invoke("get_icloud_cloud_count", { force, skipLiveClips: s.skipLiveClips.value }), {
      done: (answer) => {
        if (typeof answer?.totalItems === "number") s.cloudTotal.value = answer.totalItems;
        if (typeof answer?.error === "string" && answer.error !== "") s.cloudCountError.value = answer.error;
      },
    }).finally(() => (countInFlight = null));
    return countInFlight;
  }

  function openIcloudSheet() {
    batch(() => {
      s.codeStep.value = false;
      s.icloudMessage.value = "";
      s.openSheet.value = "icloud";
    });
  }

  // Every request and every close moves the generation on; an answer sent
  // under an older one is dropped whole.
  const nextIcloudGen = () => ++s.icloudRequestGen.value;
  const stillCurrent = (g) => () => s.icloudRequestGen.value === g;
  const sheetJob = job({ busy: s.icloudBusy, error: s.icloudMessage });
  const answerMessage = (answer) => (typeof answer?.message === "string" ? answer.message : "");

  async function afterAuthenticated() {
    batch(() => {
      s.codeStep.value = false;
      s.openSheet.value = null;
      s.passwordInput.value = "";
      s.cloudCountKey.value = "";
    });
    await actions.refreshPhoneHealth(false, false);
    queryCloudCount(true);
  }

  async function submitSignIn() {
    if (s.icloudBusy.value || s.accountInput.value === "" || s.passwordInput.value === "") return;
    const g = nextIcloudGen();
    await sheetJob(
      async () => {
        const args = { username: s.accountInput.value, password: s.passwordInput.value, domain: s.icloudRegion.value };
        const request = shell ? invoke("icloud_login", args) : previewRefusal("icloud_login");
        // The password is on its way to the core; the page keeps no copy of it.
        s.passwordInput.value = "";
        const answer = await request;
        // The sheet moved on, but the core may now hold a sign-in waiting for a
        // code that nobody will type: stop it, unless a newer sign-in is alive.
        if (!stillCurrent(g)() && answer?.status === "mfa_required" && !s.icloudBusy.value && !s.codeStep.value) {
          invoke("icloud_cancel_mfa").catch(() => {});
        }
        return answer;
      },
      {
        start: () => (s.logoutError.value = ""),
        current: stillCurrent(g),
        done: async (answer) => {
          s.icloudMessage.value = answerMessage(answer);
          if (answer?.status === "mfa_required") {
            batch(() => {
              s.codeStep.value = true;
              s.codeDigits.value = emptyCode();
            });
          } else if (answer?.status === "authenticated") {
            await afterAuthenticated();
          }
        },
      },
    );
  }

  async function submitCode() {
    if (s.icloudBusy.value || !codeComplete(s.codeDigits.value)) return;
    const g = nextIcloudGen();
    await sheetJob(
      () => {
        const code = s.codeDigits.value.join("");
        return shell ? invoke("icloud_submit_mfa", { code }) : previewRefusal("icloud_submit_mfa");
      },
      {
        current: stillCurrent(g),
        done: async (answer) => {
          s.icloudMessage.value = answerMessage(answer);
          if (answer?.status === "authenticated") await afterAuthenticated();
          else s.codeStep.value = false;
        },
        failed: () => (s.codeStep.value = false),
      },
    );
  }

  function closeIcloudSheet() {
    nextIcloudGen();
    if ((s.codeStep.value || s.icloudBusy.value) && shell) invoke("icloud_cancel_mfa").catch(() => {});
    batch(() => {
      s.codeStep.value = false;
      s.icloudBusy.value = false;
      s.openSheet.value = null;
    });
  }

  async function signOut() {
    nextIcloudGen();
    s.logoutError.value = "";
    if (!shell) return;
    try {
      const status = await invoke("icloud_logout");
      batch(() => {
        s.icloudStatus.value = status;
        s.cloudCountKey.value = "";
        s.cloudTotal.value = null;
        s.cloudCountError.value = "";
        s.passwordInput.value = "";
        s.icloudMessage.value = "";
      });
    } catch (error) {
      batch(() => {
        s.logoutError.value = errorText(error);
        s.icloudMessage.value = errorText(error);
      });
    }
  }

  // The code boxes answer the box to focus next, or null.
  function applyCodeEdit(edit) {
    if (!edit) return null;
    s.codeDigits.value = edit.digits;
    return edit.focus;
  }

  return {
    actions: {
      applyIcloudStatus,
      showPreviewAccount,
      queryCloudCount,
      setCloudTotal: (total) => (s.cloudTotal.value = total),
      openIcloudSheet,
      closeIcloudSheet,
      submitSignIn,
      submitCode,
      signOut,
      setAccountInput: (text) => (s.accountInput.value = text),
      setPasswordInput: (text) => (s.passwordInput.value = text),
      setIcloudRegion: (region) => (s.icloudRegion.value = region),
      typeCodeDigit: (index, typed) => applyCodeEdit(typeIntoBox(s.codeDigits.value, index, typed)),
      backspaceCode: (index) => applyCodeEdit(backspaceInBox(s.codeDigits.value, index)),
      pasteCode: (text) => applyCodeEdit(pasteIntoBoxes(text)),
    },
  };
}
