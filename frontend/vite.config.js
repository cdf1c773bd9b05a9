import { defineConfig } from "vite";

// One script and one style sheet under /assets/; everything in public/ is
// copied under its fixed name. No inline script: the page runs under a
// strict content security policy.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: (info) =>
          (info.names ?? [info.name]).some((n) => n?.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ["tests/**/*.test.js"],
    environment: "jsdom",
  },
});
