// A meeting noticed in the real window: another program opening the private sound
// server's microphone brings the offer into the Record view, naming it; "Record" starts a
// recording that counts down once the program lets go (the grace shortened to 2 s) and
// then stops by itself, saying why; a click on "Keep recording" keeps the next one going;
// "Always ignore" puts the program on the list that Settings › Recording shows and edits.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { terminate, waitFor } from './lib/proc.mjs';

function view(session) {
  return session.execute(`
    const text = (id) => document.querySelector('[data-testid="' + id + '"]')?.querySelector('.text')?.textContent.trim() ?? null;
    return {
      status: document.querySelector('[data-testid="status"]').dataset.status,
      offer: text('meeting-offer'),
      ending: text('meeting-ending'),
      reason: document.querySelector('[data-testid="stop-reason"]')?.textContent ?? null,
    };`);
}

function waitForView(session, pred, what, timeoutMs = 10000) {
  return waitFor(
    async () => {
      const v = await view(session);
      return pred(v) ? v : null;
    },
    { timeoutMs, intervalMs: 100, what },
  );
}

test('another program on the microphone is offered; Record follows its meeting and stops after it let go', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models'], vars: { VESKO_MEETING_GRACE_SECONDS: '2' } });
  const { session, env } = app;
  const speech = env.servers['speech-models'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, asrModelId: speech.modelId, diarizationEnabled: false }]);
  const call = () => env.spawnDaemon('parecord', ['--client-name=E2E Call', '--device=test_mic', '--raw', '/dev/null']);

  let program = call();
  const offered = await waitForView(session, (v) => v.offer !== null, 'the offer');
  assert.equal(offered.offer, 'E2E Call is using the microphone');
  assert.deepEqual(
    await session.execute(`return [...document.querySelectorAll('[data-testid="meeting-offer"] button')].map((b) => b.textContent.trim());`),
    ['Record', 'Ignore', 'Always ignore E2E Call'],
  );
  await app.screenshot('meeting-offer');

  await (await session.find('[data-testid="meeting-record"]')).click();
  const recording = await waitForView(session, (v) => v.status === 'recording', 'the recording');
  assert.equal(recording.offer, null);
  await terminate(program.pid);
  const ending = await waitForView(session, (v) => v.ending !== null, 'the count down');
  assert.match(ending.ending, /^E2E Call closed the microphone\. Recording stops in [12] s\.$/);
  await app.screenshot('meeting-ending');
  const stopped = await waitForView(session, (v) => v.status !== 'recording', 'the stop after the grace', 8000);
  assert.equal(stopped.reason, 'Recording stopped: E2E Call closed the microphone');
  assert.equal(stopped.ending, null);

  // The next meeting's recording is kept past its grace.
  program = call();
  await waitForView(session, (v) => v.offer !== null, 'the second offer');
  await (await session.find('[data-testid="meeting-record"]')).click();
  await waitForView(session, (v) => v.status === 'recording', 'the second recording');
  await terminate(program.pid);
  await waitForView(session, (v) => v.ending !== null, 'the second count down');
  await (await session.find('[data-testid="meeting-keep"]')).click();
  await new Promise((r) => setTimeout(r, 3000));
  const kept = await view(session);
  assert.deepEqual({ status: kept.status, ending: kept.ending }, { status: 'recording', ending: null });
  await (await session.find('[data-testid="record-button"]')).click();
  await waitForView(session, (v) => v.status !== 'recording', 'the stop by the button');
  program = null;

  // Always ignored: on the list in Settings, whose remove button takes it off again.
  program = call();
  await waitForView(session, (v) => v.offer !== null, 'the third offer');
  await (await session.find('[data-testid="meeting-always-ignore"]')).click();
  await waitForView(session, (v) => v.offer === null, 'the offer gone');
  await terminate(program.pid);
  await (await session.find('[data-testid="tab-settings"]')).click();
  await session.waitFor('[data-testid="settings-section-general"]', { timeoutMs: 10000 });
  await (await session.find('[data-testid="settings-nav-recording"]')).click();
  await session.waitFor('[data-testid="ignored-app"]');
  const names = () =>
    session.execute(`return [...document.querySelectorAll('[data-testid="ignored-app"] .name')].map((e) => e.textContent);`);
  assert.deepEqual(await names(), ['E2E Call']);
  await app.screenshot('meeting-settings');
  await (await session.find('[data-testid="remove-ignored"]')).click();
  const file = path.join(env.configDir, 'preferences.json');
  await waitFor(() => JSON.parse(readFileSync(file, 'utf8')).ignoredMeetingApps.length === 0, {
    timeoutMs: 5000,
    what: 'the name removed from preferences.json',
  });
  assert.deepEqual(await names(), []);
});
