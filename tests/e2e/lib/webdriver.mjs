// A small W3C WebDriver client over fetch, enough to drive the program through
// WebKitWebDriver. Every request has a time limit: a driver that waits for a program
// that never allows automation would otherwise hang the run.
import { spawn } from 'node:child_process';
import { openSync } from 'node:fs';
import net from 'node:net';

import { isAlive, recordPid, sleep, terminate } from './proc.mjs';

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';
const DEFAULT_TIMEOUT_MS = 15000;

export class WebDriverError extends Error {
  constructor(what, status, error, message) {
    super(`${what}: ${error}${message ? `: ${message}` : ''}`);
    this.name = 'WebDriverError';
    this.status = status;
    this.error = error;
    this.driverMessage = message;
  }
}

/** A failed bridge call as the page saw it. */
export class BridgeError extends Error {
  constructor(name, message) {
    super(message);
    this.name = name;
  }
}

async function request(base, method, path, body, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const what = `${method} ${path}`;
  let res, text;
  try {
    res = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    text = await res.text();
  } catch (e) {
    const why = e.name === 'TimeoutError' ? `no answer within ${timeoutMs} ms` : e.message;
    throw new WebDriverError(what, 0, 'request failed', why);
  }
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(what, res.status, 'malformed reply', text.slice(0, 200));
  }
  const value = json?.value;
  if (!res.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    throw new WebDriverError(what, res.status, value?.error ?? `HTTP ${res.status}`, value?.message);
  }
  return value;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/**
 * Starts WebKitWebDriver on a free port with the given environment; the program that
 * it launches inherits that environment. Output goes to logFile.
 */
export async function startDriver({ env, logFile, timeoutMs = 10000 }) {
  let lastErr;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const out = openSync(logFile, 'a');
    const child = spawn(process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', out, out],
    });
    recordPid(child.pid, 'WebKitWebDriver');
    const exited = new Promise((r) => child.once('exit', r));
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + timeoutMs;
    let gone = false;
    exited.then(() => (gone = true));
    while (!gone && Date.now() < deadline) {
      try {
        const st = await request(base, 'GET', '/status', undefined, 1000);
        if (st?.ready) return new Driver(base, child);
      } catch (e) {
        lastErr = e;
      }
      await sleep(50);
    }
    await terminate(child.pid);
    lastErr = new Error(`WebKitWebDriver on port ${port} did not come up${lastErr ? `: ${lastErr.message}` : ''}`);
  }
  throw lastErr;
}

export class Driver {
  constructor(base, child) {
    this.base = base;
    this.child = child;
    this.pid = child.pid;
  }

  /** Launches `binary` and attaches to its web view. */
  async newSession(binary, { args = [], timeoutMs = 60000 } = {}) {
    const caps = { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } };
    const value = await request(this.base, 'POST', '/session', caps, timeoutMs);
    return new Session(this, value.sessionId, value.capabilities);
  }

  async stop() {
    if (isAlive(this.pid)) await terminate(this.pid);
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
    this.scriptTimeoutMs = 30000;
  }

  cmd(method, path, body, timeoutMs) {
    return request(this.driver.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  async setScriptTimeout(ms) {
    await this.cmd('POST', '/timeouts', { script: ms });
    this.scriptTimeoutMs = ms;
  }

  url() {
    return this.cmd('GET', '/url');
  }
  navigate(url, timeoutMs) {
    return this.cmd('POST', '/url', { url }, timeoutMs);
  }
  title() {
    return this.cmd('GET', '/title');
  }
  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  /** Runs a function body in the page; a returned promise is awaited. Arguments cross as JSON. */
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args }, this.scriptTimeoutMs + 5000);
  }

  /** Runs a function body whose last argument is the completion callback. */
  executeAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args }, this.scriptTimeoutMs + 5000);
  }

  /**
   * Calls a service method through the page's bridge, exactly as the views do.
   * Resolves with the result; a rejection becomes a BridgeError with the page's name and message.
   */
  async call(service, method, args = []) {
    const r = await this.execute(
      `const [service, method, args] = arguments;
       return window.vesko.call(service, method, args).then(
         // As JSON text: the driver's own serialisation does not keep the order of keys.
         (result) => ({ ok: true, json: JSON.stringify(result === undefined ? null : result) }),
         (e) => ({ ok: false, isError: e instanceof Error, name: e && e.name, message: e && e.message }));`,
      service,
      method,
      args,
    );
    if (r.ok) return JSON.parse(r.json);
    const err = new BridgeError(r.name, r.message);
    err.isError = r.isError;
    throw err;
  }

  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, v[ELEMENT_KEY]);
  }

  async findAll(css) {
    const vs = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return vs.map((v) => new Element(this, v[ELEMENT_KEY]));
  }

  /** Waits for an element to appear (no implicit waits: each test says what it waits for). */
  async waitFor(css, { timeoutMs = 5000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = await this.findAll(css);
      if (found.length) return found[0];
      if (Date.now() > deadline) throw new Error(`no element ${css} within ${timeoutMs} ms`);
      await sleep(50);
    }
  }

  /** The text of the open user prompt (a confirmation dialog). */
  alertText() {
    return this.cmd('GET', '/alert/text');
  }
  acceptAlert() {
    return this.cmd('POST', '/alert/accept', {});
  }
  dismissAlert() {
    return this.cmd('POST', '/alert/dismiss', {});
  }

  async delete(timeoutMs = 5000) {
    await this.cmd('DELETE', '', undefined, timeoutMs);
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.cmd('POST', '/click', {});
  }
  text() {
    return this.cmd('GET', '/text');
  }
  attribute(name) {
    return this.cmd('GET', `/attribute/${encodeURIComponent(name)}`);
  }
  displayed() {
    return this.cmd('GET', '/displayed');
  }
  /** Types text into the element as keystrokes. */
  sendKeys(text) {
    return this.cmd('POST', '/value', { text });
  }
  /** For passing the element into execute(). */
  toJSON() {
    return { [ELEMENT_KEY]: this.id };
  }
}
