// A saved session heard and corrected in the real window: its audio played in stretches
// served by the app's own scheme, from the time of a line, the line heard marked and kept
// in view until the user scrolls away, words and a speaker corrected into the file and the
// exports, the whole flow by keyboard, a search hit leading to its line, and a two-hour
// recording sought near its end, passing from stretch to stretch, without the page
// holding the file.
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { descendantsOf, exePath, rssKiB, sleep, waitFor } from './lib/proc.mjs';

const ID = '20250310-090000';
const LONG = '20250311-090000';
const MANY = '20250312-090000';
const RATE = 16000;

function wavHeader(samples) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + samples * 2, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(samples * 2, 40);
  return h;
}

/** A soft tone for `seconds`, each second a little higher: enough to play and seek. */
function writeTone(file, seconds) {
  const n = seconds * RATE;
  const pcm = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) pcm.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * (300 + 20 * Math.floor(i / RATE)) * i) / RATE)), i * 2);
  writeFileSync(file, Buffer.concat([wavHeader(n), pcm]));
}

/** Silence of `seconds`, as a sparse file: two hours cost no disk. */
function writeSilence(file, seconds) {
  const n = seconds * RATE;
  const fd = openSync(file, 'w');
  writeSync(fd, wavHeader(n));
  ftruncateSync(fd, 44 + n * 2);
  closeSync(fd);
}

function writeSession(env, s, audio) {
  const dir = path.join(env.configDir, 'sessions', s.id);
  mkdirSync(dir, { recursive: true });
  const audioPath = path.join(dir, 'audio.wav');
  audio(audioPath);
  writeFileSync(path.join(dir, 'session.json'), JSON.stringify({ ...s, audioPath }, null, 2));
}

/** A click as the user makes it, once the pane has scrolled the control into view. */
async function clickInView(session, el) {
  await session.execute(`arguments[0].scrollIntoView({ block: 'center' });`, el);
  await el.click();
}

const readSession = (env, id) => JSON.parse(readFileSync(path.join(env.configDir, 'sessions', id, 'session.json'), 'utf8'));

function interview() {
  return {
    id: ID,
    title: 'Interview with the harbour master',
    summary: '',
    tags: ['work'],
    language: 'en',
    createdAt: '2025-03-10T09:00:00+01:00',
    updatedAt: '2025-03-10T09:30:00+01:00',
    duration: 20,
    segments: [
      { text: 'Welcome to the harbour.', startTime: 0.5, endTime: 4, speakerId: 'speaker-0' },
      { text: 'Thank you for having me.', startTime: 5, endTime: 9, speakerId: 'speaker-1' },
      { text: 'How many ships come in each week?', startTime: 10, endTime: 14, speakerId: 'speaker-0' },
      { text: 'About forty cargo vessels.', startTime: 15, endTime: 19, speakerId: 'speaker-1' },
    ],
    speakers: [
      { id: 'speaker-0', label: 'Anna' },
      { id: 'speaker-1', label: 'Ben' },
    ],
  };
}

async function openSession(app, id) {
  await (await app.session.find('[data-testid="tab-sessions"]')).click();
  await (await app.session.waitFor(`[data-testid="session-item"][data-id="${id}"]`)).click();
  await app.session.waitFor('[data-testid="audio"]');
}

const rows = (session) =>
  session.execute(`return [...document.querySelectorAll('.line-row')].map((r) => ({
    text: r.querySelector('[data-testid="line-text"]')?.textContent ?? null,
    current: r.classList.contains('current'),
    marked: r.classList.contains('marked'),
  }));`);

/** The player as the page shows it: times are the recording's (the element plays a stretch of it). */
const audioState = (session) =>
  session.execute(`const a = document.querySelector('[data-testid="audio"]');
    return {
      time: Number(document.querySelector('[data-testid="player"]').dataset.position),
      duration: Number(document.querySelector('[data-testid="position"]').max),
      elementTime: a.currentTime,
      paused: a.paused,
      label: document.querySelector('[data-testid="play"]').getAttribute('aria-label'),
      error: a.error && a.error.message,
    };`);

