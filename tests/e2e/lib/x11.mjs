// The X display as the user would see it, through xdotool.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { waitFor } from './proc.mjs';

const run = promisify(execFile);

/** Ids of the visible top-level windows titled "Vesko" (of one process when pid is given). */
export async function visibleVeskoWindows(pid) {
  const args = ['search', '--onlyvisible', ...(pid ? ['--pid', String(pid)] : []), '--name', '^Vesko$'];
  try {
    const { stdout } = await run('xdotool', args, { timeout: 5000 });
    return stdout.split('\n').filter(Boolean);
  } catch (e) {
    if (e.code === 1) return []; // nothing found
    throw e;
  }
}

export async function windowGeometry(id) {
  const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', id], { timeout: 5000 });
  return Object.fromEntries(stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
}

/** Waits until process pid shows its window; returns the window id. */
export async function waitForWindow(pid, { timeoutMs = 30000 } = {}) {
  const [id] = await waitFor(async () => {
    const ids = await visibleVeskoWindows(pid);
    return ids.length ? ids : null;
  }, { timeoutMs, what: `a visible window of PID ${pid}` });
  return id;
}
