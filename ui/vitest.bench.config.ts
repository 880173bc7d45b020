import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// The page benchmarks in bench/page, run after `vite build` (bench/page/run).
export default defineConfig({
  test: {
    environment: 'node',
    dir: fileURLToPath(new URL('../bench/page', import.meta.url)),
    include: ['*.bench.ts'],
    globals: true,
    testTimeout: 1_800_000,
    hookTimeout: 60_000,
  },
});