test('a line played from its time: the sound starts there and the line is marked; words and speakers corrected into the exports', async (t) => {
  const app = await launchApp(t, { servers: ['pulse'], before: (env) => writeSession(env, interview(), (f) => writeTone(f, 20)) });
  const { session, env } = app;
  await openSession(app, ID);
  await session.execute(`const a = document.querySelector('[data-testid="audio"]');
    window.__play = {};
    document.addEventListener('click', () => { window.__play.clickAt = performance.now(); }, true);
    a.addEventListener('playing', () => {
      window.__play.playingAt ??= performance.now();
      // The element's own position: the recording's first stretch starts at 0.
      window.__play.at ??= a.currentTime;
      window.__play.src ??= a.src;
    });`);

  const times = await session.findAll('[data-testid="line-time"]');
  assert.equal(times.length, 4);
  await times[2].click();
  const played = await waitFor(() => session.execute('return window.__play.playingAt ? window.__play : null;'), {
    timeoutMs: 10000,
    what: 'the sound playing',
  });
  t.diagnostic(`click to sound: ${(played.playingAt - played.clickAt).toFixed(0)} ms`);
  assert.ok(Math.abs(played.at - 10) < 0.3, `the element played from ${played.at}`);
  assert.match(played.src, /^blob:/);
  await waitFor(async () => (await rows(session))[2].current, { timeoutMs: 3000, what: 'the third line marked' });
  assert.deepEqual((await rows(session)).map((r) => r.current), [false, false, true, false]);
  await clickInView(session, await session.find('[data-testid="play"]')); // pause
  await waitFor(async () => (await audioState(session)).paused, { timeoutMs: 3000, what: 'paused' });

  // A misheard word, corrected in place.
  await clickInView(session, (await session.findAll('[data-testid="line-edit"]'))[3]);
  const editor = await session.waitFor('[data-testid="line-editor"]');
  await session.execute('arguments[0].select();', editor); // typing replaces the words
  await editor.sendKeys('About forty container vessels.\uE007');
  await waitFor(async () => (await rows(session))[3].text === 'About forty container vessels.', { timeoutMs: 5000, what: 'the saved words' });
  const saved = readSession(env, ID);
  assert.equal(saved.segments[3].text, 'About forty container vessels.');
  assert.equal(saved.segments[3].edited, true);
  assert.equal(saved.segments[2].edited, undefined);
  assert.match(await app.call('SessionService', 'ExportSession', [ID, 'text']), /About forty container vessels\./);

  // A line given to a new speaker: the SRT names her on that cue only.
  const speakerOf = (i) => session.execute(`return document.querySelectorAll('[data-testid="line-speaker"]')[${i}].value;`);
  await session.execute(`const s = document.querySelectorAll('[data-testid="line-speaker"]')[1];
    s.value = s.options[s.options.length - 1].value; s.dispatchEvent(new Event('change', { bubbles: true }));`);
  const name = await session.waitFor('[data-testid="new-speaker-name"]');
  await name.sendKeys('Carla\uE007');
  await waitFor(async () => !['speaker-0', 'speaker-1'].includes(await speakerOf(1)), { timeoutMs: 5000, what: 'the new speaker' });
  const srt = await app.call('SessionService', 'ExportSession', [ID, 'srt']);
  const cues = srt.trim().split(/\n\n+/);
  assert.equal(cues.length, 4);
  assert.deepEqual(cues.map((c) => c.includes('Carla')), [false, true, false, false]);
  assert.match(cues[0], /Anna/);
});

// WebDriver's key codes.
const KEY = { tab: '\uE004', enter: '\uE007', escape: '\uE00C', space: '\uE00D', left: '\uE012', up: '\uE013', right: '\uE014' };

/** Keys typed into whatever has the focus now, as the user types them. */
async function typeKeys(session, keys) {
  const active = await session.execute('return document.activeElement;');
  await session.cmd('POST', `/element/${Object.values(active)[0]}/value`, { text: keys });
}

