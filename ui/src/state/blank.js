// A folder field with nothing but blanks in it counts as unset.
export const isBlank = (text) => typeof text !== "string" || text.trim() === "";
