// The program as a process: one instance per user session, quitting on signals, and
// where its log goes.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { buildVersion, createTestEnv, startProgram } from './lib/env.mjs';
import { isAlive, waitFor } from './lib/proc.mjs';
import { visibleVeskoWindows, waitForWindow, windowGeometry } from './lib/x11.mjs';

const count = (text, needle) => text.split(needle).length - 1;
const readLog = (env) => (existsSync(env.logPath) ? readFileSync(env.logPath, 'utf8') : '');

test('a second launch hands over to the running instance and exits 0', async (t) => {
  const app = await launchApp(t);
  const { session, env } = app;
  await (await session.find('[data-testid="tab-sessions"]')).click();
  await session.waitFor('[data-testid="sessions-view"]');
  const rectBefore = await session.windowRect();
  const [win] = await visibleVeskoWindows(app.pid);
  const geometryBefore = await windowGeometry(win);

  const second = startProgram(env);
  assert.deepEqual(await second.waitExit(20000), { code: 0, signal: null });
  await app.waitForLog('[App] Second instance launch detected');
  assert.doesNotMatch(second.stderr(), /Second instance launch detected/, 'the first instance logs it, not the second');
  assert.doesNotMatch(second.stderr(), /Creating main window/, 'the second process ends before any window exists');

  // The first instance runs on with its window as it was.
  assert.deepEqual(await visibleVeskoWindows(), [win], 'one window on the display');
  assert.deepEqual(await windowGeometry(win), geometryBefore);
  assert.deepEqual(await session.windowRect(), rectBefore);
  assert.deepEqual(
    await session.execute(`return [document.visibilityState, !!document.querySelector('[data-testid="sessions-view"]')];`),
    ['visible', true],
  );
  assert.equal(await app.call('PreferencesService', 'GetVersion'), buildVersion());
});

test('termination signals quit cleanly; a crash does not block the next start', async (t) => {
  const env = await createTestEnv(t, { vars: { VESKO_AUTOMATION: undefined } });
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const p = startProgram(env);
    await waitForWindow(p.pid);
    const cleanBefore = count(readLog(env), '[App] Vesko exited cleanly');
    process.kill(p.pid, signal);
    assert.deepEqual(await p.waitExit(20000), { code: 0, signal: null }, signal);
    assert.equal(count(readLog(env), '[App] Vesko exited cleanly'), cleanBefore + 1, signal);
  }

  // Killed outright: its lock and socket are left behind, but they are stale.
  const crashed = startProgram(env);
  await waitForWindow(crashed.pid);
  process.kill(crashed.pid, 'SIGKILL');
  assert.deepEqual(await crashed.waitExit(20000), { code: null, signal: 'SIGKILL' });
  const next = startProgram(env);
  await waitForWindow(next.pid);
  // ...and the new instance is the one that later launches find.
  const third = startProgram(env);
  assert.deepEqual(await third.waitExit(20000), { code: 0, signal: null });
  await waitFor(() => count(readLog(env), '[App] Second instance launch detected') === 1, { what: 'the hand-over' });
  process.kill(next.pid, 'SIGTERM');
  assert.deepEqual(await next.waitExit(20000), { code: 0, signal: null });
});