const focused = (session) =>
  session.execute(`const e = document.activeElement;
    const row = e.closest('.line-row');
    return { testid: e.dataset.testid ?? e.tagName, label: e.getAttribute('aria-label'), row: row ? Number(row.dataset.index) : null };`);

test('the whole flow by keyboard: Tab to a time, Enter plays it, Space pauses, arrows move the position, Enter and Escape in the editor', async (t) => {
  const app = await launchApp(t, { servers: ['pulse'], before: (env) => writeSession(env, interview(), (f) => writeTone(f, 20)) });
  const { session, env } = app;
  await openSession(app, ID);

  // From the second line's speaker the next stop is the third line's time.
  await session.execute(`document.querySelectorAll('[data-testid="line-speaker"]')[1].focus();`);
  await typeKeys(session, KEY.tab);
  assert.deepEqual(await focused(session), { testid: 'line-time', label: 'Play from 0:10', row: 2 });
  await typeKeys(session, KEY.enter);
  await waitFor(async () => !(await audioState(session)).paused, { timeoutMs: 10000, what: 'playing the line' });
  await sleep(700);
  // Space on the time button pauses; the button does not play its line again.
  await typeKeys(session, KEY.space);
  await waitFor(async () => (await audioState(session)).paused, { timeoutMs: 3000, what: 'paused by Space' });
  const pausedAt = (await audioState(session)).time;
  await sleep(600);
  const still = await audioState(session);
  assert.equal(still.paused, true, 'Space played the line again');
  assert.ok(pausedAt > 10.3 && Math.abs(still.time - pausedAt) < 0.05, `paused at ${pausedAt}, then ${still.time}`);
  assert.equal(still.label, 'Play');

  // Arrows on the position bar move the sound by a second each.
  await session.execute(`document.querySelector('[data-testid="position"]').focus();`);
  await typeKeys(session, KEY.right + KEY.right + KEY.right);
  await waitFor(async () => Math.abs((await audioState(session)).time - (Math.floor(pausedAt) + 3)) < 0.01, {
    timeoutMs: 3000,
    what: 'the position three seconds on',
  }).catch(async (e) => {
    t.diagnostic(JSON.stringify(await audioState(session)));
    throw e;
  });
  assert.ok(Math.abs((await audioState(session)).elementTime - (Math.floor(pausedAt) + 3)) < 0.05);
  // Space on the bar plays, and pauses again.
  await typeKeys(session, KEY.space);
  await waitFor(async () => !(await audioState(session)).paused, { timeoutMs: 3000, what: 'playing by Space on the bar' });
  await typeKeys(session, KEY.space);
  await waitFor(async () => (await audioState(session)).paused, { timeoutMs: 3000, what: 'paused by Space on the bar' });

  // The editor: Enter on Edit opens it, Enter saves, the focus is back on Edit; Escape drops a change.
  await session.execute(`document.querySelectorAll('[data-testid="line-edit"]')[0].focus();`);
  await typeKeys(session, KEY.enter);
  assert.equal((await focused(session)).testid, 'line-editor');
  await typeKeys(session, ' Come in.' + KEY.enter);
  await waitFor(async () => (await rows(session))[0].text === 'Welcome to the harbour. Come in.', { timeoutMs: 5000, what: 'the saved words' });
  assert.deepEqual(await focused(session), { testid: 'line-edit', label: 'Edit the words of this line', row: 0 });
  await typeKeys(session, KEY.enter);
  await typeKeys(session, ' Dropped.' + KEY.escape);
  await waitFor(async () => (await focused(session)).testid === 'line-edit', { timeoutMs: 3000, what: 'the focus back on Edit' });
  assert.equal((await rows(session))[0].text, 'Welcome to the harbour. Come in.');
  assert.equal(readSession(env, ID).segments[0].text, 'Welcome to the harbour. Come in.');

  // The speaker list by keys: whether WebKitGTK says "change" at each arrow, nothing is saved before Enter.
  await session.execute(`const s = document.querySelectorAll('[data-testid="line-speaker"]')[3];
    window.__changes = 0; s.addEventListener('change', () => window.__changes++); s.focus();`);
  await typeKeys(session, KEY.up);
  await sleep(300);
  const changes = await session.execute('return window.__changes;');
  t.diagnostic(`"change" events from one arrow key on a closed select: ${changes}`);
  assert.equal(readSession(env, ID).segments[3].speakerId, 'speaker-1');
  await typeKeys(session, KEY.enter);
  await waitFor(() => readSession(env, ID).segments[3].speakerId === 'speaker-0', { timeoutMs: 5000, what: 'the speaker saved on Enter' });
});

