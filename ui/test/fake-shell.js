// A shell whose answers a test scripts: `answers[cmd]` is a value, a function
// of the arguments, or a promise; a command without an answer is refused as the
// real shell refuses it. Events reach the page only when a test emits them.
export function fakeShell(answers = {}) {
  const sent = [];
  const listeners = new Map();
  return {
    sent,
    names: () => sent.map((call) => call.cmd),
    calls: (cmd) => sent.filter((call) => call.cmd === cmd),
    invoke(cmd, args) {
      sent.push({ cmd, args: structuredClone(args) });
      if (!(cmd in answers)) return Promise.reject(`Command ${cmd} not found`);
      const answer = answers[cmd];
      return Promise.resolve(typeof answer === "function" ? answer(args) : answer);
    },
    listen(event, handler) {
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
    emit(event, payload) {
      listeners.get(event)?.({ event, payload });
    },
    listening: () => [...listeners.keys()],
  };
}
