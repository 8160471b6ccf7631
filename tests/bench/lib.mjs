// Shared by the window benchmarks.

/**
 * Stands in for a test context for createTestEnv and launchApp: collects their
 * clean-ups, which end() runs (last registered first).
 */
export function context(name) {
  const after = [];
  return {
    name,
    after: (fn) => after.push(fn),
    end: async () => {
      for (const fn of after.reverse()) await fn();
    },
  };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
