import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Pages used only by the browser tests, built into the build folder, never into ui/dist.
// Run from ui/: vite build --config vite.fixtures.config.ts --outDir <absolute dir>
export default defineConfig({
  plugins: [react()],
  root: "fixtures/toast",
  base: "./",
  build: { emptyOutDir: true, sourcemap: false, assetsInlineLimit: 0 },
});
