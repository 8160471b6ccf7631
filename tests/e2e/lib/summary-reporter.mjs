// node:test reporter that totals the results for the runner's last line: after each
// result it writes one JSON line { passed, failed, skipped, failures } to its
// destination, so a run cut short by its time limit still leaves the counts so far.
export default async function* summary(source) {
  const counts = { passed: 0, failed: 0, skipped: 0, failures: [] };
  for await (const event of source) {
    const { type, data } = event;
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    const suite = data.details?.type === 'suite';
    if (type === 'test:pass') {
      if (suite) continue;
      if (data.skip !== undefined || data.todo !== undefined) counts.skipped++;
      else counts.passed++;
    } else {
      // A suite fails on its own account only when a hook of its own failed.
      if (suite && data.details?.error?.failureType === 'subtestsFailed') continue;
      counts.failed++;
      counts.failures.push(data.name);
    }
    yield JSON.stringify(counts) + '\n';
  }
  yield JSON.stringify(counts) + '\n';
}
