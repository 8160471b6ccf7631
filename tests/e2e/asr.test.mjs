// The speech-recognition service as the page reaches it in the real program.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { firstRunModel } from './lib/env.mjs';

test('transcription control is bound, and a start without an installed model starts nothing', async (t) => {
  const app = await launchApp(t);
  assert.equal(await app.call('ASRService', 'IsTranscribing'), false);
  assert.equal(await app.call('ASRService', 'StopTranscription'), null);
  assert.deepEqual(await app.call('ASRService', 'GetTranscript'), []);
  await assert.rejects(app.call('ASRService', 'StartTranscription', ['en']), (e) => {
    assert.equal(e.name, 'RuntimeError');
    assert.equal(
      e.message,
      `failed to load ASR model: ASR model "${firstRunModel()}" is not installed, please download it first`,
    );
    return true;
  });
  assert.equal(await app.call('ASRService', 'IsTranscribing'), false);
  assert.deepEqual(await app.call('SessionService', 'ListSessions', ['', '']), null);
});
