// Importing a recording and saving subtitles in the real window: "Import audio..." opens
// the desktop's file chooser (GTK's own dialog, answered with xdotool as a user types),
// an MP3 made at test time from espeak-ng speech becomes a session that the view shows
// with the generated title, and "Save as..." writes its SRT subtitles through the save
// dialog.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './lib/app.mjs';
import { waitFor } from './lib/proc.mjs';

const run = promisify(execFile);

async function usePreferences(app, changes) {
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, ...changes }]);
}

/** The visible dialog window titled title, once it shows. */
function dialog(title) {
  return waitFor(
    async () => {
      try {
        const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { timeout: 5000 });
        return stdout.split('\n').filter(Boolean)[0] ?? null;
      } catch {
        return null; // not there yet
      }
    },
    { timeoutMs: 15000, intervalMs: 100, what: `the "${title}" dialog` },
  );
}

function dialogGone(title, timeoutMs) {
  return waitFor(
    async () => {
      try {
        await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { timeout: 5000 });
        return null;
      } catch {
        return true;
      }
    },
    { timeoutMs, intervalMs: 100, what: `the "${title}" dialog to close` },
  );
}

/** Keys typed into the focused dialog through the X server, as a keyboard would. */
async function typeInto(id, ...steps) {
  await run('xdotool', ['windowfocus', '--sync', id], { timeout: 5000 });
  for (const step of steps) {
    const args = step.keys ? ['key', '--clearmodifiers', ...step.keys] : ['type', '--delay', '20', step.text];
    await run('xdotool', args, { timeout: 20000 });
  }
}

/**
 * Types the steps into the dialog until it closes: keys typed while GTK is still
 * building the dialog's contents can be lost, so a dialog still open after a while gets
 * them again.
 */
async function answer(title, ...steps) {
  for (let attempt = 1; ; attempt++) {
    const id = await dialog(title);
    await typeInto(id, ...steps);
    try {
      await dialogGone(title, 5000);
      return;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

function srtTime(seconds) {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:${pad(Math.floor(ms / 1000) % 60)},${pad(ms % 1000, 3)}`;
}

test('import an MP3 through the file chooser, see it transcribed and titled, save its subtitles', async (t) => {
  const app = await launchApp(t, { servers: ['speech-models', 'fake-llm'] });
  const { session, env } = app;
  const speech = env.servers['speech-models'];
  const llm = env.servers['fake-llm'];
  await usePreferences(app, {
    asrModelId: speech.modelId,
    ollamaUrl: llm.url,
    ollamaModel: llm.model,
    diarizationEnabled: false,
  });
  // Two utterances of espeak-ng speech with a pause, stereo MP3 at 44.1 kHz.
  const file = path.join(env.home, 'lecture-notes.mp3');
  const once = path.join(env.base, 'once.wav');
  const twice = path.join(env.base, 'twice.wav');
  await run('sox', [speech.hello, once, 'pad', '0.5', '1.0'], { timeout: 30000 });
  await run('sox', [once, once, twice], { timeout: 30000 });
  await run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', twice, '-ar', '44100', '-ac', '2', '-c:a', 'libmp3lame', file],
    { timeout: 30000 });

  await (await session.find('[data-testid="tab-sessions"]')).click();
  await session.waitFor('[data-testid="sessions-view"]');
  await session.execute(`
    window.__import = [];
    window.vesko.on('import:progress', (e) => window.__import.push(e.data.status));`);
  await (await session.find('[data-testid="import"]')).click();

  // GTK's chooser: Ctrl+L opens its location box; Return opens the file typed there.
  await answer('Import Audio', { keys: ['ctrl+l'] }, { keys: ['ctrl+a'] }, { text: file }, { keys: ['Return'] });

  const pane = await waitFor(
    () => session.execute(`
      const pane = document.querySelector('[data-testid="detail"]');
      const title = pane.querySelector('[data-testid="detail-title"]')?.textContent ?? null;
      return title === 'Fake Meeting Title' ? {
        title,
        lines: [...pane.querySelectorAll('[data-testid="transcript"] .line')].map((l) => l.textContent),
        selected: document.querySelector('[data-testid="session-item"].selected')?.dataset.id ?? null,
        status: document.querySelector('[data-testid="import-status"]') !== null,
        error: document.querySelector('[data-testid="import-error"]')?.textContent ?? null,
      } : null;`),
    { timeoutMs: 40000, intervalMs: 100, what: 'the imported session with its generated title' },
  );
  assert.deepEqual(pane.lines, ['hello world', 'hello world']);
  assert.equal(pane.status, false);
  assert.equal(pane.error, null);
  const statuses = await session.execute('return [...new Set(window.__import)];');
  assert.deepEqual(statuses, ['decoding', 'transcribing', 'complete']);
  const list = await app.call('SessionService', 'ListSessions', ['', '']);
  assert.equal(list.length, 1);
  const id = list[0].id;
  assert.equal(pane.selected, id);
  const stored = await app.call('SessionService', 'GetSession', [id]);
  assert.equal(stored.audioPath, path.join(env.configDir, 'sessions', id, 'audio.wav'));
  assert.ok(existsSync(stored.audioPath));
  assert.deepEqual(stored.tags, ['fake', 'meeting']);
  await app.screenshot('import-done');

  // "Save as..." in SRT: the save dialog offers the title as the name in the home folder.
  await session.execute(`
    const select = document.querySelector('[data-testid="export-format"]');
    select.value = 'srt';
    select.dispatchEvent(new Event('change', { bubbles: true }));`);
  await (await session.find('[data-testid="save-as"]')).click();
  await answer('Save Export', { keys: ['Return'] });
  const saved = path.join(env.home, 'Fake Meeting Title.srt');
  const shown = await waitFor(
    () => session.execute(`return document.querySelector('[data-testid="saved-path"]')?.textContent ?? null;`),
    { timeoutMs: 10000, intervalMs: 100, what: 'the saved path' },
  );
  assert.equal(shown, `Saved to ${saved}`);
  const want = stored.segments
    .map((s, i) => `${i + 1}\n${srtTime(s.startTime)} --> ${srtTime(s.endTime)}\nhello world\n\n`)
    .join('');
  assert.equal(readFileSync(saved, 'utf8'), want);
});
