import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Pages used only by the browser tests, built into the build folder, never into ui/dist. The
// mode names the page (a folder of fixtures/). Run from ui/:
//   vite build --config vite.fixtures.config.ts --mode <toast|library> --outDir <absolute dir>
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  root: `fixtures/${mode}`,
  base: "./",
  build: { emptyOutDir: true, sourcemap: false, assetsInlineLimit: 0 },
}));
