// The shapes a request of the page takes: a card's job, a tab's run, a confirm step.
import { batch } from "@preact/signals";

// The core rejects with its own text; anything else (a broken bridge) is shown
// as plainly as it can be.
export const errorText = (error) =>
  typeof error === "string" ? error : error?.message ? String(error.message) : String(error);

// A card's job over its signals: `busy` while it runs, the card's `error` line
// emptied at the start and holding the failure's text at the end, and `result`
// (when the card shows one) emptied at the start and holding the answer.
// `run(work, hooks)` sends `work()`; the hooks are all optional:
//   start()          more start values, set together with the flags
//   done(answer)     what else the answer changes (awaited while still busy)
//   failed(error)    what else a failure changes
//   failure(error)   the error line's text, when it is not the core's own
//   current()        false once a newer request took over: its answer or
//                    failure is dropped and the busy flag left to the newer one
export function job({ busy, error, result = null }) {
  return async function run(work, { start, done, failed, failure = errorText, current = () => true } = {}) {
    batch(() => {
      busy.value = true;
      error.value = "";
      if (result) result.value = null;
      start?.();
    });
    try {
      const answer = await work();
      if (!current()) return;
      await batch(() => {
        if (result) result.value = answer;
        return done?.(answer);
      });
    } catch (reason) {
      if (!current()) return;
      batch(() => {
        error.value = failure(reason);
        failed?.(reason);
      });
    } finally {
      if (current()) busy.value = false;
    }
  };
}

// A tab's run into the archive: its `view` "running" while the core works, then
// "done" with the answer in `result`, or back at "ready" with the failure's text
// in `error`. `start()` sets the running card's first values; `done(answer)`
// what else the answer changes.
export function tabRun({ view, error, result }) {
  return async function run(work, { start, done } = {}) {
    batch(() => {
      error.value = "";
      view.value = "running";
      start?.();
    });
    try {
      const answer = await work();
      batch(() => {
        result.value = answer;
        view.value = "done";
        done?.(answer);
      });
    } catch (reason) {
      batch(() => {
        error.value = errorText(reason);
        view.value = "ready";
      });
    }
  };
}

// The confirm step before an archive-wide job: asking shows it with the last
// result and error line cleared; cancelling hides it.
export function confirmStep({ confirm, result, error }) {
  return {
    ask: () =>
      batch(() => {
        result.value = null;
        error.value = "";
        confirm.value = true;
      }),
    cancel: () => (confirm.value = false),
  };
}
