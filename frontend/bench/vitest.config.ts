import { defineConfig } from 'vitest/config';

// Benchmarks are not tests: they print timings and assert nothing.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.ts'],
    testTimeout: 600000,
    hookTimeout: 600000,
  },
});
