// Settings chosen when the program is built. Vite's `define` replaces the
// identifiers below; node's test runner sees the default.
/* global __PIXMOOR_VERSION__, __PIXMOOR_UPDATE_ENDPOINT__ */

// The program's version, from the CMake project; empty under node's test runner.
export const APP_VERSION = typeof __PIXMOOR_VERSION__ !== "undefined" ? __PIXMOOR_VERSION__ : "";

export const UPDATE_ENDPOINT =
  typeof __PIXMOOR_UPDATE_ENDPOINT__ !== "undefined"
    ? __PIXMOOR_UPDATE_ENDPOINT__
    : "https://updates.pixmoor.app/updates/latest.json";

// The product's web site: the update host without its "updates." label.
export const PRODUCT_SITE = new URL(UPDATE_ENDPOINT).hostname.replace(/^updates\./, "");
