// The private world of one test: its own HOME and XDG_RUNTIME_DIR (0700), the servers
// it asked for (tests/e2e/env.d/<name>.mjs), the processes it started, and the
// clean-up of all of them by PID when the test ends.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { descendantsOf, isAlive, recordPid, terminate } from './proc.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const program = path.resolve(process.env.VESKO_BIN || path.join(repoRoot, 'build/vesko'));
export const artifactsDir = path.join(repoRoot, 'tests/e2e/artifacts');

/** The version the program under test was built with (its build folder's CMake cache). */
export function buildVersion() {
  const cache = readFileSync(path.join(path.dirname(program), 'CMakeCache.txt'), 'utf8');
  const m = /^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m.exec(cache);
  if (!m) throw new Error(`no CMAKE_PROJECT_VERSION in the CMake cache beside ${program}`);
  return m[1];
}

// Inherited settings that would point the program at the machine's own desktop session.
// VESKO_TEST_RUN stays: it marks what the run started (scripts/run-tests.sh).
const DROPPED = /^(XDG_|DBUS_SESSION_BUS_ADDRESS$|VESKO_(?!TEST_RUN$)|PULSE_|WEBKIT_)/;

// The speech model a first run prefers in the program's locale: Parakeet v2 for English
// (and the unnamed C locale), Whisper Small otherwise.
export function firstRunModel() {
  const locale = process.env.LC_ALL || process.env.LC_MESSAGES || process.env.LANG || '';
  const language = locale.split(/[_.@]/)[0];
  return ['', 'C', 'POSIX', 'en'].includes(language) ? 'parakeet-tdt-0.6b-v2-int8' : 'whisper-small';
}

export function slug(text) {
  return (
    String(text)
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-|-$/g, '')
      .slice(0, 80) || 'test'
  );
}

class TestEnv {
  constructor(name) {
    this.name = name;
    // Under the run's own directory when the runner gives one, so that nothing outlives the run.
    this.base = mkdtempSync(path.join(process.env.E2E_WORK_DIR || os.tmpdir(), 'vesko-e2e-'));
    this.home = path.join(this.base, 'home');
    this.runtimeDir = path.join(this.base, 'runtime');
    mkdirSync(this.home, { mode: 0o700 });
    mkdirSync(this.runtimeDir);
    chmodSync(this.runtimeDir, 0o700); // mkdir's mode goes through the umask
    /** Preferences and sessions live here whatever XDG_CONFIG_HOME says. */
    this.configDir = path.join(this.home, '.config', 'vesko');
    /** Variables for the program; `undefined` removes an inherited one. */
    this.vars = {
      HOME: this.home,
      XDG_RUNTIME_DIR: this.runtimeDir,
      VESKO_AUTOMATION: '1',
      // Downloads the program starts by itself (the preferred model at start) stay on this
      // machine: a closed local port refuses them at once. Tests that serve files override it.
      VESKO_DOWNLOAD_BASE_URL: 'http://127.0.0.1:9',
    };
    /** What each requested server hook returned, by name. */
    this.servers = {};
    this.outputFile = path.join(this.base, 'output.log');
    this.cleanups = [];
    this.pids = [];
    /** Process groups of the helper servers. */
    this.groups = [];
  }

  /** The log file the program writes under this environment. */
  get logPath() {
    const cfg = this.vars.XDG_CONFIG_HOME || path.join(this.home, '.config');
    return path.join(cfg, 'vesko', 'vesko.log');
  }

  /** The full environment for a child process. */
  processEnv(extra = {}) {
    const env = {};
    for (const [k, v] of Object.entries(process.env)) if (!DROPPED.test(k)) env[k] = v;
    for (const [k, v] of Object.entries({ ...this.vars, ...extra })) {
      if (v === undefined) delete env[k];
      else env[k] = String(v);
    }
    return env;
  }

