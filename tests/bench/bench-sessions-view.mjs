// The Sessions view's figures (scripts/bench-sessions-view.sh runs it inside Xvfb):
// 10,000 sessions of 50 segments on disk before the start; for every keystroke of a few
// typed queries, the time from the input event to the list painted in the real window,
// with the list a page at a time from ListSessionPage and, in the same run, whole from
// ListSessionSummaries and ListSessions. Then the start with no sessions beside the start
// with all of them: exec to first paint, and launch to the Sessions list painted and
// filled. Prints tables; not a test, nothing is asserted.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { launchApp } from '../e2e/lib/app.mjs';
import { createTestEnv, program } from '../e2e/lib/env.mjs';
import { isAlive, sleep, terminate, waitFor } from '../e2e/lib/proc.mjs';
import { context, median } from './lib.mjs';

const SESSIONS = Number(process.env.BENCH_SESSIONS || 10000);
const SEGMENTS = 50;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
// Typed key by key, then taken back key by key to the empty query (the whole list).
const QUERIES = (process.env.BENCH_QUERIES || 'budget review,deadline,zebra,Überblick').split(',');
// All by default; BENCH_METHODS=ListSessionPage alone for quick comparisons. A build
// whose page knows no ListSessionPage lists through ListSessionSummaries.
const METHODS = (process.env.BENCH_METHODS || 'ListSessionPage,ListSessionSummaries,ListSessions').split(',');
// Starts per corpus size for the start-up figures (0 skips them).
const STARTS = Number(process.env.BENCH_STARTS ?? 3);
const binDir = process.env.BENCH_BIN_DIR || path.dirname(program);

const WORDS = [
  'the', 'we', 'should', 'meeting', 'budget', 'review', 'next', 'week', 'project', 'team', 'customer',
  'release', 'plan', 'question', 'answer', 'design', 'problem', 'idea', 'update', 'report', 'sales',
  'numbers', 'quarter', 'hiring', 'office', 'travel', 'schedule', 'deadline', 'feature', 'bug', 'test',
  'deploy', 'server', 'database', 'migration', 'contract', 'invoice', 'partner', 'launch', 'marketing',
  'Überblick', 'Straße', 'café', 'naïve', 'résumé', 'Zürich', 'Ärger', 'Öl', 'ΣΑΣ', 'déjà',
  'and', 'or', 'but', 'so', 'then', 'also', 'maybe', 'really', 'think', 'know', 'agree', 'discuss',
];
const TAGS = ['work', 'Work', 'planning', '1:1', 'Sales', 'hiring', 'roadmap', 'Finance', 'standup', 'retro',
  'customer', 'Überblick', 'travel', 'legal', 'design'];

// A fixed-seed generator, so every run has the same corpus.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pad = (n) => String(n).padStart(2, '0');

function writeCorpus(configDir, sessions = SESSIONS) {
  const r = rng(42);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const sentence = (n) => Array.from({ length: n }, () => pick(WORDS)).join(' ');
  let t = Date.UTC(2024, 0, 1, 8);
  for (let i = 0; i < sessions; i++) {
    t += (3600 + Math.floor(r() * 7200)) * 1000;
    const d = new Date(t);
    const id = `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}-${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}`;
    const created = d.toISOString().replace(/\.000Z$/, 'Z');
    const session = {
      id,
      title: sentence(4),
      summary: sentence(40),
      tags: [pick(TAGS), pick(TAGS)],
      language: 'en',
      createdAt: created,
      updatedAt: created,
      duration: 1800,
      audioPath: '',
      segments: Array.from({ length: SEGMENTS }, (_, k) => ({
        text: sentence(8 + Math.floor(r() * 10)),
        startTime: k * 4,
        endTime: k * 4 + 3.5,
        speakerId: `speaker-${Math.floor(r() * 3)}`,
      })),
      speakers: [0, 1, 2].map((n) => ({ id: `speaker-${n}`, label: `Speaker ${n + 1}` })),
    };
    const dir = path.join(configDir, 'sessions', id);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'session.json'), JSON.stringify(session, null, 2));
  }
}

// One keystroke as the page gets it: the box's value changes and "input" fires. Resolves
// with the time to the list answering that text in the DOM and to the next painted frame.
const KEYSTROKE = `const [value] = arguments;
return new Promise((resolve) => {
  const box = document.querySelector('[data-testid="search"]');
  const list = document.querySelector('[data-testid="session-list"]');
  const t0 = performance.now();
  const obs = new MutationObserver(() => {
    if (list.dataset.query !== value) return;
    obs.disconnect();
    const shown = performance.now() - t0;
    requestAnimationFrame(() => setTimeout(() => resolve({ shown, painted: performance.now() - t0, count: Number(list.dataset.count) }), 0));
  });
  obs.observe(list, { attributes: true, attributeFilter: ['data-query'] });
  box.value = value;
  box.dispatchEvent(new Event('input', { bubbles: true }));
});`;

