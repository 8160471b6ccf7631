// The page's bridge against the real back end: results, rejections, data that must stay
// data, events from back-end threads, and calls that run side by side.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { buildVersion, firstRunModel } from './lib/env.mjs';
import { waitFor } from './lib/proc.mjs';

const DEFAULT_FILE = `{
  "inputDeviceId": "",
  "loopbackDeviceId": "",
  "silenceThreshold": 0.008,
  "minSpeechDuration": 0.15,
  "asrModelId": "${firstRunModel()}",
  "language": "auto",
  "ollamaUrl": "http://localhost:11434",
  "ollamaModel": "qwen2.5:3b-instruct-q4_K_M",
  "diarizationEnabled": true,
  "minSpeakers": 1,
  "maxSpeakers": 10,
  "clusterThreshold": 0.5,
  "systemAudioEnabled": true,
  "saveAudioEnabled": true,
  "autoGenerateTitle": true,
  "autoGenerateSummary": true,
  "autoGenerateTags": true,
  "summaryDetailLevel": "basic",
  "summaryLanguage": "",
  "summaryStyle": "meeting",
  "summaryInstructions": "",
  "contextLimit": 16384,
  "retentionDays": 0,
  "screenRecordingEnabled": false,
  "screenshotEnabled": false,
  "screenshotIntervalSec": 30,
  "screenRecordingFps": 15,
  "showAppShortcut": "Ctrl+Shift+N",
  "pushToTalkShortcut": "Ctrl+Space",
  "notesFolder": "",
  "vocabulary": "",
  "meetingOffersEnabled": true,
  "ignoredMeetingApps": [],
  "silenceStopMinutes": 0
}`;

// What the page sends when it edits a few settings, and the exact file that results.
const SAVES = [
  {
    name: 'defaults as read',
    edit: (p) => p,
    file: DEFAULT_FILE,
    mode: 0o600,
  },
  {
    name: 'an API key, a prompt with quotes and a fraction',
    edit: (p) => ({
      ...p,
      language: 'de',
      cloudApiKey: 'sk-e2e',
      combinedUserPrompt: 'Say "hi" \\ </script>\n\u2028ünï',
      silenceThreshold: 0.0125,
      maxSpeakers: 4,
    }),
    file: DEFAULT_FILE.replace('"language": "auto"', '"language": "de"')
      .replace('"silenceThreshold": 0.008', '"silenceThreshold": 0.0125')
      .replace('"maxSpeakers": 10', '"maxSpeakers": 4')
      .replace('"ollamaModel": "qwen2.5:3b-instruct-q4_K_M",', '"ollamaModel": "qwen2.5:3b-instruct-q4_K_M",\n  "cloudApiKey": "sk-e2e",')
      // The prompts stand in the record's order, before the summary style.
      .replace('"summaryStyle": "meeting"', '"combinedUserPrompt": "Say \\"hi\\" \\\\ </script>\\n\\u2028ünï",\n  "summaryStyle": "meeting"'),
    mode: 0o600,
  },
  {
    name: 'a partial record decodes into an empty one, not the defaults',
    edit: () => ({ language: 'fr' }),
    file: `{
  "inputDeviceId": "",
  "loopbackDeviceId": "",
  "silenceThreshold": 0,
  "minSpeechDuration": 0,
  "asrModelId": "",
  "language": "fr",
  "ollamaUrl": "",
  "ollamaModel": "",
  "diarizationEnabled": false,
  "minSpeakers": 0,
  "maxSpeakers": 0,
  "clusterThreshold": 0,
  "systemAudioEnabled": false,
  "saveAudioEnabled": false,
  "autoGenerateTitle": false,
  "autoGenerateSummary": false,
  "autoGenerateTags": false,
  "summaryDetailLevel": "",
  "summaryLanguage": "",
  "summaryStyle": "",
  "summaryInstructions": "",
  "contextLimit": 0,
  "retentionDays": 0,
  "screenRecordingEnabled": false,
  "screenshotEnabled": false,
  "screenshotIntervalSec": 0,
  "screenRecordingFps": 0,
  "showAppShortcut": "",
  "pushToTalkShortcut": "",
  "notesFolder": "",
  "vocabulary": "",
  "meetingOffersEnabled": true,
  "ignoredMeetingApps": [],
  "silenceStopMinutes": 0
}`,
    mode: 0o600,
  },
];