test('the line heard stays in view until the user scrolls the pane away; play or a time clicked follows again', async (t) => {
  const many = {
    ...interview(),
    id: MANY,
    title: 'Many lines',
    duration: 42,
    segments: Array.from({ length: 40 }, (_, i) => ({ text: `Line number ${i}.`, startTime: i, endTime: i + 1, speakerId: 'speaker-0' })),
  };
  const app = await launchApp(t, { servers: ['pulse'], before: (env) => writeSession(env, many, (f) => writeTone(f, 42)) });
  const { session } = app;
  await openSession(app, MANY);
  const view = () =>
    session.execute(`const pane = document.querySelector('[data-testid="detail"]');
      const row = document.querySelector('.line-row[aria-current="time"]');
      const p = pane.getBoundingClientRect();
      const r = row && row.getBoundingClientRect();
      return { scrolls: pane.scrollHeight > pane.clientHeight, top: pane.scrollTop, current: row ? Number(row.dataset.index) : -1,
        inView: !!r && r.top >= p.top && r.bottom <= p.bottom, following: document.querySelector('.lines').dataset.following };`);
  await session.execute(`const s = document.querySelector('[data-testid="speed"]');
    s.value = '2'; s.dispatchEvent(new Event('change', { bubbles: true }));
    const p = document.querySelector('[data-testid="position"]');
    p.value = '20'; p.dispatchEvent(new Event('input', { bubbles: true }));`);
  await (await session.find('[data-testid="play"]')).click();
  await waitFor(async () => (await view()).current >= 21, { timeoutMs: 5000, what: 'line 21 heard' });
  let v = await view();
  assert.ok(v.scrolls, 'the pane does not scroll');
  assert.ok(v.inView && v.top > 0 && v.following === 'true', JSON.stringify(v));

  // The user scrolls the pane back to the top: the heard line is left where it is, past 4 s too.
  await session.execute(`document.querySelector('[data-testid="detail"]').scrollTop = 0;`);
  await waitFor(async () => (await view()).following === 'false', { timeoutMs: 2000, what: 'following stopped' });
  await sleep(4500);
  v = await view();
  assert.ok(!v.inView && v.top === 0 && v.current > 26, JSON.stringify(v));

  // Paused and played again with Space: the line is followed again.
  await session.execute(`document.body.focus();`);
  await typeKeys(session, KEY.space);
  await waitFor(async () => (await audioState(session)).paused, { timeoutMs: 3000, what: 'paused' });
  await typeKeys(session, KEY.space);
  await waitFor(async () => (await view()).inView, { timeoutMs: 3000, what: 'the heard line in view after play' });

  // Away again, then a line's time clicked: followed from there.
  await session.execute(`document.querySelector('[data-testid="detail"]').scrollTop = 0;`);
  await waitFor(async () => (await view()).following === 'false', { timeoutMs: 2000, what: 'following stopped' });
  await (await session.findAll('[data-testid="line-time"]'))[3].click();
  await waitFor(async () => (await view()).current === 3, { timeoutMs: 3000, what: 'line 3 heard' });
  assert.equal((await view()).following, 'true');
});

test('a search hit opens its session with the hit line marked and the sound set there', async (t) => {
  const app = await launchApp(t, { servers: ['pulse'], before: (env) => writeSession(env, interview(), (f) => writeTone(f, 20)) });
  const { session } = app;
  await (await session.find('[data-testid="tab-sessions"]')).click();
  await (await session.waitFor('[data-testid="search"]')).sendKeys('cargo');
  await (await session.waitFor('[data-testid="snippet"]')).click();
  await session.waitFor('[data-testid="audio"]');
  await waitFor(async () => (await rows(session)).map((r) => r.marked).join() === 'false,false,false,true', {
    timeoutMs: 5000,
    what: 'the hit line marked',
  });
  await waitFor(async () => Math.abs((await audioState(session)).time - 15) < 0.01, { timeoutMs: 5000, what: 'the sound at the hit' });
  assert.equal((await audioState(session)).paused, true);
});

