// The Sessions view in the real window, over sessions written to disk before the start:
// search with snippets, the tag filter, selection and the detail pane, export read back
// from the X clipboard, speaker detection with and without audio on the generated
// speaker models, a voice profile from a detected speaker and renames after it,
// regeneration against the fake LLM server, deletion, and the reload on
// "diarization:complete".
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launchApp } from './lib/app.mjs';
import { waitFor } from './lib/proc.mjs';

const run = promisify(execFile);

const BUDGET = '20250301-140509';
const DENTIST = '20250302-091500';
const RELEASE = '20250303-100000';

function budget() {
  return {
    id: BUDGET,
    title: 'Budget review',
    summary: 'We went through the budget.\n- Travel is over plan',
    tags: ['Work', 'Finance'],
    language: 'en',
    createdAt: '2025-03-01T14:05:09+01:00',
    updatedAt: '2025-03-01T14:10:00+01:00',
    duration: 125.5,
    audioPath: '',
    segments: [
      { text: 'Shall we look at the numbers?', startTime: 0, endTime: 2, speakerId: 'Alice' },
      { text: 'Travel costs went up again.', startTime: 2, endTime: 4, speakerId: 'Bob' },
      { text: 'Then we cut the offsite.', startTime: 4, endTime: 6, speakerId: 'Alice' },
    ],
    speakers: [
      { id: 'speaker-0', label: 'Alice' },
      { id: 'speaker-1', label: 'Bob' },
    ],
  };
}

function dentist() {
  return {
    id: DENTIST,
    title: '',
    summary: '',
    tags: ['personal'],
    language: 'de',
    createdAt: '2025-03-02T09:15:00+01:00',
    updatedAt: '2025-03-02T09:16:00+01:00',
    duration: 42,
    audioPath: '',
    segments: [
      { text: 'Remind me to call about the dentist appointment on Friday morning.', startTime: 0, endTime: 4 },
      { text: 'And buy milk.', startTime: 4, endTime: 5 },
    ],
  };
}

/** A recording of voices A, B, A with its audio.wav; segments lie inside the voices. */
function release(env) {
  const audioPath = path.join(env.configDir, 'sessions', RELEASE, 'audio.wav');
  mkdirSync(path.dirname(audioPath), { recursive: true });
  const spans = env.servers['speaker-models'].dialogue(audioPath);
  const words = ['Good morning, about the release schedule.', 'We should move the deadline.', 'Let us tell the team.'];
  return {
    id: RELEASE,
    title: 'Release planning',
    summary: '',
    tags: ['work'],
    language: 'en',
    createdAt: '2025-03-03T10:00:00+01:00',
    updatedAt: '2025-03-03T10:01:00+01:00',
    duration: spans[2].end + 0.5,
    audioPath,
    segments: spans.map((s, i) => ({ text: words[i], startTime: s.start + 0.2, endTime: s.end - 0.2 })),
  };
}

function writeSession(env, s) {
  const dir = path.join(env.configDir, 'sessions', s.id);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'session.json'), JSON.stringify(s, null, 2));
}

function readSession(env, id) {
  return JSON.parse(readFileSync(path.join(env.configDir, 'sessions', id, 'session.json'), 'utf8'));
}

async function openSessions(app) {
  await (await app.session.find('[data-testid="tab-sessions"]')).click();
  await app.session.waitFor('[data-testid="sessions-view"]');
}

/** What the sidebar shows. */
function listState(session) {
  return session.execute(`
    const list = document.querySelector('[data-testid="session-list"]');
    const filter = document.querySelector('[data-testid="tag-filter"]');
    return {
      query: list.dataset.query,
      empty: list.querySelector('.list-empty')?.innerText.trim() ?? null,
      filter: filter ? [...filter.querySelectorAll('button')].map((b) => (b.classList.contains('active') ? '*' : '') + b.textContent) : [],
      items: [...list.querySelectorAll('[data-testid="session-item"]')].map((e) => ({
        id: e.dataset.id,
        title: e.querySelector('.item-title').textContent,
        snippet: e.querySelector('[data-testid="snippet"]')?.textContent ?? null,
        mark: e.querySelector('mark')?.textContent ?? null,
        meta: e.querySelector('.item-meta').innerText.replace(/\\s+/g, ' ').trim(),
        speakers: e.querySelector('.speaker-count')?.textContent ?? null,
        chips: [...e.querySelectorAll('.chip')].map((c) => c.textContent),
        selected: e.classList.contains('selected'),
      })),
    };`);
}