test('PreferencesService through the bridge: version, defaults, exact preferences file', async (t) => {
  const app = await launchApp(t);
  const file = path.join(app.env.configDir, 'preferences.json');
  assert.equal(await app.call('PreferencesService', 'GetVersion'), buildVersion());
  const defaults = await app.call('PreferencesService', 'GetPreferences');
  assert.equal(JSON.stringify(defaults, null, 2), DEFAULT_FILE, 'defaults in the file order');
  assert.equal(existsSync(file), false, 'nothing is written before the first save');

  for (const c of SAVES) {
    const record = c.edit(structuredClone(defaults));
    assert.equal(await app.call('PreferencesService', 'SavePreferences', [record]), null, c.name);
    const bytes = readFileSync(file);
    assert.equal(bytes.toString('utf8'), c.file, c.name);
    assert.ok(bytes.equals(Buffer.from(c.file, 'utf8')), `${c.name}: byte for byte`);
    assert.equal(statSync(file).mode & 0o777, c.mode, `${c.name}: file mode`);
    assert.equal(JSON.stringify(await app.call('PreferencesService', 'GetPreferences'), null, 2), reencode(c.file), `${c.name}: read back`);
  }
});

// The file's record as JSON.stringify writes it (which leaves U+2028 unescaped).
function reencode(fileText) {
  return JSON.stringify(JSON.parse(fileText), null, 2);
}

