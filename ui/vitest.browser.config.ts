import { defineConfig } from 'vitest/config';

// The built page in Chromium: run after `vite build`.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One browser, its tests in order: screenshots are taken one at a time.
    fileParallelism: false,
  },
});
