// Process helpers for the harness: everything is found and killed by PID, never by name.
import { appendFileSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';

// Linux /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces and parens.
function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { state: rest[0], ppid: Number(rest[1]) };
  } catch {
    return null;
  }
}

/** Running (a zombie does not count: nobody may reap it on this machine). */
export function isAlive(pid) {
  const s = stat(pid);
  return s !== null && s.state !== 'Z' && s.state !== 'X';
}

export function exePath(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

/** Resident set size in KiB (VmRSS), or 0 when the process is gone. */
export function rssKiB(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** Proportional set size in KiB (shared pages split among their users), or 0. */
export function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

export function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (s && s.ppid === pid && s.state !== 'Z') out.push(Number(name));
  }
  return out;
}

/** All living descendants, parents before children. */
export function descendantsOf(pid) {
  const out = [];
  const queue = [pid];
  while (queue.length) {
    for (const c of childrenOf(queue.shift())) {
      out.push(c);
      queue.push(c);
    }
  }
  return out;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/** Polls fn until it returns a truthy value; throws after timeoutMs naming `what`. */
export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastErr;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      lastErr = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${lastErr ? `: ${lastErr.message}` : ''}`);
    }
    await sleep(intervalMs);
  }
}

/** SIGTERM, then SIGKILL after graceMs; resolves once the process no longer runs. */
export async function terminate(pid, { graceMs = 3000 } = {}) {
  if (!pid || !isAlive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + graceMs;
  while (isAlive(pid) && Date.now() < deadline) await sleep(25);
  if (isAlive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
    const hard = Date.now() + 2000;
    while (isAlive(pid) && Date.now() < hard) await sleep(25);
  }
}

/** Notes a PID in the run's ledger so that the runner can kill what a crashed test left. */
export function recordPid(pid, kind) {
  const ledger = process.env.E2E_PID_LEDGER;
  if (ledger && pid) appendFileSync(ledger, `${pid}\t${kind}\n`);
}
