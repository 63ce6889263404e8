import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

import { serviceHosts } from "./src/lib/service-hosts.mjs";

// The service origin comes from the native build (QM_API_BASE).
const { origin, webHost } = serviceHosts(process.env.QM_API_BASE);

export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  define: {
    __QM_SERVICE_ORIGIN__: JSON.stringify(origin),
    __QM_SERVICE_WEB_HOST__: JSON.stringify(webHost),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts and images stay files: the pages' policy allows no data: fonts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        recording: resolve(import.meta.dirname, "recording.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/window-[hash].js",
        // The one style sheet is shared by both pages, like the script chunk.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/window-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
