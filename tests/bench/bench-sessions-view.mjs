// The Sessions view's figures (scripts/bench-sessions-view.sh runs it inside Xvfb):
// 10,000 sessions of 50 segments on disk before the start; for every keystroke of a few
// typed queries, the time from the input event to the list painted in the real window,
// with the list from ListSessionSummaries and, in the same run, from ListSessions.
// Prints tables; not a test, nothing is asserted.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { launchApp } from '../e2e/lib/app.mjs';
import { waitFor } from '../e2e/lib/proc.mjs';
import { context, median } from './lib.mjs';

const SESSIONS = Number(process.env.BENCH_SESSIONS || 10000);
const SEGMENTS = 50;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
// Typed key by key, then taken back key by key to the empty query (the whole list).
const QUERIES = (process.env.BENCH_QUERIES || 'budget review,deadline,zebra,Überblick').split(',');
// Both by default; BENCH_METHODS=ListSessionSummaries alone for quick comparisons.
const METHODS = (process.env.BENCH_METHODS || 'ListSessionSummaries,ListSessions').split(',');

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

function writeCorpus(configDir) {
  const r = rng(42);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const sentence = (n) => Array.from({ length: n }, () => pick(WORDS)).join(' ');
  let t = Date.UTC(2024, 0, 1, 8);
  for (let i = 0; i < SESSIONS; i++) {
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

// The bare call as the view makes it, parsing included, without the view: what of a
// keystroke is the back end and the transport.
async function callTimes(app, method, query, n) {
  return app.session.execute(
    `const [method, query, n] = arguments;
     return (async () => {
       const times = [];
       for (let i = 0; i < n; i++) {
         const t0 = performance.now();
         await window.vesko.call('SessionService', method, [query, '']);
         times.push(performance.now() - t0);
       }
       return times;
     })();`,
    method,
    query,
    n,
  );
}

async function payloadBytes(app, method, query) {
  return app.session.execute(
    `const [method, query] = arguments;
     return window.vesko.call('SessionService', method, [query, '']).then((r) => JSON.stringify(r).length);`,
    method,
    query,
  );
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
  if (METHODS.length === 2) {
    const [x, y] = METHODS.map((m) => median(samples[m]));
    console.log(`  median ratio ${METHODS[1]} / ${METHODS[0]}: ${(y / x).toFixed(1)}x`);
  }

  const column = (m) => (m === 'ListSessions' ? 'sessions' : 'summaries').padStart(10);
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
      const ms = median(await callTimes(app, m, q, 5));
      const mb = (await payloadBytes(app, m, q)) / 1e6;
      row += `  ${f(ms)}  ${mb.toFixed(2).padStart(6)}`;
    }
    console.log(`  ${JSON.stringify(q).padEnd(16)}${row}`);
  }
} finally {
  await ctx.end();
}