test('the page runs under its own-origin policy: no eval, no inline script, no remote loads, no frames', async (t) => {
  const app = await launchApp(t);
  const r = await app.session.execute(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const out = {};
    try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = e.name; }
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    out.inline = window.__inlineRan === true;
    out.fetch = await fetch('http://127.0.0.1:9/').then(() => 'loaded', () => 'refused');
    const frame = document.createElement('iframe');
    frame.src = 'app://localhost/index.html';
    document.body.appendChild(frame);
    await new Promise((done) => setTimeout(done, 500));
    out.frame = !!(frame.contentWindow && frame.contentWindow.vesko);
    frame.remove();
    out.violations = [...new Set(violations)].sort();
    out.bridge = typeof window.vesko.call;
    return out;`);
  assert.deepEqual(r, {
    eval: 'EvalError',
    inline: false,
    fetch: 'refused',
    frame: false,
    violations: ['connect-src', 'frame-src', 'script-src', 'script-src-elem'],
    bridge: 'function',
  });
  // The page itself still works under it.
  assert.equal(await app.call('PreferencesService', 'GetVersion'), buildVersion());
});

test('a failing call rejects with a RuntimeError that carries the message', async (t) => {
  const app = await launchApp(t, {
    // The configuration directory is a plain file, so saving fails inside the service.
    // The log goes elsewhere so that it still works.
    before(env) {
      env.vars.XDG_CONFIG_HOME = path.join(env.base, 'xdg');
      mkdirSync(path.dirname(env.configDir), { recursive: true });
      writeFileSync(env.configDir, 'not a directory');
    },
  });
  const cases = [
    ['unknown service', 'NoSuchService', 'GetVersion', [], 'unknown service "NoSuchService"'],
    ['unknown method', 'PreferencesService', 'Nope', [], 'unknown method "Nope" of PreferencesService'],
    ['too many arguments', 'PreferencesService', 'GetVersion', [1], 'PreferencesService.GetVersion takes 0 arguments, received 1'],
    ['too few arguments', 'PreferencesService', 'SavePreferences', [], 'PreferencesService.SavePreferences takes 1 arguments, received 0'],
    ['record expected', 'PreferencesService', 'SavePreferences', ['de'],
      'PreferencesService.SavePreferences: argument 1: json: cannot unmarshal string into value of type Preferences'],
    ['field of the wrong type', 'PreferencesService', 'SavePreferences', [{ maxSpeakers: 'ten' }],
      'PreferencesService.SavePreferences: argument 1: json: cannot unmarshal string into field Preferences.maxSpeakers of type int64'],
    ['fraction for an integer', 'AutomationService', 'Sleep', [1.5], 'AutomationService.Sleep: argument 1: expected an integer, got a fraction'],
    ['error of the service', 'PreferencesService', 'SavePreferences', [{ language: 'de' }],
      new RegExp(`^mkdir ${app.env.configDir}: not a directory$`)],
  ];
  for (const [what, service, method, args, message] of cases) {
    await assert.rejects(app.call(service, method, args), (e) => {
      assert.equal(e.name, 'RuntimeError', what);
      assert.equal(e.isError, true, `${what}: an Error object`);
      if (message instanceof RegExp) assert.match(e.message, message, what);
      else assert.equal(e.message, message, what);
      return true;
    });
  }
  assert.equal(readFileSync(app.env.configDir, 'utf8'), 'not a directory', 'nothing was written');

  // Arguments that cannot cross are refused in the page with the same kind of error.
  const pageSide = await app.session.execute(`
    const outcome = (p) => p.then(() => 'resolved', (e) => e.name + ': ' + e.message);
    return Promise.all([
      outcome(window.vesko.call('PreferencesService', 'GetVersion', 'not a list')),
      outcome(window.vesko.call('PreferencesService', 'GetVersion', [10n])),
    ]);`);
  assert.equal(pageSide[0], 'RuntimeError: arguments must be an array');
  assert.match(pageSide[1], /^RuntimeError: arguments are not JSON: /);
});

const NASTY = [
  '"double" and \'single\' quotes',
  'back\\slash \\" \\\\ \\n \\u0041',
  '</script><script>window.__pwned = 1</script>',
  '<!-- <script> --> ]]>',
  'line\u2028separator\u2029paragraph',
  '${window.__pwned = 2}`',
  '"); window.__pwned = 3; ("',
  "'); window.__pwned = 4; ('",
  'nul \u0000 and control \u001f \u007f',
  'astral 🎙 ünïcödé 中文',
  '',
];

test('results and event payloads stay data: odd strings round-trip unchanged and never run', async (t) => {
  const app = await launchApp(t);
  for (const s of NASTY) {
    assert.equal(await app.call('AutomationService', 'Echo', [s]), s, JSON.stringify(s));
  }
  const nested = { [NASTY[2]]: [NASTY[4], 1.5, -0.008, 1e21, 2 ** 53, null, true, { k: NASTY[6] }], list: NASTY };
  assert.deepEqual(await app.call('AutomationService', 'Echo', [nested]), nested);

  // The same strings as event payloads from a back-end thread.
  await app.session.execute(`
    window.__nasty = [];
    window.vesko.on('e2e:nasty', (e) => window.__nasty.push(e.data));`);
  for (const s of NASTY) await app.call('AutomationService', 'EmitEvents', ['e2e:nasty', { text: s }, 1]);
  const got = await waitFor(
    async () => {
      const list = await app.session.execute('return window.__nasty;');
      return list.length === NASTY.length && list;
    },
    { what: 'the nasty events' },
  );
  // One emitter thread per call: compare as sets.
  assert.deepEqual(got.map((d) => d.text).sort(), [...NASTY].sort());
  assert.equal(await app.session.execute('return typeof window.__pwned;'), 'undefined', 'nothing was run');
  assert.equal(await app.session.execute('return document.scripts.length;'), 1, 'no script element was added');
});

test('events emitted from a back-end thread reach the subscribers of their name', async (t) => {
  const app = await launchApp(t);
  const { session } = app;
  await session.execute(`
    window.__a = []; window.__b = []; window.__other = [];
    window.__unsubA = window.vesko.on('e2e:tick', (e) => window.__a.push(e));
    window.vesko.on('e2e:tick', (e) => window.__b.push(e));
    window.vesko.on('e2e:other', (e) => window.__other.push(e));`);
  const counts = () => session.execute('return [window.__a.length, window.__b.length, window.__other.length];');

  await app.call('AutomationService', 'EmitEvents', ['e2e:tick', { kind: 'tick' }, 5]);
  await waitFor(async () => (await counts())[1] === 5, { what: 'five ticks' });
  const a = await session.execute('return window.__a;');
  assert.deepEqual(
    a,
    [0, 1, 2, 3, 4].map((seq) => ({ name: 'e2e:tick', data: { kind: 'tick', seq } })),
    'in order, as {name, data}',
  );

  // Payloads that are not objects arrive as they are.
  await app.call('AutomationService', 'EmitEvents', ['e2e:other', 'plain text', 1]);
  await app.call('AutomationService', 'EmitEvents', ['e2e:other', null, 1]);
  await waitFor(async () => (await counts())[2] === 2, { what: 'two other events' });
  const other = await session.execute('return window.__other;');
  assert.deepEqual(other.map((e) => e.data).sort(), [null, 'plain text'].sort());

  // A removed subscription hears nothing more; the other one still does.
  await session.execute('window.__unsubA();');
  await app.call('AutomationService', 'EmitEvents', ['e2e:tick', { kind: 'late' }, 3]);
  await waitFor(async () => (await counts())[1] === 8, { what: 'three late ticks' });
  assert.deepEqual(await counts(), [5, 8, 2]);
});

test('a slow call does not hold up quick calls or the window', async (t) => {
  const app = await launchApp(t);
  const { session } = app;
  const r = await session.execute(`
    const t0 = performance.now();
    const timed = (p) => p.then((v) => ({ v, ms: performance.now() - t0 }));
    let frames = 0, running = true;
    const tick = () => { frames++; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const slow = timed(window.vesko.call('AutomationService', 'Sleep', [2000]));
    const quick = timed(window.vesko.call('AutomationService', 'Echo', ['quick']));
    const parallel = timed(Promise.all([1, 2, 3, 4].map(() => window.vesko.call('AutomationService', 'Sleep', [1500]))));
    return Promise.all([slow, quick, parallel]).then(([slow, quick, parallel]) => {
      running = false;
      return { slow, quick, parallel, frames };
    });`);
  t.diagnostic(`quick ${r.quick.ms.toFixed(0)} ms, slow ${r.slow.ms.toFixed(0)} ms, 4 x 1.5 s in ${r.parallel.ms.toFixed(0)} ms, ${r.frames} frames`);
  // Orderings, not time limits: a loaded machine stretches every figure (make bench has them).
  assert.equal(r.quick.v, 'quick');
  assert.ok(r.quick.ms < r.slow.ms, `the quick call (${r.quick.ms} ms) waited for the 2 s call (${r.slow.ms} ms)`);
  assert.equal(r.slow.v, 'slept');
  assert.ok(r.slow.ms >= 1950, `slow call took ${r.slow.ms} ms`);
  assert.ok(r.parallel.ms < 4 * 1500, `four 1.5 s calls took ${r.parallel.ms} ms together: they ran one after another`);
  assert.ok(r.frames >= 10, `the page painted ${r.frames} frames during the calls`);

  // The window answers the user while a call is running.
  await session.execute(`window.__slow = window.vesko.call('AutomationService', 'Sleep', [3000]).then((v) => (window.__slowDone = v));`);
  const t0 = Date.now();
  await (await session.find('[data-testid="tab-settings"]')).click();
  await session.waitFor('[data-testid="settings-view"]', { timeoutMs: 1000 });
  assert.ok(Date.now() - t0 < 1500, 'tab switch during a 3 s call');
  assert.equal(await session.execute('return window.__slowDone === undefined;'), true, 'the slow call was still running');
  await waitFor(async () => (await session.execute('return window.__slowDone;')) === 'slept', { timeoutMs: 6000, what: 'the slow call' });
});

test('a flood of 10,000 events arrives complete and in order while calls are still answered', async (t) => {
  const app = await launchApp(t);
  const { session } = app;
  const N = 10000;
  await session.execute(
    `const N = arguments[0];
     const s = (window.__flood = { seqs: [], progress: [], echoMs: null, t0: performance.now(), doneMs: null });
     window.vesko.on('e2e:flood', (e) => {
       s.seqs.push(e.data.seq);
       if (s.seqs.length === N) s.doneMs = performance.now() - s.t0;
     });
     // Progress of one stream may be thinned out, but its latest value must arrive.
     window.vesko.on('e2e:progress', (e) => s.progress.push(e.data.seq));
     window.vesko.call('AutomationService', 'EmitEvents', ['e2e:progress', { id: 'm', progress: 0.5, status: 'downloading' }, N]);
     window.vesko.call('AutomationService', 'EmitEvents', ['e2e:flood', { kind: 'flood' }, N]);
     const c0 = performance.now();
     window.vesko.call('AutomationService', 'Echo', ['ping']).then(() => (s.echoMs = performance.now() - c0));`,
    N,
  );
  const s = await waitFor(
    async () => {
      const st = await session.execute(
        `const s = window.__flood;
         return { count: s.seqs.length, inOrder: s.seqs.every((v, i) => v === i), echoMs: s.echoMs, doneMs: s.doneMs,
                  progress: s.progress.length, lastProgress: s.progress[s.progress.length - 1],
                  progressInOrder: s.progress.every((v, i, a) => i === 0 || v > a[i - 1]) };`,
      );
      return st.count === N && st.echoMs !== null && st.lastProgress === N - 1 && st;
    },
    { timeoutMs: 30000, what: 'the whole flood' },
  );
  t.diagnostic(`${N} events in ${s.doneMs.toFixed(0)} ms; echo during the flood ${s.echoMs.toFixed(0)} ms; ${s.progress} of ${N} progress events delivered`);
  assert.equal(s.inOrder, true, 'events of one emitter keep their order');
  assert.equal(s.progressInOrder, true, 'progress never goes backwards');
  assert.ok(s.progress <= N);
  assert.ok(s.echoMs < s.doneMs, `a call during the flood (${s.echoMs} ms) waited for all ${N} events (${s.doneMs} ms)`);
});