function waitForList(session, pred, what) {
  return waitFor(
    async () => {
      const s = await listState(session);
      return pred(s) ? s : null;
    },
    { timeoutMs: 10000, intervalMs: 50, what },
  );
}

/** What the detail pane shows. */
function paneState(session) {
  return session.execute(`
    const pane = document.querySelector('[data-testid="detail"]');
    const text = (id) => pane.querySelector('[data-testid="' + id + '"]')?.textContent.replace(/\\s+/g, ' ').trim() ?? null;
    const detect = pane.querySelector('[data-testid="detect"]');
    return {
      title: text('detail-title'),
      meta: text('detail-meta'),
      summary: text('summary'),
      tags: pane.querySelector('[data-testid="tags"]') && [...pane.querySelectorAll('[data-testid="tags"] .chip')].map((c) => c.textContent),
      placeholder: pane.querySelector('.pane-empty')?.textContent ?? null,
      speakers: [...pane.querySelectorAll('[data-testid="speaker-row"]')].map((r) => ({
        key: r.dataset.key,
        colour: getComputedStyle(r.querySelector('.dot')).backgroundColor,
        canSave: r.querySelector('[data-testid="save-as-profile"]') !== null,
      })),
      groups: [...pane.querySelectorAll('[data-testid="transcript"] .speaker-group')].map((g) => ({
        speaker: g.dataset.speaker,
        label: g.querySelector('.speaker')?.textContent ?? '',
        colour: getComputedStyle(g).borderLeftColor,
        lines: [...g.querySelectorAll('.line')].map((l) => l.textContent),
      })),
      transcript: text('transcript'),
      detectionError: text('detection-error'),
      actionError: text('action-error'),
      profileError: text('profile-error'),
      detect: detect && { text: detect.textContent, title: detect.title, disabled: detect.disabled, ariaDisabled: detect.getAttribute('aria-disabled') },
      regenerate: pane.querySelector('[data-testid="regenerate"]')?.textContent ?? null,
    };`);
}

function waitForPane(session, pred, what, timeoutMs = 10000) {
  return waitFor(
    async () => {
      const s = await paneState(session);
      return pred(s) ? s : null;
    },
    { timeoutMs, intervalMs: 50, what },
  );
}

async function select(app, id) {
  await (await app.session.find(`[data-testid="session-item"][data-id="${id}"]`)).click();
}

async function clipboard(app) {
  const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { env: app.env.processEnv(), timeout: 5000 });
  return stdout;
}

async function typeInSearch(app, keys) {
  await (await app.session.find('[data-testid="search"]')).sendKeys(keys);
}

const BACKSPACE = '\uE003';

/**
 * The text of the dialog the page opens. Only dialog commands may be sent while one is
 * open: any other command would dismiss it.
 */
function dialogText(session) {
  return waitFor(() => session.alertText().catch(() => null), { timeoutMs: 5000, intervalMs: 25, what: 'the dialog' });
}

