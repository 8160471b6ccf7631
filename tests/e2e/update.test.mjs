// Settings > About in the window against a loopback update server reached through
// VESKO_UPDATE_BASE_URL: the check shows the offered release, and an update whose file
// does not match its manifest fails with the back end's text and leaves the program
// file as it was.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { program } from './lib/env.mjs';
import { waitFor } from './lib/proc.mjs';

async function openAbout(session) {
  await (await session.find('[data-testid="tab-settings"]')).click();
  await session.waitFor('[data-testid="settings-section-general"]', { timeoutMs: 10000 });
  await (await session.find('[data-testid="settings-nav-about"]')).click();
  await session.waitFor('[data-testid="update-check"]');
}

const textOf = (session, testid) =>
  session.execute(`const e = document.querySelector('[data-testid="${testid}"]'); return e ? e.textContent.trim() : null;`);

test('About: a newer release is offered with its notes; a file that is not what the manifest says is not installed', async (t) => {
  const app = await launchApp(t, { servers: ['update-server'] });
  const site = app.env.servers['update-server'];
  const before = createHash('sha256').update(readFileSync(program)).digest('hex');
  const file = Buffer.from('#!/bin/sh\necho not vesko\n');
  site.serve('/releases/vesko-0.2.0', file);
  site.offer({
    version: '0.2.0',
    release_notes: 'Signed updates.',
    platforms: {
      'linux-amd64': { url: `${site.url}/releases/vesko-0.2.0`, size: file.length, checksum: `sha256:${'0'.repeat(64)}` },
    },
  });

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
  assert.match(error, /^Update failed: RuntimeError: checksum verification failed: checksum mismatch: expected 0{64}, got [0-9a-f]{64}$/);
  assert.ok(site.requests.includes('/releases/vesko-0.2.0'));
  await app.screenshot('about-update-refused');
  assert.equal(await app.call('UpdaterService', 'GetState'), 'error');
  assert.equal(createHash('sha256').update(readFileSync(program)).digest('hex'), before, 'the program file is unchanged');
});
