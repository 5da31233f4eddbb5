// The shell's native picker. An answer is a path, or null when the user cancelled;
// a picker that fails rejects, and the caller shows why on its own card.
export const openDialog = (invoke, options) => invoke("plugin:dialog|open", { options });

export const pickedPath = (answer) => (typeof answer === "string" && answer !== "" ? answer : null);

export const pickFolder = async (invoke) =>
  pickedPath(await openDialog(invoke, { directory: true, multiple: false }));
