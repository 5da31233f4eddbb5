// One request of a card, from its busy flag to its error line.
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
