import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build is embedded into the hub and served from its own origin under a strict
// content-security policy: no inline scripts, nothing from elsewhere.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One style sheet for the whole page, though views' scripts load on first opening.
    cssCodeSplit: false,
    sourcemap: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
