import { defineConfig } from 'vitest/config';

export default defineConfig({
  // The window program's development build loads the page from here.
  server: { host: '127.0.0.1', port: 5174, strictPort: true },
  build: {
    // The page has no dynamic imports; the preload helper would only add bytes.
    modulePreload: { polyfill: false },
    // Nothing is inlined as a data address: the policy allows scripts only from the page's origin.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
});