  /** Runs fn when the test ends (last registered runs first). */
  onCleanup(fn) {
    this.cleanups.push(fn);
  }

  /** Kills pid (and whatever it started) when the test ends, if it still runs. */
  track(pid, kind) {
    if (!pid) return;
    this.pids.push(pid);
    recordPid(pid, kind);
  }

  /**
   * Starts a helper process (a server for the test) with this environment; it is
   * stopped by PID at the end. Output goes to the test's output file.
   */
  spawnDaemon(cmd, args = [], { env = {}, cwd } = {}) {
    const out = openSync(this.outputFile, 'a');
    // A process group of its own, ended as a whole: `cmd` may be a wrapper (a version
    // manager's `python3`) whose child is the server.
    const child = spawn(cmd, args, { env: this.processEnv(env), cwd, stdio: ['ignore', out, out], detached: true });
    this.track(child.pid, path.basename(cmd));
    this.groups.push(child.pid);
    return child;
  }

  async useServer(name) {
    if (name in this.servers) return this.servers[name];
    const hook = await import(path.join(here, '..', 'env.d', `${name}.mjs`));
    this.servers[name] = await hook.default(this);
    return this.servers[name];
  }

  async cleanup() {
    for (const fn of this.cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        console.error(`[e2e] clean-up of ${this.name}: ${e.message}`);
      }
    }
    for (const pid of this.pids.reverse()) {
      for (const d of [pid, ...descendantsOf(pid)].reverse()) if (isAlive(d)) await terminate(d);
    }
    for (const group of this.groups) {
      try {
        process.kill(-group, 'SIGKILL');
      } catch {} // the group has ended
    }
    this.keepArtifacts();
    rmSync(this.base, { recursive: true, force: true, maxRetries: 3 });
  }

  keepArtifacts() {
    const dir = path.join(artifactsDir, 'logs');
    mkdirSync(dir, { recursive: true });
    for (const [src, suffix] of [
      [this.logPath, 'vesko.log'],
      [this.outputFile, 'output.log'],
    ]) {
      try {
        if (existsSync(src)) copyFileSync(src, path.join(dir, `${slug(this.name)}.${suffix}`));
      } catch {}
    }
  }
}

/**
 * A fresh environment for test context t, removed when t ends.
 * options.vars: extra variables; options.servers: names of env.d hooks to start.
 */
export async function createTestEnv(t, { vars = {}, servers = [] } = {}) {
  const env = new TestEnv(t.name);
  t.after(() => env.cleanup());
  Object.assign(env.vars, vars);
  for (const name of servers) await env.useServer(name);
  return env;
}

/**
 * Starts the program directly (no WebDriver) in env, with `args`. `prefix` is a command
 * that runs it (and must exec it, keeping the PID). Resolves `exited` with { code, signal };
 * stdout and stderr are collected.
 */
export function startProgram(env, { vars = {}, prefix = [], args: programArgs = [] } = {}) {
  const [cmd, ...args] = [...prefix, program, ...programArgs];
  const child = spawn(cmd, args, { env: env.processEnv(vars), stdio: ['ignore', 'pipe', 'pipe'] });
  env.track(child.pid, 'vesko');
  let stdout = '';
  let stderr = '';
  // Also kept in the test's output file (an artifact).
  const out = createWriteStream(env.outputFile, { flags: 'a' });
  child.stdout.on('data', (d) => {
    stdout += d;
    out.write(d);
  });
  child.stderr.on('data', (d) => {
    stderr += d;
    out.write(d);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const waitExit = (timeoutMs = 10000) =>
    Promise.race([
      exited,
      new Promise((_, reject) =>
        setTimeout(() => reject(new Error(`PID ${child.pid} still runs after ${timeoutMs} ms`)), timeoutMs).unref(),
      ),
    ]);
  return {
    waitExit,
    child,
    pid: child.pid,
    exited,
    stdout: () => stdout,
    stderr: () => stderr,
  };
}