/** The view built afresh with the list from `method`; resolves with tab click to list painted. */
async function openView(session, method) {
  await (await session.find('[data-testid="tab-record"]')).click();
  await session.waitFor('[data-testid="record-view"]');
  return session.execute(
    `const [method, total] = arguments;
     window.veskoSessionsListMethod = method;
     return new Promise((resolve) => {
       const t0 = performance.now();
       const check = () => {
         const list = document.querySelector('[data-testid="session-list"]');
         if (list && Number(list.dataset.count) === total) {
           requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
         } else requestAnimationFrame(check);
       };
       document.querySelector('[data-testid="tab-sessions"]').click();
       check();
     });`,
    method,
    SESSIONS,
  );
}

function keystrokes(query) {
  const chars = Array.from(query);
  const typed = chars.map((_, i) => chars.slice(0, i + 1).join(''));
  return [...typed, ...typed.slice(0, -1).reverse(), ''];
}

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

const argsOf = (method, query) => (method === 'ListSessionPage' ? [query, '', 0, 100] : [query, '']);

// The bare call as the view makes it, parsing included, without the view: what of a
// keystroke is the back end and the transport. null when the build has no such method.
async function callTimes(app, method, query, n) {
  return app.session.execute(
    `const [method, args, n] = arguments;
     return (async () => {
       const times = [];
       for (let i = 0; i < n; i++) {
         const t0 = performance.now();
         try { await window.vesko.call('SessionService', method, args); } catch { return null; }
         times.push(performance.now() - t0);
       }
       return times;
     })();`,
    method,
    argsOf(method, query),
    n,
  );
}

async function payloadBytes(app, method, query) {
  return app.session.execute(
    `const [method, args] = arguments;
     return window.vesko.call('SessionService', method, args).then((r) => JSON.stringify(r).length, () => null);`,
    method,
    argsOf(method, query),
  );
}

