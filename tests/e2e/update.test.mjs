// Settings > About in the window against a loopback update server reached through
// VESKO_UPDATE_BASE_URL: the check shows the offered release; an update whose signed
// statement does not verify (here: signed by a key other than the release key, which
// the tests never hold) fails with the back end's text before the program file is even
// fetched, and leaves the program file as it was; during a recording the update is
// refused until the user stops the recording through "Stop recording and update".
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { program } from './lib/env.mjs';
import { waitFor } from './lib/proc.mjs';

const FILE_PATH = '/releases/vesko-0.2.0';

async function openAbout(session) {
  await (await session.find('[data-testid="tab-settings"]')).click();
  await session.waitFor('[data-testid="settings-section-general"]', { timeoutMs: 10000 });
  await (await session.find('[data-testid="settings-nav-about"]')).click();
  await session.waitFor('[data-testid="update-check"]');
}

const textOf = (session, testid) =>
  session.execute(`const e = document.querySelector('[data-testid="${testid}"]'); return e ? e.textContent.trim() : null;`);

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** Offers file as 0.2.0 with a statement signed by a key of the test's own (not the release key). */
function offerForeignSigned(site, file) {
  const { privateKey } = generateKeyPairSync('ed25519');
  const statement = `vesko-update-v1\nplatform linux-amd64\nversion 0.2.0\nsize ${file.length}\nsha256 ${sha256(file)}\n`;
  site.serve(FILE_PATH, file);
  site.serve(`${FILE_PATH}.sig`, sign(null, Buffer.from(statement), privateKey));
  site.offer({
    version: '0.2.0',
    release_notes: 'Signed updates.',
    platforms: {
      'linux-amd64': { url: `${site.url}${FILE_PATH}`, size: file.length, checksum: `sha256:${sha256(file)}` },
    },
  });
}

const SIGNATURE_REFUSED = /^Update failed: RuntimeError: update signature verification failed: signature does not match$/;

test('About: a newer release is offered with its notes; one the release key did not sign is refused before its file is fetched', async (t) => {
  const app = await launchApp(t, { servers: ['update-server'] });
  const site = app.env.servers['update-server'];
  const before = sha256(readFileSync(program));
  offerForeignSigned(site, Buffer.from('#!/bin/sh\necho not vesko\n'));

  await openAbout(app.session);
  assert.deepEqual(site.requests, [], 'no check before the user asks');
  await (await app.session.find('[data-testid="update-check"]')).click();
  await app.session.waitFor('[data-testid="update-offer"]');
  assert.deepEqual(site.requests, ['/api/update']);
  assert.match(await textOf(app.session, 'update-offer'), /Vesko 0\.2\.0 is available/);
  assert.equal(await textOf(app.session, 'update-notes'), 'Signed updates.');
  await app.screenshot('about-update-offered');

  await (await app.session.find('[data-testid="update-apply"]')).click();
  const error = await waitFor(async () => await textOf(app.session, 'update-error'), {
    timeoutMs: 10000,
    what: 'the update error',
  });
  assert.match(error, SIGNATURE_REFUSED);
  assert.deepEqual(site.requests, ['/api/update', `${FILE_PATH}.sig`], 'the file itself is never fetched');
  await app.screenshot('about-update-refused');
  assert.equal(await app.call('UpdaterService', 'GetState'), 'error');
  assert.equal(sha256(readFileSync(program)), before, 'the program file is unchanged');
});

test('About: during a recording the update is refused; "Stop recording and update" stops it and then tries the update', async (t) => {
  const app = await launchApp(t, { servers: ['pulse', 'speech-models', 'fake-llm', 'update-server'] });
  const { session, env } = app;
  const site = env.servers['update-server'];
  const speech = env.servers['speech-models'];
  const llm = env.servers['fake-llm'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [
    { ...prefs, asrModelId: speech.modelId, ollamaUrl: llm.url, ollamaModel: llm.model, diarizationEnabled: false },
  ]);
  offerForeignSigned(site, Buffer.from('#!/bin/sh\necho not vesko\n'));

  await (await session.find('[data-testid="record-button"]')).click();
  await waitFor(async () => (await app.call('RecordingService', 'GetState')).recording === true || null, {
    timeoutMs: 15000,
    what: 'the recording',
  });

  await openAbout(session);
  await (await session.find('[data-testid="update-check"]')).click();
  await session.waitFor('[data-testid="update-offer"]');
  await (await session.find('[data-testid="update-apply"]')).click();
  const refused = await waitFor(async () => await textOf(session, 'update-error'), { timeoutMs: 10000, what: 'the refusal' });
  assert.equal(refused, 'Update failed: RuntimeError: stop the recording before updating');
  assert.deepEqual(site.requests, ['/api/update'], 'nothing fetched while recording');
  assert.equal((await app.call('RecordingService', 'GetState')).recording, true, 'the recording goes on');
  await app.screenshot('about-update-recording');

  await (await session.find('[data-testid="update-stop-and-apply"]')).click();
  const error = await waitFor(
    async () => {
      const text = await textOf(session, 'update-error');
      return text && SIGNATURE_REFUSED.test(text) ? text : null;
    },
    { timeoutMs: 20000, what: 'the update tried after the stop' },
  );
  assert.match(error, SIGNATURE_REFUSED);
  assert.equal((await app.call('RecordingService', 'GetState')).recording, false, 'the recording was stopped');
  assert.deepEqual(site.requests, ['/api/update', `${FILE_PATH}.sig`]);
});
