import { defineConfig } from "vite";

// The program's version comes from the CMake project (src/config/build_ui.cmake sets it),
// so the page never carries a copy of its own.
const version = process.env.PIXMOOR_VERSION;
if (!/^\d+\.\d+\.\d+$/.test(version ?? "")) {
  throw new Error("PIXMOOR_VERSION must be set to the program's MAJOR.MINOR.PATCH version");
}

// The build is embedded into the program: one script module and one style sheet
// with content hashes, nothing split off and nothing inlined as data URLs.
export default defineConfig({
  // The release manifest address is a build setting of the program; the UI shows
  // it and names the product site after it.
  define: {
    __PIXMOOR_VERSION__: JSON.stringify(version),
    ...(process.env.PIXMOOR_UPDATE_ENDPOINT
      ? { __PIXMOOR_UPDATE_ENDPOINT__: JSON.stringify(process.env.PIXMOOR_UPDATE_ENDPOINT) }
      : {}),
  },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
