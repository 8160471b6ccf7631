// The main window and the page frame: what opens, tab switching, and staying on the
// app's own origin.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchApp } from './lib/app.mjs';
import { buildVersion } from './lib/env.mjs';
import { waitFor } from './lib/proc.mjs';

const APP_URL = 'app://localhost/';
const TABS = ['record', 'sessions', 'settings'];

async function visibleViews(session) {
  return session.execute(`return [...document.querySelectorAll('[data-testid$="-view"]')].map((e) => e.dataset.testid);`);
}

async function selectedTabs(session) {
  return session.execute(
    `return [...document.querySelectorAll('[role="tab"]')].filter((b) => b.getAttribute('aria-selected') === 'true').map((b) => b.dataset.testid);`,
  );
}

// A view's HTML once what it loads has arrived: unchanged over three reads 150 ms apart
// (the Record view, for one, shows the first run's failed download once it failed).
async function settledHtml(session, tab) {
  const read = () => session.execute(`return document.querySelector('[data-testid="${tab}-view"]').outerHTML;`);
  let last = await read();
  let same = 0;
  await waitFor(
    async () => {
      const now = await read();
      same = now === last ? same + 1 : 0;
      last = now;
      return same >= 2;
    },
    { timeoutMs: 10000, intervalMs: 150, what: `the ${tab} view to settle` },
  );
  return last;
}

test('the window opens on the Record tab of the built-in page', async (t) => {
  const app = await launchApp(t);
  const { session } = app;
  assert.equal(await session.url(), APP_URL);
  assert.equal(await session.title(), 'Vesko');
  const rect = await session.windowRect();
  assert.deepEqual([rect.width, rect.height], [900, 700]);
  assert.deepEqual(await visibleViews(session), ['record-view']);
  assert.deepEqual(await selectedTabs(session), ['tab-record']);
  const labels = await Promise.all(TABS.map(async (id) => (await session.find(`[data-testid="tab-${id}"]`)).text()));
  assert.deepEqual(labels, ['Record', 'Sessions', 'Settings']);
  assert.equal(await (await session.find('[data-testid="titlebar"]')).displayed(), true);
  // The page's theme reached the window: no default white page.
  const bg = await session.execute('return getComputedStyle(document.body).backgroundColor;');
  assert.equal(bg, 'rgb(24, 24, 27)');
  await app.screenshot('main-window');
});

test('switching tabs rebuilds each view: coming back shows its initial state', async (t) => {
  const { session } = await launchApp(t);
  const initial = {};
  for (const tab of TABS) {
    await (await session.find(`[data-testid="tab-${tab}"]`)).click();
    await session.waitFor(`[data-testid="${tab}-view"]`);
    assert.deepEqual(await visibleViews(session), [`${tab}-view`], `only the ${tab} view is shown`);
    assert.deepEqual(await selectedTabs(session), [`tab-${tab}`]);
    initial[tab] = await settledHtml(session, tab);
    await session.execute(
      `const v = document.querySelector('[data-testid="${tab}-view"]');
       // Leave traces that only this element instance carries.
       v.dataset.visited = 'yes';
       v.appendChild(document.createElement('mark')).textContent = 'changed';
       window.__oldView = v;`,
    );
    // Away and back again.
    const other = TABS[(TABS.indexOf(tab) + 1) % TABS.length];
    await (await session.find(`[data-testid="tab-${other}"]`)).click();
    await session.waitFor(`[data-testid="${other}-view"]`);
    assert.deepEqual(await visibleViews(session), [`${other}-view`]);
    await (await session.find(`[data-testid="tab-${tab}"]`)).click();
    await session.waitFor(`[data-testid="${tab}-view"]`);
    const html = await settledHtml(session, tab);
    const again = await session.execute(
      `const v = document.querySelector('[data-testid="${tab}-view"]');
       return { same: v === window.__oldView, attached: window.__oldView.isConnected };`,
    );
    assert.equal(again.same, false, `${tab}: a new element, not the old one`);
    assert.equal(again.attached, false, `${tab}: the old view was discarded`);
    assert.equal(html, initial[tab], `${tab}: initial state again`);
  }
});

test('the window never navigates away from the app origin', async (t) => {
  const app = await launchApp(t, { servers: ['foreign-site'] });
  const { session, env } = app;
  const site = env.servers['foreign-site'];
  const addLink = (target) =>
    `const a = document.createElement('a'); a.id = 'away'; a.href = arguments[0]; a.target = '${target}';
     a.textContent = 'away'; document.getElementById('away')?.remove(); document.body.prepend(a);`;
  // Each attempt is refused, and the refusal is waited for rather than time: a navigation
  // by the shell, which logs it; a frame or a form post already by the page's own policy,
  // which reports the violation in the page.
  const attempts = [
    ['location assignment', 'shell', async () => session.execute(`location.href = arguments[0];`, site.url)],
    ['link clicked by the user', 'shell', async () => {
      await session.execute(addLink('_self'), site.url);
      await (await session.find('#away')).click();
    }],
    ['link into a new window', 'shell', async () => {
      await session.execute(addLink('_blank'), site.url);
      await (await session.find('#away')).click();
    }],
    ['frame of another origin', 'frame-src', async () => session.execute(
      `const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);`, site.url)],
    ['form post', 'form-action', async () => session.execute(
      `const f = document.createElement('form'); f.method = 'post'; f.action = arguments[0];
       document.body.appendChild(f); f.submit();`, site.url)],
  ];
  await session.execute(`window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));`);
  const violated = (directive) => session.execute(`return window.__violations.includes(arguments[0]);`, directive);
  for (const [what, refusedBy, attempt] of attempts) {
    const refusals = () => (app.log().match(/Refused navigation/g) || []).length;
    const before = refusals();
    await attempt();
    if (refusedBy === 'shell') {
      await app.waitForLog(() => refusals() > before);
    } else {
      await waitFor(() => violated(refusedBy), { what: `${what}: a ${refusedBy} violation` });
    }
    assert.equal(await session.url(), APP_URL, what);
  }
  // A script may not open windows at all.
  assert.equal(await session.execute(`return window.open(arguments[0]) === null;`, site.url), true);
  assert.equal((await session.cmd('GET', '/window/handles')).length, 1);
  assert.match(app.log(), new RegExp(`\\[App\\] Refused navigation to ${site.url.replace(/[.]/g, '\\.')}`));
  // The automation's own navigation is refused the same way.
  await session.cmd('POST', '/timeouts', { pageLoad: 3000 });
  await session.navigate(site.url, 10000).catch(() => {});
  assert.equal(await session.url(), APP_URL, 'WebDriver navigation');
  assert.deepEqual(site.requests, [], 'the foreign site was never asked for anything');
  assert.equal(await app.call('PreferencesService', 'GetVersion'), buildVersion(), 'the page still works');
  assert.equal(await session.execute('return document.querySelectorAll("[data-testid=titlebar]").length;'), 1);
});