test('a two-hour recording: seeking to 1:50:00 plays from there, the page never holds the file', async (t) => {
  const long = { ...interview(), id: LONG, title: 'Long meeting', duration: 7200, segments: [{ text: 'Late remark.', startTime: 6600, endTime: 6605, speakerId: 'speaker-0' }] };
  const app = await launchApp(t, { servers: ['pulse'], before: (env) => writeSession(env, long, (f) => writeSilence(f, 7200)) });
  const { session } = app;
  const webProcess = () => descendantsOf(app.pid).find((p) => (exePath(p) ?? '').endsWith('WebKitWebProcess'));
  await openSession(app, LONG);
  await waitFor(async () => (await audioState(session)).duration > 7100, { timeoutMs: 10000, what: 'the duration known' });
  const before = rssKiB(webProcess());

  await session.execute(`const p = document.querySelector('[data-testid="position"]');
    p.value = '6600'; p.dispatchEvent(new Event('input', { bubbles: true }));`);
  await (await session.find('[data-testid="play"]')).click();
  await waitFor(
    async () => {
      const a = await audioState(session);
      return !a.paused && a.time > 6600.5;
    },
    { timeoutMs: 10000, what: 'playing from 1:50:00' },
  ).catch(async (e) => {
    t.diagnostic(JSON.stringify(await audioState(session)));
    t.diagnostic(await session.execute(`return document.querySelector('[data-testid="player-error"]')?.textContent ?? '';`));
    throw e;
  });
  await sleep(2000);
  const a = await audioState(session);
  assert.equal(a.error, null);
  assert.ok(a.time > 6601 && a.time < 6610, `at ${a.time}`);
  const after = rssKiB(webProcess());
  t.diagnostic(`web process while playing 1:50:00 of 2 h (230 MB file): ${(before / 1024).toFixed(0)} MB before, ${(after / 1024).toFixed(0)} MB after`);
  assert.ok(after - before < 100 * 1024, `grew by ${((after - before) / 1024).toFixed(0)} MB`);
  assert.equal(await session.execute(`return document.querySelector('[data-testid="position-text"]').textContent;`).then((s) => s.startsWith('1:50:0')), true);

  // Across the stretch's end at 1:51:00: the next was fetched ahead, the label stays "Pause".
  await session.execute(`const a = document.querySelector('[data-testid="audio"]');
    const play = document.querySelector('[data-testid="play"]');
    const h = (window.__handover = { labels: [], endedAt: null, playingAt: null });
    new MutationObserver(() => h.labels.push(play.getAttribute('aria-label'))).observe(play, { attributes: true, attributeFilter: ['aria-label'] });
    a.addEventListener('ended', () => { h.endedAt ??= performance.now(); });
    a.addEventListener('playing', () => { if (h.endedAt !== null) h.playingAt ??= performance.now(); });
    const p = document.querySelector('[data-testid="position"]');
    p.value = '6658'; p.dispatchEvent(new Event('input', { bubbles: true }));`);
  await waitFor(async () => (await audioState(session)).time > 6661, { timeoutMs: 10000, what: 'playing past 1:51:00' });
  const handover = await session.execute('return window.__handover;');
  t.diagnostic(`stretch to stretch: ${(handover.playingAt - handover.endedAt).toFixed(0)} ms from the end of one to the sound of the next`);
  assert.deepEqual(handover.labels, []);
  assert.ok(handover.playingAt - handover.endedAt < 500, JSON.stringify(handover));
  const past = rssKiB(webProcess());
  t.diagnostic(`web process after the handover: ${(past / 1024).toFixed(0)} MB`);
  assert.ok(past - before < 100 * 1024, `grew by ${((past - before) / 1024).toFixed(0)} MB`);
});
