import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is embedded in the application (GResource) and served from app://localhost/,
// so every asset address is relative and nothing is loaded from elsewhere.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false, assetsInlineLimit: 0 },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    // Bounds for broken tests only: tests wait for events, and a busy machine must not fail them.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