test('with XDG_CONFIG_HOME elsewhere the log goes there and the preferences stay in ~/.config/vesko', async (t) => {
  let xdg;
  const app = await launchApp(t, {
    before(env) {
      xdg = path.join(env.base, 'xdg-config');
      env.vars.XDG_CONFIG_HOME = xdg;
    },
  });
  const { env } = app;
  const logDir = path.join(xdg, 'vesko');
  assert.equal(env.logPath, path.join(logDir, 'vesko.log'));
  await app.waitForLog('[App] Vesko starting');
  assert.equal(statSync(logDir).mode & 0o777, 0o700, 'log directory mode');
  assert.equal(existsSync(path.join(env.configDir, 'preferences.json')), false, 'no preferences before a save');
  assert.equal(existsSync(path.join(env.configDir, 'vesko.log')), false, 'the log is not in ~/.config/vesko');

  assert.equal(await app.call('PreferencesService', 'GetConfigDir'), env.configDir);
  await app.call('PreferencesService', 'SavePreferences', [await app.call('PreferencesService', 'GetPreferences')]);
  const inConfig = readdirSync(env.configDir);
  assert.ok(inConfig.includes('preferences.json') && !inConfig.includes('vesko.log'), inConfig.join(' '));
  // Private whichever way the log goes.
  assert.equal(statSync(env.configDir).mode & 0o777, 0o700, 'configuration directory mode');
  assert.equal(statSync(path.join(env.configDir, 'preferences.json')).mode & 0o777, 0o600, 'preferences mode');
  assert.deepEqual(readdirSync(logDir), ['vesko.log'], 'the log directory holds only the log');
});

// Makes the log directory read-only for the program: a read-only bind mount in a
// private mount namespace when running as root (root ignores mode bits), else mode 0555.
function readOnlyDir(dir) {
  if (process.getuid() !== 0) {
    chmodSync(dir, 0o555);
    return [];
  }
  const script = 'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" && shift && exec "$@"';
  return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', dir];
}

test('a log directory that cannot be written: one warning on stderr, then the program runs normally', async (t) => {
  const env = await createTestEnv(t, { vars: { VESKO_AUTOMATION: undefined } });
  const logDir = path.dirname(env.logPath);
  mkdirSync(logDir, { recursive: true, mode: 0o700 });
  const p = startProgram(env, { prefix: readOnlyDir(logDir) });
  await waitForWindow(p.pid);
  process.kill(p.pid, 'SIGTERM');
  assert.deepEqual(await p.waitExit(20000), { code: 0, signal: null });

  const stderr = p.stderr();
  const warnings = stderr.split('\n').filter((l) => l.includes('could not open log file'));
  assert.equal(warnings.length, 1, stderr);
  t.diagnostic(warnings[0]);
  assert.match(warnings[0], new RegExp(`\\[App\\] Warning: could not open log file ${env.logPath}: .+`));
  // Logging stays at the platform's default: standard error only, time to the second, no source location.
  assert.match(stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[App\] Vesko exited cleanly$/m);
  assert.equal(existsSync(env.logPath), false, 'no log file');
});

test('Quit shuts down cleanly, or forces the exit 5 s later when a shutdown hangs', async (t) => {
  const cases = [
    { name: 'clean', hangMs: 0, exitWithinMs: [0, 4800], logged: '[App] Vesko exited cleanly', notLogged: 'Shutdown timed out' },
    { name: 'hanging shutdown', hangMs: 20000, exitWithinMs: [4800, 10000], logged: '[App] Shutdown timed out after 5s, forcing exit', notLogged: 'Vesko exited cleanly' },
  ];
  for (const c of cases) {
    const app = await launchApp(t, { recordExit: true });
    if (c.hangMs) await app.call('AutomationService', 'SetShutdownDelay', [c.hangMs]);
    const t0 = Date.now();
    // The tray's Quit, once this script has returned: the window goes away with it.
    await app.session.execute(`setTimeout(() => window.vesko.call('AutomationService', 'Quit', []).catch(() => {}), 20);`);
    await waitFor(() => !isAlive(app.pid), { timeoutMs: 15000, intervalMs: 20, what: `${c.name}: the exit` });
    const ms = Date.now() - t0;
    assert.equal(await app.waitExit(), 0, `${c.name}: exit status`);
    assert.ok(ms >= c.exitWithinMs[0] && ms <= c.exitWithinMs[1], `${c.name}: exited after ${ms} ms`);
    assert.ok(app.log().includes(c.logged), `${c.name}: ${c.logged}`);
    assert.ok(!app.log().includes(c.notLogged), `${c.name}: not ${c.notLogged}`);
  }
});
