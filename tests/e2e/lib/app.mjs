// The program under WebDriver: a fresh environment, a driver with that environment,
// a session on the program's own window, and an orderly end (session closed, program
// exited, driver stopped; anything left is killed by PID).
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { artifactsDir, createTestEnv, program, slug } from './env.mjs';
import { descendantsOf, exePath, isAlive, sleep, terminate, waitFor } from './proc.mjs';
import { startDriver } from './webdriver.mjs';
import { visibleVeskoWindows } from './x11.mjs';

const run = promisify(execFile);

export class App {
  constructor(env, driver, session, pid, statusFile) {
    this.env = env;
    this.statusFile = statusFile;
    this.driver = driver;
    this.session = session;
    /** The program's process (a child of the driver). */
    this.pid = pid;
  }

  /** Bridge call from the page; see Session.call. */
  call(service, method, args = []) {
    return this.session.call(service, method, args);
  }

  log() {
    return existsSync(this.env.logPath) ? readFileSync(this.env.logPath, 'utf8') : '';
  }

  /** Waits until the log holds pattern (text, RegExp, or a predicate over the whole log). */
  waitForLog(pattern, { timeoutMs = 5000 } = {}) {
    const test =
      typeof pattern === 'function'
        ? pattern
        : typeof pattern === 'string'
          ? (s) => s.includes(pattern)
          : (s) => pattern.test(s);
    return waitFor(() => test(this.log()), { timeoutMs, what: `log line ${pattern}` });
  }

  /**
   * Saves a screenshot of the window as artifacts/<name>.png and returns its path. Taken
   * from the X display, as the user sees it: the driver's own snapshot never answers
   * for a view that renders without GPU layers.
   */
  async screenshot(name) {
    mkdirSync(artifactsDir, { recursive: true });
    // Let the latest DOM change reach the screen.
    await this.session.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const [id] = await visibleVeskoWindows(this.pid);
    if (!id) throw new Error(`no visible window of PID ${this.pid} to take a screenshot of`);
    const file = path.join(artifactsDir, `${slug(name)}.png`);
    await run('import', ['-window', id, `png:${file}`], { timeout: 20000, env: this.env.processEnv() });
    return file;
  }

  /** With recordExit: waits for the program to end; resolves with its exit status (128+n for signal n). */
  async waitExit(timeoutMs = 10000) {
    if (!this.statusFile) throw new Error('launched without recordExit');
    const text = await waitFor(() => existsSync(this.statusFile) && readFileSync(this.statusFile, 'utf8'), {
      timeoutMs,
      intervalMs: 20,
      what: `the exit of PID ${this.pid}`,
    });
    return Number(text.trim());
  }

  /** Ends the session (which closes the window and so quits the program) and waits for the exit. */
  async close() {
    if (this.closed) return;
    this.closed = true;
    try {
      await this.session.delete();
    } catch {}
    const deadline = Date.now() + 6000;
    while (isAlive(this.pid) && Date.now() < deadline) await sleep(25);
    if (isAlive(this.pid)) await terminate(this.pid);
    await this.driver.stop();
  }
}

/**
 * Starts the program under WebDriver in a fresh environment for test t.
 * options: vars, servers (as createTestEnv), env (an existing environment),
 * before(env) (runs before the launch, e.g. to seed files), recordExit (the driver
 * starts a shell that runs the program and keeps its exit status: app.waitExit()).
 */
export async function launchApp(t, options = {}) {
  const env = options.env ?? (await createTestEnv(t, options));
  if (options.before) await options.before(env);
  const driver = await startDriver({ env: env.processEnv(), logFile: env.outputFile });
  env.track(driver.pid, 'WebKitWebDriver');
  const statusFile = path.join(env.base, 'exit-status');
  const session = options.recordExit
    ? await driver.newSession('/bin/sh', { args: ['-c', '"$1"; echo $? > "$2.tmp" && mv "$2.tmp" "$2"', 'sh', program, statusFile] })
    : await driver.newSession(program);
  // The driver launched the program (or the shell around it); the kernel names it by
  // its real path (an installed program is started through a link).
  const real = realpathSync(program);
  const pid = descendantsOf(driver.pid).find((p) => exePath(p) === real);
  if (!pid) throw new Error(`the driver started no ${program}`);
  env.track(pid, 'vesko');
  const app = new App(env, driver, session, pid, options.recordExit ? statusFile : null);
  env.onCleanup(() => app.close());
  await session.setScriptTimeout(20000);
  // The bridge announces itself at DOMContentLoaded; the view mounts in the same task.
  await session.waitFor('[data-testid="titlebar"]');
  return app;
}
