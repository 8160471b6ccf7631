// The shell benchmark (scripts/bench-shell.sh runs it inside Xvfb): start-up to first
// page paint and memory of Vesko beside a bare WebKitGTK window, the bridge's round
// trips beside a bare script-message handler, and event throughput with the page
// still answering. Prints a table; not a test, nothing is asserted.
import { spawn } from 'node:child_process';
import path from 'node:path';

import { launchApp } from '../e2e/lib/app.mjs';
import { createTestEnv, program } from '../e2e/lib/env.mjs';
import { childrenOf, exePath, isAlive, pssKiB, rssKiB, sleep, terminate } from '../e2e/lib/proc.mjs';
import { context, median } from './lib.mjs';

const binDir = process.env.BENCH_BIN_DIR || path.dirname(program);
const bare = path.join(binDir, 'bare_webview');
const probe = path.join(binDir, 'paint_probe');
const RUNS = Number(process.env.BENCH_RUNS || 7);
const SETTLE_MS = Number(process.env.BENCH_SETTLE_MS || 2000);
// A point in the title bar of the page (#09090b); the bare page is #09090b all over.
// Before the page paints, Vesko's window shows its own background #18181b there.
const PROBE = ['600', '25', '09090b'];

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];

function runProcess(cmd, args, { env, timeoutMs }) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(cmd)} took over ${timeoutMs} ms`));
    }, timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      code === 0 ? resolve(out) : reject(new Error(`${path.basename(cmd)} exited ${code}: ${err.slice(-500)}`));
    });
  });
}

/** One start: exec to first paint (paint_probe), then memory once settled. */
async function measureStart(which) {
  const ctx = context(`bench-${which}`);
  try {
    const env = await createTestEnv(ctx, { vars: { VESKO_AUTOMATION: undefined } });
    const target = which === 'vesko' ? program : bare;
    const child = spawn(probe, [...PROBE, '20000', target], { env: env.processEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    env.track(child.pid, 'paint_probe');
    const exited = new Promise((r) => child.once('exit', r));
    let line = '';
    let err = '';
    child.stderr.on('data', (d) => (err = (err + d).slice(-2000)));
    await Promise.race([
      new Promise((resolve) =>
        child.stdout.on('data', (d) => {
          line += d;
          if (line.includes('\n')) resolve();
        }),
      ),
      exited.then(() => {
        throw new Error(`${which}: no paint: ${err.trim()}`);
      }),
    ]);
    const m = /paint_ms=([\d.]+) pid=(\d+)/.exec(line);
    const paintMs = Number(m[1]);
    const pid = Number(m[2]);
    env.track(pid, path.basename(target));
    await sleep(SETTLE_MS);
    const kids = childrenOf(pid);
    const web = kids.find((p) => exePath(p).endsWith('/WebKitWebProcess'));
    const net = kids.find((p) => exePath(p).endsWith('/WebKitNetworkProcess'));
    const mem = {
      uiRss: rssKiB(pid),
      webRss: web ? rssKiB(web) : 0,
      netRss: net ? rssKiB(net) : 0,
      uiPss: pssKiB(pid),
      webPss: web ? pssKiB(web) : 0,
      netPss: net ? pssKiB(net) : 0,
    };
    await terminate(pid);
    await Promise.race([exited, sleep(5000)]);
    if (isAlive(child.pid)) await terminate(child.pid);
    return { paintMs, ...mem };
  } finally {
    await ctx.end();
  }
}

// Echo is answered on the UI thread (a quick method); Sleep(0) is as little work on a worker.
const LOOPS = `return (async () => {
  const echo = (v) => window.vesko.call('AutomationService', 'Echo', [v]);
  const worker = () => window.vesko.call('AutomationService', 'Sleep', [0]);
  async function loop(ms, call) { let n = 0; const end = performance.now() + ms;
    while (performance.now() < end) { await call(); n++; } return n; }
  const all16 = async (call) => (await Promise.all(Array.from({ length: 16 }, () => loop(2000, call)))).reduce((a, b) => a + b) / 2;
  await loop(300, () => echo('x'));
  const seq = await loop(2000, () => echo('x')) / 2;
  const par = await all16(() => echo('x'));
  const big = 'y'.repeat(65536);
  const payload = await loop(2000, () => echo(big)) / 2;
  const workerSeq = await loop(2000, worker) / 2;
  const workerPar = await all16(worker);
  return { sequential: seq, parallel16: par, payload64k: payload, workerSequential: workerSeq, workerParallel16: workerPar };
})();`;

// Counts one flood of `n` events named `name` while the page keeps calling Echo
// (every 10 ms) and painting frames.
const FLOOD = `
  const [name, payload, n] = arguments;
  return new Promise((resolve) => {
    let count = 0, last = -1, ordered = true, running = true;
    const pings = [];
    let maxGap = 0, prev = performance.now();
    const frame = (ts) => { maxGap = Math.max(maxGap, ts - prev); prev = ts; if (running) requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    (async () => {
      while (running) {
        const c0 = performance.now();
        await window.vesko.call('AutomationService', 'Echo', ['ping']);
        pings.push(performance.now() - c0);
        await new Promise((r) => setTimeout(r, 10));
      }
    })();
    const t0 = performance.now();
    const off = window.vesko.on(name, (e) => {
      count++;
      if (e.data.seq <= last) ordered = false;
      last = e.data.seq;
      if (last === n - 1) {
        const ms = performance.now() - t0;
        running = false;
        off();
        resolve({ count, ms, ordered, pings, maxGap });
      }
    });
    window.vesko.call('AutomationService', 'EmitEvents', [name, payload, n]);
  });`;

// A quick call beside a 2 s call, and four 1.5 s calls at once (the e2e tests assert
// only their order; the times are figures for this table).
const SLOW = `return (async () => {
  const t0 = performance.now();
  const timed = (p) => p.then(() => performance.now() - t0);
  const call = (m, a) => window.vesko.call('AutomationService', m, a);
  const [slowMs, quickMs] = await Promise.all([timed(call('Sleep', [2000])), timed(call('Echo', ['quick']))]);
  const t1 = performance.now();
  await Promise.all([1, 2, 3, 4].map(() => call('Sleep', [1500])));
  return { slowMs, quickMs, parallelMs: performance.now() - t1 };
})();`;

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);

// Round trips in alternating rounds (Vesko's session stays up; the bare window runs
// once per round), then the floods.
async function measureBridge() {
  const ctx = context('bench-bridge');
  try {
    const app = await launchApp(ctx);
    await app.session.setScriptTimeout(60000);
    const vesko = [];
    const bareRt = [];
    for (let i = 0; i < ROUNDS; i++) {
      vesko.push(await app.session.execute(LOOPS));
      bareRt.push(await bareRoundTrip());
    }
    const slow = await app.session.execute(SLOW);
    const floods = [];
    for (const [label, name, payload, n] of [
      ['10,000 events', 'bench:flood', { kind: 'flood' }, 10000],
      ['100,000 events', 'bench:flood', { kind: 'flood' }, 100000],
      ['100,000 progress events, one stream', 'bench:progress', { id: 'm', progress: 0.5, status: 'downloading' }, 100000],
    ]) {
      floods.push({ label, n, ...(await app.session.execute(FLOOD, name, payload, n)) });
    }
    const mid = (list, key) => median(list.map((r) => r[key]));
    const keys = ['sequential', 'parallel16', 'payload64k', 'workerSequential', 'workerParallel16'];
    return {
      roundTrip: Object.fromEntries(keys.map((k) => [k, mid(vesko, k)])),
      bareRoundTrip: Object.fromEntries(keys.map((k) => [k, mid(bareRt, k)])),
      slow,
      floods,
    };
  } finally {
    await ctx.end();
  }
}

async function bareRoundTrip() {
  const ctx = context('bench-bare-roundtrip');
  try {
    const env = await createTestEnv(ctx, { vars: { VESKO_AUTOMATION: undefined } });
    const out = await runProcess(bare, ['roundtrip'], { env: env.processEnv(), timeoutMs: 60000 });
    return JSON.parse(out.trim().split('\n').pop());
  } finally {
    await ctx.end();
  }
}

function table(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  return rows.map((r) => r.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ')).join('\n');
}

const mib = (kib) => (kib / 1024).toFixed(1);
const ratio = (a, b) => (b ? (a / b).toFixed(2) : '-');

async function main() {
  console.log(`Vesko shell benchmark: ${RUNS} starts each (after one warm-up), medians; memory ${SETTLE_MS} ms after first paint`);
  const starts = { vesko: [], bare: [] };
  for (let i = -1; i < RUNS; i++) {
    // Alternate the order so that neither always runs on a warmer machine.
    for (const which of i % 2 ? ['vesko', 'bare'] : ['bare', 'vesko']) {
      let r;
      try {
        r = await measureStart(which);
      } catch (e) {
        // One failed start (e.g. on a busy machine) is reported and retried once.
        console.error(`bench: ${e.message}; retrying`);
        r = await measureStart(which);
      }
      if (i >= 0) starts[which].push(r);
    }
  }
  const med = (which, key) => median(starts[which].map((r) => r[key]));
  const rows = [['', 'Vesko', 'bare WebKitGTK', 'ratio']];
  const paintRange = (w) => `${med(w, 'paintMs').toFixed(0)} ms (${Math.min(...starts[w].map((r) => r.paintMs)).toFixed(0)}-${Math.max(...starts[w].map((r) => r.paintMs)).toFixed(0)})`;
  rows.push(['exec to first page paint', paintRange('vesko'), paintRange('bare'), ratio(med('vesko', 'paintMs'), med('bare', 'paintMs'))]);
  for (const [label, key] of [
    ['RSS UI process', 'uiRss'],
    ['RSS WebKitWebProcess', 'webRss'],
    ['RSS WebKitNetworkProcess', 'netRss'],
    ['PSS UI process', 'uiPss'],
    ['PSS WebKitWebProcess', 'webPss'],
  ]) {
    rows.push([label, `${mib(med('vesko', key))} MiB`, `${mib(med('bare', key))} MiB`, ratio(med('vesko', key), med('bare', key))]);
  }
  const total = (w, k1, k2) => median(starts[w].map((r) => r[k1] + r[k2]));
  rows.push([
    'RSS UI + web process',
    `${mib(total('vesko', 'uiRss', 'webRss'))} MiB`,
    `${mib(total('bare', 'uiRss', 'webRss'))} MiB`,
    ratio(total('vesko', 'uiRss', 'webRss'), total('bare', 'uiRss', 'webRss')),
  ]);
  console.log('\nStart-up and memory (median, range of paint times)\n' + table(rows));

  const bridge = await measureBridge();
  const rt = bridge.roundTrip;
  const bareRt = bridge.bareRoundTrip;
  const fmt = (x) => `${Math.round(x).toLocaleString('en')}/s`;
  console.log(
    `\nRound trips from the page, medians of ${ROUNDS} alternating rounds of 2 s each\n` +
      '(Vesko: Echo, a quick method, and Sleep(0) on a worker; bare: a script-message handler that answers at once on the UI thread)\n' +
      table([
        ['', 'Vesko bridge', 'bare handler', 'ratio'],
        ['sequential calls', fmt(rt.sequential), fmt(bareRt.sequential), ratio(rt.sequential, bareRt.sequential)],
        ['16 calls in flight', fmt(rt.parallel16), fmt(bareRt.parallel16), ratio(rt.parallel16, bareRt.parallel16)],
        ['sequential, 64 KiB string', fmt(rt.payload64k), fmt(bareRt.payload64k), ratio(rt.payload64k, bareRt.payload64k)],
        ['sequential, on a worker', fmt(rt.workerSequential), fmt(bareRt.sequential), ratio(rt.workerSequential, bareRt.sequential)],
        ['16 in flight, on a worker', fmt(rt.workerParallel16), fmt(bareRt.parallel16), ratio(rt.workerParallel16, bareRt.parallel16)],
      ]),
  );

  const sl = bridge.slow;
  console.log(
    '\nCalls beside slow calls (one run)\n' +
      table([
        ['', 'answered after'],
        ['Echo beside a 2 s Sleep', `${sl.quickMs.toFixed(0)} ms`],
        ['the 2 s Sleep', `${sl.slowMs.toFixed(0)} ms`],
        ['four 1.5 s Sleeps at once', `${sl.parallelMs.toFixed(0)} ms`],
      ]),
  );

  const frows = [['events from a back-end thread', 'delivered', 'time', 'events/s', 'in order', 'Echo during flood (median/p95/max)', 'longest frame gap']];
  for (const f of bridge.floods) {
    frows.push([
      f.label,
      f.count.toLocaleString('en'),
      `${f.ms.toFixed(0)} ms`,
      Math.round(f.n / (f.ms / 1000)).toLocaleString('en'),
      f.ordered ? 'yes' : 'NO',
      f.pings.length ? `${median(f.pings).toFixed(1)} / ${pct(f.pings, 95).toFixed(1)} / ${Math.max(...f.pings).toFixed(1)} ms (${f.pings.length})` : 'none finished',
      `${f.maxGap.toFixed(0)} ms`,
    ]);
  }
  console.log('\nEvents (emitted as fast as one thread can; "events/s" counts emitted events handled by the page)\n' + table(frows));
}

main().catch((e) => {
  console.error(`bench: ${e.stack || e}`);
  process.exit(1);
});
