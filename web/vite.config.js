import { defineConfig } from "vite";

// The native build compiles the output folder into the program; the development build loads the page from the
// dev server on the fixed port that the configuration names.
export default defineConfig({
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    target: "safari15",
    modulePreload: { polyfill: false },
  },
});