test('browse: search with snippets, the tag filter, the detail pane, and export onto the clipboard', async (t) => {
  const app = await launchApp(t, {
    before: (env) => {
      writeSession(env, budget());
      writeSession(env, dentist());
    },
  });
  const { session } = app;
  await openSessions(app);

  const all = await waitForList(session, (s) => s.items.length === 2, 'the two sessions');
  assert.deepEqual(
    all.items.map((i) => [i.id, i.title, i.speakers, i.chips, i.snippet, i.selected]),
    [
      [DENTIST, 'Untitled', null, ['personal'], null, false],
      [BUDGET, 'Budget review', '2 speakers', ['Work', 'Finance'], null, false],
    ],
  );
  assert.match(all.items[1].meta, /2025.* 2:05 2 speakers$/);
  assert.match(all.items[0].meta, /2025.* 0:42$/);
  assert.deepEqual(all.filter, ['*All', 'finance', 'personal', 'work']);
  assert.equal(
    await session.execute(`return document.querySelector('[data-testid="detail"]').innerText.trim();`),
    'Select a session to view details.',
  );
  await app.screenshot('sessions-list');

  // Typed key by key; the list follows the last answer.
  await typeInSearch(app, 'DENTIST');
  const hit = await waitForList(session, (s) => s.query === 'DENTIST', 'the search result');
  assert.deepEqual(
    hit.items.map((i) => [i.id, i.snippet, i.mark]),
    [[DENTIST, 'Remind me to call about the dentist appointment on Friday morning.', 'dentist']],
  );
  await app.screenshot('sessions-search-snippet');
  // A title hit has no snippet.
  await typeInSearch(app, BACKSPACE.repeat(7) + 'budget');
  const byTitle = await waitForList(session, (s) => s.query === 'budget', 'the title hit');
  assert.deepEqual(byTitle.items.map((i) => [i.id, i.snippet]), [[BUDGET, null]]);
  await typeInSearch(app, BACKSPACE.repeat(6) + 'zebra');
  const none = await waitForList(session, (s) => s.query === 'zebra', 'no hits');
  assert.equal(none.empty, 'No sessions yet.\nRecord a session to get started.');
  await typeInSearch(app, BACKSPACE.repeat(5));
  await waitForList(session, (s) => s.query === '' && s.items.length === 2, 'the whole list again');

  // Tag and query apply together; the tag filter ignores case (Work is found by work).
  await (await session.find('[data-testid="tag-filter"] [data-tag="work"]')).click();
  const work = await waitForList(session, (s) => s.filter.includes('*work'), 'the work filter');
  assert.deepEqual(work.items.map((i) => i.id), [BUDGET]);
  await typeInSearch(app, 'milk');
  await waitForList(session, (s) => s.query === 'milk' && s.items.length === 0, 'work and milk: nothing');
  await (await session.find('[data-testid="tag-filter"] button')).click(); // All
  const milk = await waitForList(session, (s) => s.filter[0] === '*All' && s.items.length === 1, 'milk in all');
  assert.deepEqual(milk.items.map((i) => [i.id, i.mark]), [[DENTIST, 'milk']]);
  await typeInSearch(app, BACKSPACE.repeat(4));
  await waitForList(session, (s) => s.query === '' && s.items.length === 2, 'the whole list');

  await select(app, BUDGET);
  const pane = await waitForPane(session, (p) => p.title === 'Budget review', 'the budget session');
  assert.match(pane.meta, /2025.* 2:05 EN$/i);
  assert.equal(pane.summary, 'Summary We went through the budget. - Travel is over plan');
  assert.deepEqual(pane.tags, ['Work', 'Finance']);
  assert.deepEqual(pane.speakers.map((s) => [s.key, s.canSave]), [['Alice', false], ['Bob', false]]);
  // Written by the old rename rule (segments hold the names): grouped by the speakers' ids,
  // titled by their names.
  assert.deepEqual(
    pane.groups.map((g) => [g.speaker, g.label, g.lines]),
    [
      ['speaker-0', 'Alice', ['Shall we look at the numbers?']],
      ['speaker-1', 'Bob', ['Travel costs went up again.']],
      ['speaker-0', 'Alice', ['Then we cut the offsite.']],
    ],
  );
  assert.equal(pane.groups[0].colour, pane.speakers[0].colour);
  assert.deepEqual(pane.detect, { text: 'Detect Speakers', title: 'No saved audio', disabled: false, ariaDisabled: 'true' });
  assert.equal((await listState(session)).items.find((i) => i.id === BUDGET).selected, true);
  await app.screenshot('sessions-detail');

  // Export: the exact text of the export lands on the X clipboard, then the dialog says so.
  await (await session.find('[data-testid="export"]')).click();
  assert.equal(await dialogText(session), 'Session exported as markdown and copied to clipboard.');
  assert.equal(
    await clipboard(app),
    '# Budget review\n\n' +
      '*2025-03-01 14:05* | Duration: 126s\n\n' +
      'Tags: `Work`, `Finance`\n\n' +
      '## Transcript\n\n' +
      '**Alice**: Shall we look at the numbers?\n\n' +
      '**Bob**: Travel costs went up again.\n\n' +
      '**Alice**: Then we cut the offsite.\n\n' +
      '## Summary\n\nWe went through the budget.\n- Travel is over plan\n',
  );
  await session.acceptAlert();
  await session.execute(`const s = document.querySelector('[data-testid="export-format"]');
    s.value = 'text'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
  await (await session.find('[data-testid="export"]')).click();
  assert.equal(await dialogText(session), 'Session exported as text and copied to clipboard.');
  assert.equal(
    await clipboard(app),
    'Budget review\n\n[Alice] Shall we look at the numbers?\n[Bob] Travel costs went up again.\n' +
      '[Alice] Then we cut the offsite.\n\n---\nSummary:\nWe went through the budget.\n- Travel is over plan\n',
  );
  await session.acceptAlert();

  // Without audio the button explains itself and nothing runs.
  await (await session.find('[data-testid="detect"]')).click();
  const noAudio = await waitForPane(session, (p) => p.detectionError !== null, 'the missing-audio text');
  assert.equal(noAudio.detectionError, 'No saved audio for this session. Enable "Save audio recordings" in Settings > Speakers.');
  assert.ok(!app.log().includes('[Diarization] Processing'), 'no diarization ran');

  // A "diarization:complete" for the shown session reloads it and the list.
  const changed = await app.call('SessionService', 'GetSession', [BUDGET]);
  await app.call('SessionService', 'SaveSession', [{ ...changed, title: 'Budget review (named)' }]);
  await app.call('AutomationService', 'EmitEvents', ['diarization:complete', { sessionId: BUDGET }, 1]);
  await waitForPane(session, (p) => p.title === 'Budget review (named)', 'the reloaded session');
  await waitForList(session, (s) => s.items.some((i) => i.title === 'Budget review (named)'), 'the reloaded list');
});

test('detect speakers on saved audio, save one as a profile, rename her again; a missing file is reported', async (t) => {
  const app = await launchApp(t, {
    servers: ['speaker-models'],
    before: (env) => {
      writeSession(env, release(env));
      writeSession(env, { ...dentist(), audioPath: path.join(env.configDir, 'sessions', DENTIST, 'audio.wav') });
    },
  });
  const { session, env } = app;
  await openSessions(app);
  await waitForList(session, (s) => s.items.length === 2, 'the sessions');

  await select(app, RELEASE);
  const before = await waitForPane(session, (p) => p.title === 'Release planning', 'the release session');
  assert.match(before.meta, /Audio saved$/);
  assert.deepEqual(before.speakers, []);
  assert.deepEqual(before.detect, { text: 'Detect Speakers', title: 'Run speaker detection', disabled: false, ariaDisabled: 'false' });

  await (await session.find('[data-testid="detect"]')).click();
  const detected = await waitForPane(session, (p) => p.speakers.length === 2 && p.detect.text === 'Detect Speakers', 'the speakers', 60000);
  assert.deepEqual(detected.speakers.map((s) => [s.key, s.canSave]), [['Speaker 1', true], ['Speaker 2', true]]);
  assert.deepEqual(
    detected.groups.map((g) => [g.speaker, g.lines.length]),
    [['speaker-0', 1], ['speaker-1', 1], ['speaker-0', 1]],
  );
  // The transcript under speaker-0 shares the dot of Speaker 1.
  assert.equal(detected.groups[0].colour, detected.speakers[0].colour);
  assert.notEqual(detected.groups[1].colour, detected.groups[0].colour);
  await waitForList(session, (s) => s.items.find((i) => i.id === RELEASE)?.speakers === '2 speakers', 'the count in the list');
  assert.deepEqual(readSession(env, RELEASE).speakers, [
    { id: 'speaker-0', label: 'Speaker 1' },
    { id: 'speaker-1', label: 'Speaker 2' },
  ]);
  await app.screenshot('sessions-speakers-detected');

  // Save as Profile names the speaker the page shows as "Speaker 1".
  await (await session.find('[data-testid="speaker-row"][data-key="Speaker 1"] [data-testid="save-as-profile"]')).click();
  const box = await session.waitFor('[data-testid="profile-name"]');
  assert.equal(await session.execute('return arguments[0].value;', box), '');
  await (await session.find('[data-testid="profile-save"]')).click();
  assert.equal((await waitForPane(session, (p) => p.profileError !== null, 'the empty-name error')).profileError, 'Please enter a name.');
  await box.sendKeys('  Alice ');
  await (await session.find('[data-testid="profile-save"]')).click();
  const named = await waitForPane(session, (p) => p.speakers[0]?.key === 'Alice', 'the named speaker', 30000);
  assert.deepEqual(named.speakers.map((s) => [s.key, s.canSave]), [['Alice', false], ['Speaker 2', true]]);
  assert.deepEqual(
    named.groups.map((g) => [g.speaker, g.label]),
    [['speaker-0', 'Alice'], ['speaker-1', 'Speaker 2'], ['speaker-0', 'Alice']],
  );
  assert.equal(await session.execute(`return document.querySelector('[data-testid="profile-name"]');`), null);
  const profiles = await app.call('DiarizationService', 'ListVoiceProfiles');
  assert.deepEqual(profiles.map((p) => p.name), ['Alice']);
  await app.screenshot('sessions-speaker-named');

  // Renamed once more, by her name: the segments keep her id, and a profile from the new
  // name finds her audio.
  await app.call('DiarizationService', 'RenameSpeaker', [RELEASE, 'Alice', 'Alicia']);
  const saved = readSession(env, RELEASE);
  assert.deepEqual(saved.segments.map((s) => s.speakerId), ['speaker-0', 'speaker-1', 'speaker-0']);
  assert.deepEqual(saved.speakers[0], { id: 'speaker-0', label: 'Alicia' });
  const again = await app.call('DiarizationService', 'CreateVoiceProfileFromSession', [RELEASE, 'Alicia', 'Alicia']);
  assert.equal(again.name, 'Alicia');

  // A session whose audio file is gone: the failure shows in the pane.
  await select(app, DENTIST);
  await waitForPane(session, (p) => p.title === 'Untitled', 'the dentist session');
  await (await session.find('[data-testid="detect"]')).click();
  const failed = await waitForPane(session, (p) => p.detectionError !== null, 'the detection error');
  assert.match(failed.detectionError, /^Diarization failed: RuntimeError: failed to load session audio: /);
});

test('regenerate against the fake LLM server, then delete: the pane empties, list and tags follow', async (t) => {
  const app = await launchApp(t, {
    servers: ['fake-llm'],
    before: (env) => {
      writeSession(env, budget());
      writeSession(env, dentist());
    },
  });
  const { session, env } = app;
  const llm = env.servers['fake-llm'];
  const prefs = await app.call('PreferencesService', 'GetPreferences');
  await app.call('PreferencesService', 'SavePreferences', [{ ...prefs, ollamaUrl: llm.url, ollamaModel: llm.model }]);
  await openSessions(app);
  await waitForList(session, (s) => s.items.length === 2, 'the sessions');

  await select(app, DENTIST);
  await waitForPane(session, (p) => p.title === 'Untitled', 'the dentist session');
  await (await session.find('[data-testid="regenerate"]')).click();
  const regenerated = await waitForPane(session, (p) => p.title === 'Fake Meeting Title' && p.regenerate === 'Regenerate AI', 'the generated title', 30000);
  assert.equal(regenerated.summary, 'Summary - First fake point - Second fake point');
  assert.deepEqual(regenerated.tags, ['fake', 'meeting']);
  const chats = await llm.requests('/api/chat');
  assert.equal(chats.length, 1);
  assert.ok(JSON.stringify(chats[0].body).includes('Remind me to call about the dentist appointment on Friday morning. And buy milk.'));
  const onDisk = readSession(env, DENTIST);
  assert.equal(onDisk.title, 'Fake Meeting Title');
  assert.deepEqual(onDisk.tags, ['fake', 'meeting']);
  const list = await waitForList(session, (s) => s.items.some((i) => i.title === 'Fake Meeting Title'), 'the list after regeneration');
  assert.deepEqual(list.filter, ['*All', 'fake', 'finance', 'meeting', 'work']);

  // Cancelled, nothing happens; confirmed, the session goes.
  await (await session.find('[data-testid="delete"]')).click();
  assert.equal(await dialogText(session), 'Delete this session permanently?');
  await session.dismissAlert();
  assert.equal((await paneState(session)).title, 'Fake Meeting Title');
  assert.ok(existsSync(path.join(env.configDir, 'sessions', DENTIST)));

  await (await session.find('[data-testid="delete"]')).click();
  await dialogText(session);
  await session.acceptAlert();
  const empty = await waitForPane(session, (p) => p.placeholder !== null, 'the empty pane');
  assert.equal(empty.placeholder, 'Select a session to view details.');
  const after = await waitForList(session, (s) => s.items.length === 1, 'the list without it');
  assert.deepEqual(after.items.map((i) => i.id), [BUDGET]);
  assert.deepEqual(after.filter, ['*All', 'finance', 'work']);
  assert.equal(existsSync(path.join(env.configDir, 'sessions', DENTIST)), false);
});
