import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['**/*.test.ts'],
    exclude: ['**/node_modules/**'],
    // A polled expectation waits for a state; on a loaded machine the browser and the program
    // get there late, so the wait is generous (a state that never comes still fails).
    expect: { poll: { timeout: 20_000 } },
  },
});