// exec to the first paint of the page (tests/bench/paint_probe.c), as bench-shell does.
async function execToPaint(sessions) {
  const ctx = context('bench-start-paint');
  try {
    const env = await createTestEnv(ctx, { vars: { VESKO_AUTOMATION: undefined } });
    if (sessions) writeCorpus(env.configDir, sessions);
    const child = spawn(path.join(binDir, 'paint_probe'), ['600', '25', '09090b', '60000', program], {
      env: env.processEnv(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    env.track(child.pid, 'paint_probe');
    const exited = new Promise((r) => child.once('exit', r));
    let line = '';
    await Promise.race([
      new Promise((resolve) => child.stdout.on('data', (d) => ((line += d), line.includes('\n') && resolve()))),
      exited.then(() => {
        throw new Error('paint_probe saw no paint');
      }),
    ]);
    const m = /paint_ms=([\d.]+) pid=(\d+)/.exec(line);
    const pid = Number(m[2]);
    env.track(pid, 'vesko');
    await terminate(pid);
    await Promise.race([exited, sleep(5000)]);
    if (isAlive(child.pid)) await terminate(child.pid);
    return Number(m[1]);
  } finally {
    await ctx.end();
  }
}

// Launch (program start under the driver) to the Sessions list first painted (as
// "loading" or filled) and to it filled with every session; the tab is clicked as soon
// as the page answers.
async function launchToList(sessions) {
  const ctx = context('bench-start-list');
  try {
    const env = await createTestEnv(ctx);
    if (sessions) writeCorpus(env.configDir, sessions);
    const t0 = Date.now();
    const app = await launchApp(ctx, { env });
    const answered = Date.now() - t0;
    await app.session.setScriptTimeout(120000);
    const r = await app.session.execute(
      `const [total] = arguments;
       return new Promise((resolve) => {
         const t0 = performance.now();
         let painted = null;
         const check = () => {
           const list = document.querySelector('[data-testid="session-list"]');
           if (list && painted === null) painted = performance.now() - t0;
           if (list && list.dataset.loading !== 'true' && Number(list.dataset.count) === total) {
             requestAnimationFrame(() => setTimeout(() => resolve({ painted, filled: performance.now() - t0 }), 0));
           } else requestAnimationFrame(check);
         };
         document.querySelector('[data-testid="tab-sessions"]').click();
         check();
       });`,
      sessions,
    );
    return { answered, painted: answered + r.painted, filled: answered + r.filled };
  } finally {
    await ctx.end();
  }
}

async function startFigures() {
  const rows = { 0: [], [SESSIONS]: [] };
  for (let i = 0; i < STARTS; i++) {
    for (const n of i % 2 ? [SESSIONS, 0] : [0, SESSIONS]) {
      rows[n].push({ paint: await execToPaint(n), ...(await launchToList(n)) });
    }
  }
  const f = (x) => x.toFixed(0).padStart(8);
  const mid = (n, k) => median(rows[n].map((r) => r[k]));
  console.log(`\nStart-up with no sessions and with ${SESSIONS} (median of ${STARTS} starts each, ms)`);
  console.log(`                                          none  ${String(SESSIONS).padStart(8)}   ratio (goal <= 1.2)`);
  for (const [label, k] of [
    ['exec to first page paint', 'paint'],
    ['launch to the page answering', 'answered'],
    ['launch to the Sessions list painted', 'painted'],
    ['launch to the Sessions list filled', 'filled'],
  ]) {
    console.log(`  ${label.padEnd(38)}${f(mid(0, k))}  ${f(mid(SESSIONS, k))}   ${(mid(SESSIONS, k) / mid(0, k)).toFixed(2)}`);
  }
}

const ctx = context('bench-sessions-view');
try {
  const t0 = Date.now();
  const app = await launchApp(ctx, { before: (env) => writeCorpus(env.configDir) });
  await app.session.setScriptTimeout(120000);
  await waitFor(() => /loaded \d+ sessions/.test(app.log()), { timeoutMs: 120000, what: 'the session index' });
  console.log(`\n${SESSIONS} sessions of ${SEGMENTS} segments written and loaded in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const { session } = app;

  const samples = Object.fromEntries(METHODS.map((m) => [m, []]));
  const opens = Object.fromEntries(METHODS.map((m) => [m, []]));
  const perQuery = new Map();
  for (let round = 0; round < ROUNDS; round++) {
    // Alternating which goes first, so neither always meets a warmer page.
    const order = round % 2 === 0 ? METHODS : [...METHODS].reverse();
    for (const method of order) {
      opens[method].push(await openView(session, method));
      for (const query of QUERIES) {
        for (const value of keystrokes(query)) {
          const r = await session.execute(KEYSTROKE, value);
          samples[method].push(r.painted);
          const key = `${method}\t${value}`;
          if (!perQuery.has(key)) perQuery.set(key, { count: r.count, painted: [] });
          perQuery.get(key).painted.push(r.painted);
        }
      }
    }
  }

  const f = (x) => x.toFixed(1).padStart(8);
  console.log('\nKeystroke to list painted (ms), every keystroke of the typed queries and back');
  console.log(`  queries: ${QUERIES.map((q) => JSON.stringify(q)).join(', ')}; ${ROUNDS} rounds`);
  console.log('  list from               keystrokes    median       p95       max   view opened (median)');
  for (const m of METHODS) {
    const xs = samples[m];
    console.log(
      `  ${m.padEnd(22)}  ${String(xs.length).padStart(10)}  ${f(median(xs))}  ${f(percentile(xs, 95))}  ${f(Math.max(...xs))}   ${f(median(opens[m]))}`,
    );
  }
  for (const m of METHODS.slice(1)) {
    const [x, y] = [METHODS[0], m].map((k) => median(samples[k]));
    console.log(`  median ratio ${m} / ${METHODS[0]}: ${(y / x).toFixed(2)}x`);
  }

  const column = (m) => ({ ListSessions: 'sessions', ListSessionSummaries: 'summaries', ListSessionPage: 'page' })[m].padStart(10);
  // The goals: every session matching (the empty query and one-letter queries) and a few.
  const all = [];
  const few = [];
  for (const [key, r] of perQuery) {
    if (!key.startsWith(`${METHODS[0]}\t`)) continue;
    if (r.count === SESSIONS) all.push(...r.painted);
    else if (r.count <= SESSIONS / 100) few.push(...r.painted);
  }
  const goal = (xs, ms) => (xs.length ? `${f(median(xs))} ms (goal ${ms} ms, ${(median(xs) / ms).toFixed(2)} of it; ${xs.length} keystrokes)` : 'none');
  console.log(`  ${METHODS[0]}: every session matches: ${goal(all, 50)}`);
  console.log(`  ${METHODS[0]}: at most 1% match:      ${goal(few, 20)}`);

  console.log('\nPer typed text (median ms painted; hits)');
  console.log(`  text              hits${METHODS.map(column).join('')}`);
  const seen = new Set();
  for (const query of QUERIES) {
    for (const value of keystrokes(query).slice(0, Array.from(query).length)) {
      if (seen.has(value)) continue;
      seen.add(value);
      const rows = METHODS.map((m) => perQuery.get(`${m}\t${value}`));
      console.log(`  ${JSON.stringify(value).padEnd(16)}  ${String(rows[0].count).padStart(5)}${rows.map((r) => ` ${f(median(r.painted))} `).join('')}`);
    }
  }

  console.log('\nThe call alone, parsed, without the view (median ms of 5) and its reply (JSON MB)');
  console.log(`  text            ${METHODS.map((m) => `${column(m)}      MB`).join('')}`);
  for (const q of ['', 'deadline', 'budget review', 'zebra']) {
    let row = '';
    for (const m of METHODS) {
      const times = await callTimes(app, m, q, 5);
      const bytes = await payloadBytes(app, m, q);
      row += times && bytes !== null ? `  ${f(median(times))}  ${(bytes / 1e6).toFixed(2).padStart(6)}` : `  ${'-'.padStart(8)}  ${'-'.padStart(6)}`;
    }
    console.log(`  ${JSON.stringify(q).padEnd(16)}${row}`);
  }
} finally {
  await ctx.end();
}
if (STARTS > 0) await startFigures();
