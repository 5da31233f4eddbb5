// The driver card: the device service's status, its install through the
// store with the core's progress frames, and the devices app.
import { batch } from "@preact/signals";
import { errorText, job } from "./job.js";

export function createDriverSlice(view) {
  const { actions, shell, invoke, text } = view;
  const s = view.own({ driverStatus: null, driverInstalling: false, driverProgress: null, driverError: "" });
  const installJob = job({ busy: s.driverInstalling, error: s.driverError });

  async function runDriverInstall() {
    if (!shell || s.driverInstalling.value) return;
    await installJob(() => invoke("install_apple_driver", { preferZh: s.lang.value === "zh" }), {
      // Our own first frame, until the core's first event replaces it.
      start: () =>
        (s.driverProgress.value = {
          stage: "preparing",
          percent: 8,
          componentName: text("specComponentVal"),
          publisher: text("specPublisherVal"),
          purpose: text("specPurposeVal"),
          message: text("noDriverDesc"),
        }),
      done: async (status) => {
        s.driverStatus.value = status;
        if (status?.driverRunning === true) await actions.refreshPhoneHealth(false, true);
      },
    });
  }

  async function runDriverCommand(cmd) {
    if (!shell) return;
    s.driverError.value = "";
    try {
      await invoke(cmd);
    } catch (error) {
      s.driverError.value = errorText(error);
    }
  }

  // A phone seen with its service running ends whatever the card showed.
  function driverFound() {
    batch(() => {
      s.driverInstalling.value = false;
      s.driverProgress.value = null;
      s.driverError.value = "";
    });
  }

  return {
    actions: {
      runDriverInstall,
      startAppleDevicesApp: () => runDriverCommand("launch_apple_devices_app"),
      openStorePage: () => runDriverCommand("open_microsoft_store_apple_devices"),
      driverFound,
      applyDriverStatus: (status) => (s.driverStatus.value = status),
      showDriverProgress: (payload) => (s.driverProgress.value = payload),
    },
  };
}
